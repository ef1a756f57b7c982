#pragma once

// The one HTTP client of the engine, for OCSP queries, issuer certificates
// and CRLs, on libcurl: plain http only (https only where a request allows
// it, the server verified against the system's trust anchors, for what is
// published only over https: the CT log list), every wait bounded by a deadline and
// a cancel flag, every response capped in size, proxies as the user set them.
// Fetches on one thread share its connections, so that several fetches from
// one server cost one connection.

#include <cstddef>
#include <stdexcept>
#include <string>

#include "net/network_wait.h"

namespace http {

/// Why an exchange failed, in words fit for a diagnosis ("the server
/// answered HTTP 500", "no answer within the time limit"). Never holds a
/// proxy's user name or password.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Refuses, with an Error saying why, what is not an absolute http:// URL
/// (scheme in any case; https:// too when `httpsAllowed`), and a URL that
/// holds a control character, a space or a NUL: such bytes would change the
/// request itself.
void checkUrl(const std::string& url, bool httpsAllowed = false);

/// How fetches reach their servers.
struct Proxy {
    enum class Source {
        Environment,  // http_proxy, else all_proxy or ALL_PROXY, as libcurl reads them (not HTTP_PROXY)
        None,         // always direct
        Explicit,     // through `url`, for the servers no_proxy does not exempt
    };
    Source source = Source::Environment;
    std::string url;  // http://[user:password@]host:port, for Explicit
};

struct Request {
    std::string method = "GET";  // GET or POST
    std::string contentType;     // sent with a POST body
    std::string body;
    int maxRedirects = 0;        // redirects to other http URLs followed (GET only)
    /// One HTTP/1.0 exchange on a connection of its own, closed after it:
    /// its time then covers lookup, connect, exchange and close.
    bool ownConnection = false;
    std::string ifModifiedSince;  // an HTTP date, for a conditional GET
    std::string ifNoneMatch;      // an entity tag, for a conditional GET
    /// https URLs too, the server verified against the system's trust
    /// anchors; a redirect from https never leads to plain http.
    bool httpsAllowed = false;
};

struct Response {
    std::string url;  // the URL that gave this answer, after any redirect
    int status = 0;
    std::string contentType;
    std::string lastModified;
    std::string etag;
    std::string body;
};

struct Limits {
    netwait::WaitLimit wait;
    std::size_t maxBodyBytes = 100 * 1024;
    /// How the cap is named when a body exceeds it ("100 KiB" by default).
    std::string capText;
};

/// Sends one request and reads the whole answer, following redirects as the
/// request allows. Throws Error when the URL, the connection, the deadline,
/// the cancel flag, the size cap, a redirect or a malformed answer ends it,
/// naming the server that failed (a redirect's target, the proxy); any final
/// status is returned (304 included).
Response perform(const std::string& url, const Request& request, const Limits& limits, const Proxy& proxy = {});

/// GETs the URL, following at most maxRedirects redirects to other http URLs.
Response get(const std::string& url, int maxRedirects, const Limits& limits, const Proxy& proxy = {});

/// "20 MiB", "100 KiB", "512 bytes": a size as a cap is named (as ::sizeText names it).
std::string sizeText(std::size_t bytes);

/// host or host:port of an http URL, as failures name the server; the URL
/// itself when it cannot be read.
std::string peerOf(const std::string& url);

}  // namespace http
