#include "net/http_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/http.h>

#include "os/error_text.h"
#include "os/socket_io.h"
#include "velkor/openssl_handles.h"

namespace http {

namespace {

// A status line and the usual headers fit many times over; a peer that sends
// more is not an HTTP server worth waiting for.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

[[noreturn]] void fail(const std::string& why) { throw Error(why); }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    if (text.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (asciiLower(text[i]) != asciiLower(prefix[i])) return false;
    return true;
}

std::string waitFailure(int error, const std::string& peer) {
    if (error == ETIMEDOUT) return "no answer from " + peer + " within the time limit";
    if (error == ECANCELED) return "cancelled";
    return "connection to " + peer + " failed: " + os::systemErrorText(error);
}

// A connected socket in non-blocking mode, closed with the BIO.
class Connection {
public:
    Connection(const Url& url, const netwait::WaitLimit& limit) : m_limit(limit) {
        m_peer = url.host + ":" + url.port;
        m_bio.reset(BIO_new_connect(m_peer.c_str()));
        if (!m_bio) fail("cannot connect to " + m_peer + ": not a valid address");
        if (const int error = netwait::connectWithin(m_bio.get(), limit)) {
            if (error == ETIMEDOUT || error == ECANCELED) fail(waitFailure(error, m_peer));
            fail("cannot connect to " + m_peer + ": " + os::systemErrorText(error));
        }
        m_fd = static_cast<int>(BIO_get_fd(m_bio.get(), nullptr));
        BIO_socket_nbio(m_fd, 1);
    }

    void sendAll(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const long n = os::sendSome(m_fd, bytes.data() + sent, bytes.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && !os::isRetryable(os::lastSocketError()))
                fail("sending to " + m_peer + " failed: " + os::systemErrorText(os::lastSocketError()));
            if (const int error = netwait::waitForSocket(m_fd, true, m_limit)) fail(waitFailure(error, m_peer));
        }
    }

    /// Appends what arrives next to `into`, at most `most` bytes; false at the end of the stream.
    bool receive(std::string& into, std::size_t most) {
        char buffer[kReadChunk];
        for (;;) {
            const long n = os::receiveSome(m_fd, buffer, std::min(most, sizeof buffer));
            if (n > 0) {
                into.append(buffer, static_cast<std::size_t>(n));
                return true;
            }
            if (n == 0) return false;
            if (!os::isRetryable(os::lastSocketError()))
                fail("reading from " + m_peer + " failed: " + os::systemErrorText(os::lastSocketError()));
            if (const int error = netwait::waitForSocket(m_fd, false, m_limit)) fail(waitFailure(error, m_peer));
        }
    }

    const std::string& peer() const { return m_peer; }

private:
    netwait::WaitLimit m_limit;
    std::string m_peer;
    BioPtr m_bio;
    int m_fd = -1;
};

struct Head {
    int status = 0;
    std::string contentType;
    std::string location;
    bool hasLength = false;
    std::size_t length = 0;
};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Parses a status line and header fields (without the blank line that ends them).
Head parseHead(const std::string& block, std::size_t maxBody) {
    Head head;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < block.size()) {
        std::size_t lineEnd = block.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = block.size();
        std::string line = block.substr(lineStart, lineEnd - lineStart);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lineStart = lineEnd + 1;
        if (first) {
            first = false;
            // "HTTP/1.1 200 OK"
            if (!startsWithNoCase(line, "HTTP/") || line.size() < 12 || line[8] != ' ' ||
                !std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }))
                fail("the answer is not HTTP");
            head.status = std::stoi(line.substr(9, 3));
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        const std::string value = trimmed(line.substr(colon + 1));
        if (strcasecmp(name.c_str(), "Content-Type") == 0) {
            head.contentType = value;
        } else if (strcasecmp(name.c_str(), "Location") == 0) {
            head.location = value;
        } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
            // Not allowed in an answer to HTTP/1.0.
            if (strcasecmp(value.c_str(), "identity") != 0) fail("the answer uses a transfer encoding");
        } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                fail("the answer has an invalid Content-Length");
            head.hasLength = true;
            head.length = static_cast<std::size_t>(std::stoull(value));
            if (head.length > maxBody)
                fail("the answer is larger than " + std::to_string(maxBody) + " bytes");
        }
    }
    if (first) fail("the answer is not HTTP");
    return head;
}

