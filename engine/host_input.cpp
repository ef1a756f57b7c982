#include "host_input.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Parses like strtol in base 10: leading white space and a sign are accepted,
// the whole text must be consumed, and overflow fails.
std::optional<int> parsePort(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno == ERANGE || end == text.c_str() || end != text.c_str() + text.size()) return std::nullopt;
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

const char* inputErrorMessage(InputError error) {
    switch (error) {
        case InputError::MissingHost: return "Please enter a hostname or IP address";
        case InputError::InvalidPort: return "Please enter a valid port number (1-65535)";
        case InputError::None: break;
    }
    return "";
}

CheckTarget normalizeCheckInput(const std::string& hostText, const std::string& portText) {
    CheckTarget target;
    std::string host = hostText;
    if (host.empty()) {
        target.error = InputError::MissingHost;
        return target;
    }

    if (const auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);

    // A "?" only ends the host when no "/" does.
    auto cut = host.find('/');
    if (cut == std::string::npos) cut = host.find('?');
    if (cut != std::string::npos) host.erase(cut);

    std::optional<std::string> embedded;
    const auto closingBracket = host.find(']');
    if (!host.empty() && host[0] == '[' && closingBracket != std::string::npos) {
        if (closingBracket + 1 < host.size() && host[closingBracket + 1] == ':') {
            embedded = host.substr(closingBracket + 2);
            host.erase(closingBracket + 1);
        }
    } else if (const auto colon = host.find(':'); colon != std::string::npos) {
        embedded = host.substr(colon + 1);
        host.erase(colon);
    }

    // Nothing left once the URL parts are gone: reject rather than check the local machine.
    if (host.empty()) {
        target.error = InputError::MissingHost;
        return target;
    }

    std::string effectivePort = portText;
    if (embedded && parsePort(*embedded)) {
        effectivePort = *embedded;
        target.embeddedPort = embedded;
    }

    const std::optional<int> port = parsePort(effectivePort);
    if (!port) {
        target.error = InputError::InvalidPort;
        return target;
    }
    target.host = host;
    target.port = *port;
    return target;
}
