#pragma once

// The exporter's YAML files (its modules, its web configuration) and the
// files they name: read whole, within a bound, with one message per fault
// that names the file and the line.

#include <cstddef>
#include <stdexcept>
#include <string>

#include <yaml-cpp/yaml.h>

/// A file that cannot be used, with the one line that says why.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The bytes of `path` (at most `limit`), or a ConfigError naming it.
std::string readWholeFile(const std::string& path, std::size_t limit);

/// `path` parsed as YAML; a ConfigError with its line for a syntax error.
YAML::Node loadYamlFile(const std::string& path);

/// "FILE:LINE: " for `node`, as messages start.
std::string where(const std::string& path, const YAML::Node& node);

/// The node's text as a scalar; a ConfigError for a list or a map.
std::string scalarText(const std::string& path, const YAML::Node& node, const std::string& key);

/// The node as a boolean (true/false, yes/no, on/off); a ConfigError otherwise.
bool booleanValue(const std::string& path, const YAML::Node& node, const std::string& key);
