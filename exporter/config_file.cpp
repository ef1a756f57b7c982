/*
 * Reads configuration files whole under a size cap and turns every fault into a ConfigError.
 * Covered are an unreadable or oversized file, a YAML syntax error and a node of the wrong shape.
 * Each message begins with the displayed path and, where the node has one, a line counted from 1.
 */
#include "config_file.h"

#include "input_file.h"
#include "targets.h"

namespace {

// A configuration is a page or two; anything much larger is the wrong file.
constexpr std::size_t kMaxYamlBytes = 1024 * 1024;

}  // namespace

std::string readWholeFile(const std::string& path, std::size_t limit) {
    InputFile file(path);
    if (!file.error().empty()) throw ConfigError(displayText(path) + ": " + file.error());
    std::string data;
    bool complete = false;
    while (!complete) {
        // Asking for one byte past the limit tells an oversized file from one of exactly the
        // limit: with a limit of 1024, a 1025th byte makes the size exceed it and the read throws.
        if (!file.read(data, limit + 1 - data.size(), complete)) throw ConfigError(displayText(path) + ": " + file.error());
        if (data.size() > limit)
            throw ConfigError(displayText(path) + ": larger than " + std::to_string(limit / 1024) + " KiB");
    }
    return data;
}

YAML::Node loadYamlFile(const std::string& path) {
    const std::string text = readWholeFile(path, kMaxYamlBytes);
    try {
        return YAML::Load(text);
    } catch (const YAML::Exception& e) {
        // yaml-cpp counts lines from 0, hence the +1.
        throw ConfigError(displayText(path) + ":" + std::to_string(e.mark.line + 1) + ": " + displayText(e.msg));
    }
}

std::string where(const std::string& path, const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    return displayText(path) + (mark.is_null() ? std::string() : ":" + std::to_string(mark.line + 1)) + ": ";
}

std::string scalarText(const std::string& path, const YAML::Node& node, const std::string& key) {
    if (!node.IsScalar()) throw ConfigError(where(path, node) + key + " must be a single value");
    return node.Scalar();
}

bool booleanValue(const std::string& path, const YAML::Node& node, const std::string& key) {
    bool value = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value))
        throw ConfigError(where(path, node) + key + " must be true or false");
    return value;
}
