#pragma once

// The one HTTP client of the engine, for OCSP queries and for fetching issuer
// certificates: plain http only, every wait bounded by a deadline and a cancel
// flag, every response capped in size. The library's own HTTP client can
// neither be cancelled nor be told how many redirects to follow, so the
// exchange is ours; the URL is still split by the library.

#include <cstddef>
#include <stdexcept>
#include <string>

#include "net/network_wait.h"

namespace http {

/// Why an exchange failed, in words fit for a diagnosis ("the responder
/// answered HTTP 500", "no answer within the time limit").
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// An http URL split into what goes on the wire.
struct Url {
    std::string host;  // as written in the URL; an IPv6 literal keeps its brackets
    std::string port;  // decimal, "80" when the URL names none
    std::string path;  // path and query, "/" at least

    /// The value of the Host header: the host, with ":port" unless it is 80.
    std::string hostHeader() const;
};

/// Splits an absolute http:// URL (scheme in any case). Throws Error for any
/// other scheme, for a URL without one, and for a URL that holds a control
/// character, a space or a NUL: such bytes would change the request itself.
Url parseUrl(const std::string& url);

struct Request {
    std::string method = "GET";
    std::string contentType;  // sent only with a body
    std::string body;
};

struct Response {
    int status = 0;
    std::string contentType;
    std::string location;  // of a redirect
    std::string body;
};

struct Limits {
    netwait::WaitLimit wait;
    std::size_t maxBodyBytes = 100 * 1024;
};

/// Sends one HTTP/1.0 request and reads the whole answer, skipping interim
/// (1xx) answers. Throws Error when the connection, the deadline, the cancel
/// flag, the size cap or a malformed answer ends it; any status is returned.
Response exchange(const Url& url, const Request& request, const Limits& limits);

/// GETs the URL, following at most maxRedirects redirects to other http URLs,
/// and returns the first answer that is not a redirect. Throws Error as
/// exchange() does, and for one redirect too many.
Response get(const std::string& url, int maxRedirects, const Limits& limits);

}  // namespace http
