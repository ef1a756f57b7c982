/*
 * Reads the exporter's probe modules from a YAML configuration. loadModules checks the top level
 * and each module name, then hands each module's map to readModule. readModule starts from
 * ProbeModule's defaults and sets each known key through its own parser. Every refusal throws a
 * ConfigError naming the position and the fault, so a file yields all its modules or none. Trust
 * anchors are read and parsed here, once, rather than on each probe.
 */
#include "probe_module.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "config_file.h"
#include "file_mode.h"
#include "targets.h"
#include "velkor/host_input.h"

namespace {

// A probe that needs longer than this is one Prometheus has long given up on.
constexpr double kMaxTimeoutSeconds = 3600;

// "10s", "2.5s", "500ms", "1m" or a plain number of seconds.
std::chrono::milliseconds duration(const std::string& path, const YAML::Node& node) {
    const std::string text = scalarText(path, node, "timeout");
    char* end = nullptr;
    // strtod skips leading whitespace and reads the number. Whatever follows is the unit and must
    // match exactly, so '10 s' and '1h' are refused.
    const double number = std::strtod(text.c_str(), &end);
    const std::string unit = end ? std::string(end) : std::string();
    double seconds = -1;
    // If no digits were read, seconds stays at -1 and the check below throws.
    if (end != text.c_str()) {
        if (unit.empty() || unit == "s")
            seconds = number;
        else if (unit == "ms")
            seconds = number / 1000;
        else if (unit == "m")
            seconds = number * 60;
    }
    // 'inf' parses but fails isfinite. The 3600 s maximum is inclusive, so '60m' passes and '61m'
    // does not.
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > kMaxTimeoutSeconds)
        throw ConfigError(where(path, node) + "timeout '" + displayText(text) +
                          "' is not a duration above 0 and at most 1h (10s, 2.5s, 500ms, 1m)");
    // Rounds up to whole milliseconds: '2.5s' gives 2500 ms, and '0.0001' gives 1 ms rather than
    // 0.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

ProxySetting proxySetting(const std::string& path, const YAML::Node& node) {
    const std::string text = scalarText(path, node, "proxy");
    // A default ProxySetting means the environment's proxy.
    if (text == "environment") return ProxySetting{};
    if (text == "none") return ProxySetting{ProxySetting::Source::None, {}};
    if (text.rfind("http://", 0) != 0)
        throw ConfigError(where(path, node) + "proxy must be http://[USER:PASSWORD@]HOST:PORT, none or environment");
    return ProxySetting{ProxySetting::Source::Explicit, text};
}

// The certificates of a ca_file, read once when the modules are; a path that
// is not absolute is the configuration file's neighbour.
TrustAnchors trustAnchors(const std::string& path, const YAML::Node& node) {
    std::string file = scalarText(path, node, "ca_file");
    const std::size_t slash = path.rfind('/');
    // ca_file 'ca.pem' in 'conf/exporter.yml' becomes 'conf/ca.pem'. An absolute ca_file, or a
    // configuration path with no slash, is used as written.
    if (!file.empty() && file.front() != '/' && slash != std::string::npos) file = path.substr(0, slash + 1) + file;
    std::string problem;
    const std::string bytes = readTrustAnchorsFile(file, problem);
    // Parsing is skipped once reading has failed, and both failures end in the same error carrying
    // the problem text.
    TrustAnchors anchors = problem.empty() ? trustAnchorsFrom(bytes, problem) : nullptr;
    if (!anchors) throw ConfigError(where(path, node) + "ca_file " + displayText(file) + ": " + problem);
    return anchors;
}

// A name to send and match: a host name or address as a target names one.
std::string serverName(const std::string& path, const YAML::Node& node) {
    const std::string text = scalarText(path, node, "server_name");
    // The text is parsed as a target with default port 443. Text containing ':' or '/' is refused
    // even when it parses, so no port, scheme or path can come along. The parsed host, not the raw
    // text, is stored.
    const TargetInput input = makeTarget(text, {}, 443);
    if (!input.error.empty() || input.target.host.empty() || text.find_first_of(":/") != std::string::npos)
        throw ConfigError(where(path, node) + "server_name '" + displayText(text) + "' is not a host name or address" +
                          (input.error.empty() ? std::string() : ": " + input.error));
    return input.target.host;
}

ProbeModule readModule(const std::string& path, const std::string& name, const YAML::Node& node) {
    ProbeModule module;
    module.name = name;
    // A module name followed by nothing keeps every default.
    if (node.IsNull()) return module;
    if (!node.IsMap()) throw ConfigError(where(path, node) + "module " + name + " must be a map of settings");
    for (const auto& entry : node) {
        // A key that is not a scalar becomes empty and ends in the unknown-setting error.
        const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
        const YAML::Node& value = entry.second;
        if (key == "starttls") {
            const std::string text = scalarText(path, value, key);
            const std::optional<StartTls> protocol = startTlsFromName(text);
            if (!protocol)
                throw ConfigError(where(path, value) + "starttls '" + displayText(text) +
                                  "' is not a protocol velkor-cli knows (see velkor-cli --help)");
            module.startTls = *protocol;
        } else if (key == "timeout") {
            module.timeout = duration(path, value);
        } else if (key == "profile") {
            const std::string text = scalarText(path, value, key);
            const std::optional<TrustProfile> profile = parseTrustProfile(text);
            if (!profile)
                throw ConfigError(where(path, value) + "profile '" + displayText(text) + "' is not library, browser or strict");
            module.profile = *profile;
        } else if (key == "revocation") {
            module.revocation = booleanValue(path, value, key);
        } else if (key == "proxy") {
            module.proxy = proxySetting(path, value);
        } else if (key == "all_addresses") {
            module.allAddresses = booleanValue(path, value, key);
        } else if (key == "server_name") {
            module.serverName = serverName(path, value);
        } else if (key == "ca_file") {
            module.anchors = trustAnchors(path, value);
        } else {
            throw ConfigError(where(path, entry.first) + "module " + name + ": unknown setting '" + displayText(key) +
                              "' (starttls, timeout, profile, revocation, proxy, all_addresses, server_name, ca_file)");
        }
    }
    return module;
}

// Module names go into URLs and label values: keep them plain.
bool plainName(const std::string& name) {
    // A name must be 1 to 64 letters, digits, '_', '-' or '.', so it needs no escaping in a URL or
    // a label.
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

std::map<std::string, ProbeModule> builtInModules() {
    ProbeModule module;
    module.name = kDefaultModule;
    return {{module.name, module}};
}

std::map<std::string, ProbeModule> loadModules(const std::string& path) {
    const YAML::Node root = loadYamlFile(path);
    // The top level must be a map whose only key is modules.
    if (!root.IsMap()) throw ConfigError(displayText(path) + ": must be a map with the key modules");
    std::map<std::string, ProbeModule> modules;
    for (const auto& entry : root) {
        const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
        if (key != "modules")
            throw ConfigError(where(path, entry.first) + "unknown key '" + displayText(key) + "' (only modules)");
        if (!entry.second.IsMap())
            throw ConfigError(where(path, entry.second) + "modules must be a map from each module's name to its settings");
        for (const auto& module : entry.second) {
            const std::string name = module.first.IsScalar() ? module.first.Scalar() : std::string();
            if (!plainName(name))
                throw ConfigError(where(path, module.first) + "module name '" + displayText(name) +
                                  "' must be 1 to 64 letters, digits, '_', '-' or '.'");
            // A name given twice is refused rather than replacing the earlier module.
            if (modules.count(name)) throw ConfigError(where(path, module.first) + "module " + name + " named twice");
            modules.emplace(name, readModule(path, name, module.second));
        }
    }
    // An empty modules map is refused, so a loaded configuration always has at least one module.
    if (modules.empty()) throw ConfigError(displayText(path) + ": names no module");
    return modules;
}
