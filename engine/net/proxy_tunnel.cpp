/*
 * Opens an HTTP CONNECT tunnel through a proxy on a socket that is already connected to it.
 * openTunnel builds the request, with Basic credentials when the endpoint has them, and sends it
 * with sendAll. It then reads the proxy's answer header by peeking first and consuming only the
 * header's bytes, so anything that follows stays in the socket for the TLS handshake. Every wait
 * goes through netwait::waitForSocket under the caller's WaitLimit. The Tunnel returned carries
 * open, status, a displayable status line, an errno in error and a message in problem.
 */
#include "net/proxy_tunnel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "os/error_text.h"
#include "os/socket_io.h"
#include "velkor/display_text.h"
#include "velkor/size_text.h"

namespace proxy {

namespace {

// A status line and the usual headers fit many times over; a proxy that
// sends more is not answering CONNECT.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024;

std::string base64(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 bytes for every 3 input bytes, plus a NUL. For 5 input bytes that
    // is 4*((5+2)/3)+1 = 9. Its returned length leaves out the NUL.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    std::string text(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(std::max(0, length)));
    // The buffer held the encoded credentials.
    OPENSSL_cleanse(out.data(), out.size());
    return text;
}

// Wipes a text that held the credentials before it is freed.
struct Wiped {
    std::string text;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

int sendAll(int fd, const std::string& bytes, const netwait::WaitLimit& limit) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Each send waits for writability first, so a proxy that stops reading ends in ETIMEDOUT
        // or ECANCELED. Partial sends advance `sent`, and a send of 0 simply waits again.
        if (const int waited = netwait::waitForSocket(fd, true, limit)) return waited;
        const long n = os::sendSome(fd, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0) {
            const int error = os::lastSocketError();
            // A failure that reports no errno is returned as EPIPE, so the caller always gets a
            // nonzero code.
            if (!os::isRetryable(error)) return error != 0 ? error : EPIPE;
        }
    }
    return 0;
}

// Where the answer's header ends in `text` (just past its blank line), or npos.
std::size_t headerEnd(const std::string& text, std::size_t from) {
    // Both CRLF CRLF and bare LF LF end a header, and the earlier one wins, because npos is the
    // largest value. "HTTP/1.1 200 OK\r\n\r\n" gives 19.
    const std::size_t crlf = text.find("\r\n\r\n", from);
    const std::size_t lf = text.find("\n\n", from);
    const std::size_t a = crlf == std::string::npos ? std::string::npos : crlf + 4;
    const std::size_t b = lf == std::string::npos ? std::string::npos : lf + 2;
    return std::min(a, b);
}

bool looksLikeStatusLine(const std::string& line, int& status) {
    // Accepts "HTTP/1.x " followed by three digits and then either the end or a space. "HTTP/1.1
    // 200 Connection established" gives 200.
    if (line.compare(0, 7, "HTTP/1.") != 0 || line.size() < 12 || line[8] != ' ') return false;
    for (int i = 9; i < 12; ++i)
        if (line[static_cast<std::size_t>(i)] < '0' || line[static_cast<std::size_t>(i)] > '9') return false;
    if (line.size() > 12 && line[12] != ' ') return false;
    status = std::atoi(line.substr(9, 3).c_str());
    return true;
}

}  // namespace

