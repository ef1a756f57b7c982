#include "velkor/host_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <idn2.h>

#include "os/socket_io.h"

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

// An IPv6 address as written without brackets, with an optional zone ("fe80::1%eth0").
bool isBareIpv6Literal(const std::string& text) {
    if (std::count(text.begin(), text.end(), ':') < 2) return false;
    const std::size_t percent = text.find('%');
    const std::string address = text.substr(0, percent);
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
    if (percent == std::string::npos) return true;
    const std::string zone = text.substr(percent + 1);
    return !zone.empty() && zone.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
                                std::string::npos;
}

bool isAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct Idn2Free {
    void operator()(char* text) const noexcept { idn2_free(text); }
};

// The A-label form of an internationalised name ("xn--bcher-kva.example"),
// mapped as browsers do (UTS #46, non-transitional); empty when IDNA refuses
// it, with `error` saying why.
std::string toAsciiHostName(const std::string& utf8, InputError& error) {
    char* converted = nullptr;
    const int rc = idn2_to_ascii_8z(utf8.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    const std::unique_ptr<char, Idn2Free> owner(converted);
    if (rc == IDN2_OK && converted) return converted;
    error = rc == IDN2_TOO_BIG_DOMAIN ? InputError::HostNameTooLong
            // A label whose A-label would not fit in 63 characters.
            : rc == IDN2_TOO_BIG_LABEL || rc == IDN2_PUNYCODE_BIG_OUTPUT ? InputError::HostLabelTooLong
                                       : InputError::MissingHost;
    return {};
}

// RFC 1035 (2.3.4) with RFC 2181: 255 octets on the wire are 253 characters
// written out, without the final dot; 63 octets in each label.
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

// Whether a name (not a bracketed address) fits in DNS.
InputError dnsLengthError(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.size() > kMaxHostName) return InputError::HostNameTooLong;
    std::size_t label = 0;
    for (const char c : name) {
        label = c == '.' ? 0 : label + 1;
        if (label > kMaxLabel) return InputError::HostLabelTooLong;
    }
    return InputError::None;
}

}  // namespace

const char* inputErrorMessage(InputError error) {
    switch (error) {
        case InputError::MissingHost: return "Please enter a hostname or IP address";
        case InputError::InvalidPort: return "Please enter a valid port number (1-65535)";
        case InputError::HostNameTooLong: return "The host name is longer than a DNS name may be (253 characters)";
        case InputError::HostLabelTooLong:
            return "A part of the host name between dots is longer than DNS allows (63 characters)";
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

    std::optional<SchemeChoice> schemeChoice;
    if (const auto scheme = host.find("://"); scheme != std::string::npos) {
        schemeChoice = startTlsForScheme(host.substr(0, scheme));
        host.erase(0, scheme + 3);
    }
    // postgres://user:password@db.example.org: the credentials name no server.
    if (schemeChoice) {
        const std::size_t authorityEnd = std::min(host.find('/'), host.find('?'));
        const std::size_t at = host.substr(0, authorityEnd).rfind('@');
        if (at != std::string::npos) host.erase(0, at + 1);
    }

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
    } else if (isBareIpv6Literal(host)) {
        // Its colons are the address's own; brackets make it a connection address.
        host = "[" + host + "]";
    } else if (const auto colon = host.find(':'); colon != std::string::npos) {
        embedded = host.substr(colon + 1);
        host.erase(colon);
    }

    // Nothing left once the URL parts are gone: reject rather than check the local machine.
    if (host.empty()) {
        target.error = InputError::MissingHost;
        return target;
    }
    if (!isAscii(host)) {
        InputError refused = InputError::None;
        host = toAsciiHostName(host, refused);
        if (host.empty()) {
            // Not a name IDNA can convert (invalid UTF-8, say) when no length is to blame.
            target.error = refused != InputError::None ? refused : InputError::MissingHost;
            return target;
        }
    }
    if (host.front() != '[') {
        target.error = dnsLengthError(host);
        if (target.error != InputError::None) return target;
    }

    std::string effectivePort = portText;
    if (schemeChoice) {
        target.startTls = schemeChoice->protocol;
        effectivePort = std::to_string(schemeChoice->defaultPort);
        target.portFromScheme = true;
    }
    // "host:" names no port; anything else after the colon must be a valid one.
    if (embedded && !embedded->empty()) {
        if (!parsePort(*embedded)) {
            target.error = InputError::InvalidPort;
            return target;
        }
        effectivePort = *embedded;
        target.embeddedPort = embedded;
        target.portFromScheme = false;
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
