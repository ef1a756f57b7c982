#pragma once

// Which HTTP proxy a connection goes through: proxy URLs, the environment
// variables curl and most programs share, and no_proxy exemptions.

#include <optional>
#include <string>

namespace proxy {

/// An HTTP proxy, as a proxy URL names it.
struct Endpoint {
    std::string host;  // name or address, IPv6 without brackets
    int port = 1080;   // curl's default when the URL names none
    std::string user;  // percent-decoded
    std::string password;
    bool hasCredentials = false;

    /// "http://host:port": never the user or the password.
    std::string shown() const;
};

/// Reads "http://[user[:password]@]host[:port][/]" (the scheme may be left
/// out, as curl allows). Nothing, with `problem` set, for any other scheme or
/// a malformed URL; `problem` never repeats the credentials.
std::optional<Endpoint> parseUrl(const std::string& url, std::string& problem);

/// Whether a no_proxy list (curl's form: names and addresses separated by
/// commas or blanks, "*" for all, a leading dot optional, an address with a
/// /prefix for a network) exempts `host`; the entry that does is put in *entry.
bool exempts(const std::string& noProxy, const std::string& host, std::string* entry = nullptr);

/// The proxy the environment names for https connections, as curl reads it.
struct FromEnvironment {
    std::string url;               // empty when none is set
    std::string variable;          // "https_proxy" or "HTTPS_PROXY"
    std::string noProxy;           // the exemptions
    std::string noProxyVariable;   // "no_proxy" or "NO_PROXY"
};
FromEnvironment fromEnvironment();

}  // namespace proxy