Tunnel openTunnel(int fd, const std::string& authority, const Endpoint& endpoint, const netwait::WaitLimit& limit) {
    Tunnel tunnel;
    const std::string proxyName = endpoint.shown();
    // The authority is copied into the request line and the Host header, so a blank, CR or LF
    // there would break the request.
    if (authority.empty() || std::any_of(authority.begin(), authority.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
        })) {
        tunnel.problem = "Cannot ask proxy " + proxyName + " for a tunnel to " + quotedForDisplay(authority, 200);
        return tunnel;
    }
    Wiped request;
    request.text = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (endpoint.hasCredentials) {
        // pair and encoded wipe their copies of the credentials when this block ends.
        Wiped pair{endpoint.user + ":" + endpoint.password};
        Wiped encoded{base64(pair.text)};
        request.text += "Proxy-Authorization: Basic " + encoded.text + "\r\n";
    }
    request.text += "User-Agent: velkor\r\n\r\n";
    const std::string closedEarly = "Proxy " + proxyName + " closed the connection without answering";
    if (const int error = sendAll(fd, request.text, limit)) {
        tunnel.error = error;
        // EPIPE and ECONNRESET while sending mean the proxy hung up before answering.
        const bool closed = error == EPIPE || error == ECONNRESET;
        tunnel.problem = closed ? closedEarly : "Sending to proxy " + proxyName + " failed: " + os::systemErrorText(error);
        return tunnel;
    }

    // The answer is peeked at and only its header taken: the server's first
    // bytes may already follow it.
    std::string answer;
    std::size_t end = std::string::npos;
    std::vector<char> buffer(kMaxAnswerBytes);
    while (end == std::string::npos) {
        if (answer.size() >= kMaxAnswerBytes) {
            tunnel.problem = "Proxy " + proxyName + " sent an answer header longer than " + sizeText(kMaxAnswerBytes);
            break;
        }
        if (const int waited = netwait::waitForSocket(fd, false, limit)) {
            tunnel.error = waited;
            break;
        }
        // A peek asks only for the room left under kMaxAnswerBytes, so the answer never grows past
        // the cap. Each round then receives exactly what it appended, so the next peek starts at
        // bytes not yet seen.
        const long peeked = os::peekSome(fd, buffer.data(), kMaxAnswerBytes - answer.size());
        const int peekError = peeked < 0 ? os::lastSocketError() : 0;
        // A peek of 0 is an orderly close, and a reset is reported the same way.
        if (peeked == 0 || peekError == ECONNRESET) {
            tunnel.problem = answer.empty() ? closedEarly
                                            : "Proxy " + proxyName + " closed the connection in the middle of its answer";
            break;
        }
        if (peeked < 0) {
            if (os::isRetryable(peekError)) continue;
            tunnel.error = peekError;
            tunnel.problem = "Reading from proxy " + proxyName + " failed: " + os::systemErrorText(peekError);
            break;
        }
        const std::size_t before = answer.size();
        answer.append(buffer.data(), static_cast<std::size_t>(peeked));
        // The search starts 3 bytes back, so a blank line split across reads is still found, for
        // example "\r\n\r" followed by "\n".
        end = headerEnd(answer, before >= 3 ? before - 3 : 0);
        // Take exactly what belongs to the header; the rest stays for the TLS handshake.
        const std::size_t take = end == std::string::npos ? static_cast<std::size_t>(peeked) : end - before;
        answer.resize(before + take);
        std::size_t taken = 0;
        while (taken < take) {
            // These receives consume bytes that have already been peeked. A 0 return is treated as
            // a reset.
            const long n = os::receiveSome(fd, buffer.data(), take - taken);
            if (n <= 0) {
                const int error = n < 0 ? os::lastSocketError() : ECONNRESET;
                if (n < 0 && os::isRetryable(error)) continue;
                tunnel.error = error;
                tunnel.problem = "Reading from proxy " + proxyName + " failed";
                return tunnel;
            }
            taken += static_cast<std::size_t>(n);
        }
        // A proxy that does not start like HTTP is not worth waiting for.
        if (answer.compare(0, std::min<std::size_t>(answer.size(), 5), std::string("HTTP/"), 0,
                           std::min<std::size_t>(answer.size(), 5)) != 0) {
            tunnel.problem = "Proxy " + proxyName + " does not answer in HTTP: it sent \"" + quotedForDisplay(answer, 40) + "\"";
            return tunnel;
        }
    }
    const std::string firstLine = answer.substr(0, answer.find('\n'));
    const std::string line = !firstLine.empty() && firstLine.back() == '\r' ? firstLine.substr(0, firstLine.size() - 1)
                                                                            : firstLine;
    // When reading failed, the first line is still reported if any bytes arrived.
    if (!tunnel.problem.empty() || tunnel.error != 0) {
        if (!answer.empty()) tunnel.statusLine = quotedForDisplay(line, 200);
        return tunnel;
    }
    int status = 0;
    if (!looksLikeStatusLine(line, status)) {
        tunnel.problem = "Proxy " + proxyName + " does not answer in HTTP: it sent \"" + quotedForDisplay(line, 40) + "\"";
        return tunnel;
    }
    tunnel.status = status;
    tunnel.statusLine = quotedForDisplay(line, 200);
    // Only a 2xx status opens the tunnel.
    tunnel.open = status >= 200 && status <= 299;
    if (!tunnel.open) tunnel.problem = "Proxy " + proxyName + " answered: " + tunnel.statusLine;
    return tunnel;
}

}  // namespace proxy
