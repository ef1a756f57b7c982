/*
 * Parses proxy URLs into an Endpoint, decides whether a no_proxy list exempts a host, and reads
 * the proxy variables from the environment. parseUrl peels the URL from the outside in: scheme,
 * path, credentials at the last '@', then host and port, with bracketed IPv6. exempts splits a
 * list into entries, lowercases each and hands it with the host to entryExempts, which compares
 * addresses bit by bit up to a prefix length and names by whole labels from the right.
 * fromEnvironment takes the first non-empty variable of each group.
 */
#include "net/proxy_config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/socket_io.h"

namespace proxy {

namespace {

std::string lower(std::string text) {
    // Each byte goes through tolower as an unsigned char, so bytes above 0x7f are never passed as
    // negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Turns "%41" into 'A'. A '%' without two hex digits after it, as in "%4" or "%zz", is kept as it
// stands. Decoded bytes may be anything, a NUL included.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool hasControlOrSpace(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // 0x20 and below covers the space and every C0 control character; 0x7f is DEL.
        return byte <= 0x20 || byte == 0x7f;
    });
}

const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to the empty text counts as unset.
    return value && *value ? value : nullptr;
}

// An address in digits, IPv6 with or without brackets; false for a name.
bool parseAddress(std::string text, int& family, unsigned char bytes[16]) {
    // Brackets are removed only when both are there with something between them. bytes must have
    // room for 16, the size of an IPv6 address.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        family = AF_INET6;
        return true;
    }
    return false;
}