// Where a header block ends (the index after its blank line), or npos.
std::size_t headerEnd(const std::string& data) {
    const std::size_t crlf = data.find("\r\n\r\n");
    const std::size_t lf = data.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
    if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An absolute http URL, or a path on the server that sent the redirect.
std::string redirectTarget(const Url& from, const std::string& location) {
    if (!location.empty() && location[0] == '/' && (location.size() < 2 || location[1] != '/'))
        return "http://" + from.hostHeader() + location;
    return location;
}

}  // namespace

std::string Url::hostHeader() const { return port == "80" ? host : host + ":" + port; }

Url parseUrl(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) fail("the URL holds a control character, a space or a NUL");
    }
    if (!startsWithNoCase(text, "http://")) {
        if (startsWithNoCase(text, "https://")) fail("https URLs are not supported");
        fail("not an http URL");
    }
    // The library splits lower-case schemes only.
    const std::string normalised = "http://" + text.substr(7);
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    char* query = nullptr;
    int portNumber = 0;
    const bool ok = OSSL_parse_url(normalised.c_str(), nullptr, nullptr, &host, &port, &portNumber, &path,
                                   &query, nullptr) == 1;
    const OpenSslStringPtr ownHost(host), ownPort(port), ownPath(path), ownQuery(query);
    if (!ok || !host || !*host) fail("not a valid http URL");
    Url url;
    url.host = host;
    url.port = port && *port ? port : "80";
    if (url.port == "0") fail("not a valid http URL");
    url.path = path && *path ? path : "/";
    if (query && *query) url.path += std::string("?") + query;
    return url;
}

Response exchange(const Url& url, const Request& request, const Limits& limits) {
    Connection connection(url, limits.wait);

    std::string head = request.method + " " + url.path + " HTTP/1.0\r\nHost: " + url.hostHeader() + "\r\n";
    if (!request.body.empty() || request.method == "POST") {
        head += "Content-Type: " + request.contentType + "\r\n";
        head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    connection.sendAll(head + request.body);

    std::string data;
    Head parsed;
    for (;;) {
        std::size_t end = headerEnd(data);
        while (end == std::string::npos) {
            if (data.size() > kMaxHeaderBytes) fail("the answer's header is too long");
            if (!connection.receive(data, kReadChunk)) {
                if (data.empty()) fail(connection.peer() + " closed the connection without an answer");
                fail("the answer ended inside its header");
            }
            end = headerEnd(data);
        }
        if (end > kMaxHeaderBytes) fail("the answer's header is too long");
        parsed = parseHead(data.substr(0, end), limits.maxBodyBytes);
        data.erase(0, end);
        // "100 Continue" and other interim answers come before the real one.
        if (parsed.status >= 200 || parsed.status < 100) break;
    }

    std::string& body = data;
    for (;;) {
        if (parsed.hasLength && body.size() >= parsed.length) {
            body.resize(parsed.length);
            break;
        }
        if (body.size() > limits.maxBodyBytes)
            fail("the answer is larger than " + std::to_string(limits.maxBodyBytes) + " bytes");
        const std::size_t most = parsed.hasLength ? parsed.length - body.size() : limits.maxBodyBytes + 1 - body.size();
        if (!connection.receive(body, std::min(most, kReadChunk))) {
            if (parsed.hasLength) fail("the answer ended early");
            break;
        }
    }

    Response response;
    response.status = parsed.status;
    response.contentType = parsed.contentType;
    response.location = parsed.location;
    response.body = std::move(body);
    return response;
}

Response get(const std::string& url, int maxRedirects, const Limits& limits) {
    Url target = parseUrl(url);
    for (int redirects = 0;; ++redirects) {
        Response response = exchange(target, Request{}, limits);
        if (!isRedirect(response.status)) return response;
        if (response.location.empty()) fail("a redirect without a location");
        if (redirects == maxRedirects) fail("more than " + std::to_string(maxRedirects) + " redirects");
        target = parseUrl(redirectTarget(target, response.location));
    }
}

}  // namespace http
