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
/// commas or blanks, a leading dot optional, an address with a /prefix for a
/// network; "*" as the whole list for every host) exempts `host`; the entry
/// that does is put in *entry.
bool exempts(const std::string& noProxy, const std::string& host, std::string* entry = nullptr);

/// The proxy the environment names for https connections and the hosts it
/// exempts, as curl reads them: https_proxy, HTTPS_PROXY, then all_proxy,
/// ALL_PROXY; no_proxy, then NO_PROXY. The first variable set wins; one set
/// to the empty text counts as not set, as curl counts it.
struct FromEnvironment {
    std::string url;               // empty when none is set
    std::string variable;          // the one that named it: "https_proxy", ..., "ALL_PROXY"
    std::string noProxy;           // the exemptions, also of a proxy named elsewhere
    std::string noProxyVariable;   // "no_proxy" or "NO_PROXY"
};
FromEnvironment fromEnvironment();

}  // namespace proxy