// Compares the first `bits` bits. With bits 20, two whole bytes go to memcmp and the third is
// masked with 0xff << 4, which is 0xf0 once cut to a byte. With bits 0 every address matches.
bool samePrefix(const unsigned char* a, const unsigned char* b, int bits) {
    const int whole = bits / 8;
    if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = bits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool entryExempts(std::string entry, const std::string& host) {
    int hostFamily = 0;
    unsigned char hostBytes[16] = {};
    const bool hostIsAddress = parseAddress(host, hostFamily, hostBytes);

    // An address, or a network with its prefix length.
    std::string addressPart = entry;
    int bits = -1;
    if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {
        addressPart = entry.substr(0, slash);
        const std::string length = entry.substr(slash + 1);
        // The prefix must be one to three digits. "/999" passes this check but is rejected further
        // down because it exceeds the address width.
        if (length.empty() || length.size() > 3 || !std::all_of(length.begin(), length.end(), ::isdigit)) return false;
        bits = std::atoi(length.c_str());
    }
    int entryFamily = 0;
    unsigned char entryBytes[16] = {};
    if (parseAddress(addressPart, entryFamily, entryBytes)) {
        if (!hostIsAddress || hostFamily != entryFamily) return false;
        const int width = entryFamily == AF_INET ? 32 : 128;
        if (bits < 0) bits = width;
        if (bits > width) return false;
        return samePrefix(hostBytes, entryBytes, bits);
    }
    // A prefix after a name, or an address host against a name entry, never matches.
    if (bits >= 0 || hostIsAddress) return false;

    // A name: itself and every name below it, with or without a leading dot.
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (!entry.empty() && entry.back() == '.') entry.pop_back();
    std::string name = lower(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    // An entry that was only "." is empty at this point and exempts nothing.
    if (entry.empty()) return false;
    if (name == entry) return true;
    // With entry "example.com", the host "api.Example.com." matches, but "badexample.com" does
    // not, because the byte before the suffix must be a dot.
    return name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
           name[name.size() - entry.size() - 1] == '.';
}

}  // namespace

std::string Endpoint::shown() const {
    // Only a bracketed host can hold a ':', so a colon marks IPv6 and the brackets are put back.
    // Credentials are never shown.
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Endpoint> parseUrl(const std::string& url, std::string& problem) {
    std::string rest = url;
    // Rejecting blanks and control characters first keeps them out of the host, the credentials
    // and every problem text.
    if (hasControlOrSpace(rest)) {
        problem = "the proxy URL holds a blank or a control character";
        return std::nullopt;
    }
    if (const std::size_t scheme = rest.find("://"); scheme != std::string::npos) {
        const std::string name = lower(rest.substr(0, scheme));
        if (name != "http") {
            // The scheme is cut to 16 characters so a long one cannot flood the message.
            problem = "proxies of the scheme " + name.substr(0, 16) + ":// are not supported; name an http:// proxy";
            return std::nullopt;
        }
        rest = rest.substr(scheme + 3);
    }
    // Only a root path may follow the authority.
    if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
        // "host:8080/" and "host:8080//" pass, while "host/x" is rejected. The first '/' is taken
        // as the path, so a '/' in a password must be percent-encoded.
        if (rest.find_first_not_of('/', slash) != std::string::npos) {
            problem = "a proxy URL names no path";
            return std::nullopt;
        }
        rest.erase(slash);
    }
    Endpoint endpoint;
    // The last '@' separates the credentials, so earlier '@' characters stay in them. The first
    // ':' splits user from password, so a password may contain ':' but a user needs it
    // percent-encoded. "@host" still counts as having credentials, with an empty user.
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const std::size_t colon = credentials.find(':');
        endpoint.user = percentDecoded(credentials.substr(0, colon));
        if (colon != std::string::npos) endpoint.password = percentDecoded(credentials.substr(colon + 1));
        endpoint.hasCredentials = true;
    }
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            problem = "the proxy's IPv6 address lacks its closing bracket";
            return std::nullopt;
        }
        endpoint.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            problem = "the proxy URL has text after the IPv6 address";
            return std::nullopt;
        }
        // "[::1]:" leaves the port empty, so the default is kept.
        if (!after.empty()) port = after.substr(1);
        in6_addr unused{};
        if (inet_pton(AF_INET6, endpoint.host.c_str(), &unused) != 1) {
            problem = "the proxy's address in brackets is not an IPv6 address";
            return std::nullopt;
        }
    } else {
        const std::size_t colon = rest.find(':');
        endpoint.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
        // An unbracketed "::1" splits at its first colon, leaving the port ":1". That is caught
        // here, before the empty-host check.
        if (port.find(':') != std::string::npos) {
            problem = "the proxy URL's IPv6 address needs brackets";
            return std::nullopt;
        }
    }
    if (endpoint.host.empty()) {
        problem = "the proxy URL names no host";
        return std::nullopt;
    }
    if (!port.empty()) {
        // The length check runs before atoi, so atoi cannot overflow. "0" and "65536" are refused,
        // and "08080" reads as 8080.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::atoi(port.c_str()) < 1 ||
            std::atoi(port.c_str()) > 65535) {
            problem = "the proxy's port is not a number from 1 to 65535";
            return std::nullopt;
        }
        endpoint.port = std::atoi(port.c_str());
    }
    return endpoint;
}

bool exempts(const std::string& noProxy, const std::string& host, std::string* matched) {
    // curl takes "*" for every host only as the whole list: in a list it is no name.
    if (noProxy == "*") {
        if (matched) *matched = noProxy;
        return true;
    }
    std::string entry;
    const auto check = [&]() {
        const bool hit = !entry.empty() && entryExempts(lower(entry), host);
        // *matched gets the entry as written, in its original case.
        if (hit && matched) *matched = entry;
        entry.clear();
        return hit;
    };
    for (const char c : noProxy) {
        // Runs of separators produce empty entries, and check() skips them.
        if (c == ',' || c == ' ' || c == '\t') {
            if (check()) return true;
        } else {
            entry += c;
        }
    }
    return check();
}

FromEnvironment fromEnvironment() {
    FromEnvironment found;
    // curl's order: the scheme's own proxy before the one for all schemes,
    // the lower-case name before the upper-case one.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (const char* value = nonEmptyEnv(name)) {
            found.url = value;
            found.variable = name;
            break;
        }
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = nonEmptyEnv(name)) {
            found.noProxy = value;
            found.noProxyVariable = name;
            break;
        }
    }
    return found;
}

}  // namespace proxy
