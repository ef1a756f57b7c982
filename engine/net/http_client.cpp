#include "net/http_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <strings.h>
#include <vector>

#include <curl/curl.h>

#include "velkor/size_text.h"
#include "net/proxy_config.h"

namespace http {

namespace {

// A status line and the usual headers fit many times over; a peer that sends
// more is not an HTTP server worth listening to.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// The longest the transfer loop sleeps before it looks at the cancel flag again.
constexpr int kCancelCheckMs = 50;
// libcurl's own timeouts stand this far behind the deadline: the transfer
// loop ends the transfer at the deadline itself, so that a transfer that
// stopped there always stopped for its own deadline.
constexpr long kCurlTimeoutSlackMs = 1000;

[[noreturn]] void fail(const std::string& why) { throw Error(why); }

bool startsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
    void operator()(char* text) const noexcept { curl_free(text); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlStringPtr = std::unique_ptr<char, CurlStringDeleter>;

// Each thread keeps its own multi handle, and with it the connections it has
// open: fetches on one thread reuse them, fetches on different threads never
// share a handle. They close when the thread ends.
CURLM* threadMulti() {
    thread_local MultiPtr multi;
    if (!multi) {
        initialiseOnce();
        multi.reset(curl_multi_init());
        if (!multi) fail("cannot set up the HTTP client");
    }
    return multi.get();
}

// The user name and password of a proxy URL, which no message may show.
void addSecretsOf(const char* proxyUrl, std::vector<std::string>& secrets) {
    if (!proxyUrl || !*proxyUrl) return;
    const std::string text = proxyUrl;
    const std::size_t schemeEnd = text.find("://");
    const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t at = text.find('@', start);
    if (at == std::string::npos || text.find('/', start) < at) return;
    const std::string userInfo = text.substr(start, at - start);
    secrets.push_back(userInfo);
    const std::size_t colon = userInfo.find(':');
    secrets.push_back(userInfo.substr(0, colon));
    if (colon != std::string::npos) secrets.push_back(userInfo.substr(colon + 1));
}

std::string redacted(std::string text, const Proxy& proxy) {
    std::vector<std::string> secrets;
    if (proxy.source == Proxy::Source::Explicit) addSecretsOf(proxy.url.c_str(), secrets);
    if (proxy.source == Proxy::Source::Environment)
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            addSecretsOf(std::getenv(name), secrets);
    // Longest first, so that "user:password" goes before "user".
    std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
    }
    return text;
}

// The proxy a request for `url` goes through, as failures name it
// ("http://host:port", never its credentials); empty when it goes direct.
// libcurl picks it from the environment itself and does not say which it
// took, so its choice is followed here: http_proxy, else all_proxy or
// ALL_PROXY, unless no_proxy or NO_PROXY exempts the host.
std::string proxyShown(const std::string& url, const Proxy& proxy) {
    std::string chosen;
    if (proxy.source == Proxy::Source::Explicit) chosen = proxy.url;
    if (proxy.source == Proxy::Source::Environment) {
        const auto variable = [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value ? value : "");
        };
        for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"})
            if (chosen.empty()) chosen = variable(name);
        std::string noProxy = variable("no_proxy");
        if (noProxy.empty()) noProxy = variable("NO_PROXY");
        std::string host = peerOf(url);
        if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.find(']') - 1);
        else host = host.substr(0, host.rfind(':'));
        if (!chosen.empty() && !noProxy.empty() && proxy::exempts(noProxy, host)) chosen.clear();
    }
    if (chosen.empty()) return {};
    std::string problem;
    const std::optional<proxy::Endpoint> endpoint = proxy::parseUrl(chosen, problem);
    return endpoint ? endpoint->shown() : std::string("the proxy");
}

// A header value taken from one server and sent to another later must not
// be able to add lines to the request.
bool isSafeHeaderValue(const std::string& value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte != 0x7f;
    });
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// What one transfer collects, and why it stopped it, if it did.
struct Transfer {
    std::size_t maxBody = 0;
    std::size_t headerBytes = 0;
    bool tooLarge = false;
    bool headerTooLong = false;
    bool outOfMemory = false;
    Response response;
};

std::size_t keepBody(char* data, std::size_t size, std::size_t count, Transfer* transfer) {
    const std::size_t bytes = size * count;
    if (bytes > transfer->maxBody - std::min(transfer->maxBody, transfer->response.body.size())) {
        transfer->tooLarge = true;
        return 0;  // ends the transfer
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

std::size_t readHeader(char* data, std::size_t size, std::size_t count, Transfer* transfer) {
    const std::size_t bytes = size * count;
    transfer->headerBytes += bytes;
    if (transfer->headerBytes > kMaxHeaderBytes) {
        transfer->headerTooLong = true;
        return 0;
    }
    const std::string line(data, bytes);
    Response& response = transfer->response;
    if (startsWithNoCase(line, "HTTP/")) {
        // A new answer (after an interim one or a redirect): its own headers count.
        response.contentType.clear();
        response.lastModified.clear();
        response.etag.clear();
        transfer->headerBytes = bytes;
        return bytes;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return bytes;
    const std::string name = line.substr(0, colon);
    const std::string value = trimmed(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "Content-Type") == 0) response.contentType = value;
    else if (strcasecmp(name.c_str(), "Last-Modified") == 0) response.lastModified = value;
    else if (strcasecmp(name.c_str(), "ETag") == 0) response.etag = value;
    else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        // Room for the whole body at once; what exceeds the cap is refused anyway.
        char* end = nullptr;
        const unsigned long long length = std::strtoull(value.c_str(), &end, 10);
        if (end && *end == '\0' && length <= transfer->maxBody) response.body.reserve(static_cast<std::size_t>(length));
    }
    return bytes;
}

// libcurl's callbacks: nothing may unwind through its C code, so memory that
// runs out ends the transfer instead.
template <std::size_t (*take)(char*, std::size_t, std::size_t, Transfer*)>
std::size_t guarded(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        return take(data, size, count, transfer);
    } catch (...) {
        transfer->outOfMemory = true;
        return 0;
    }
}

long remainingMs(const netwait::WaitLimit& limit) {
    // A deadline far away (none at all) must not overflow the subtraction.
    constexpr long kLongestMs = 24L * 3600 * 1000;
    const auto now = netwait::Clock::now();
    if (limit.deadline - now > std::chrono::milliseconds(kLongestMs)) return kLongestMs;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit.deadline - now);
    return static_cast<long>(std::max<long long>(1, left.count()));
}

std::string failureText(CURLcode code, const Transfer& transfer, const char* detail, const std::string& peer,
                        const std::string& proxyUsed, const Limits& limits, const Request& request) {
    const std::string cap = limits.capText.empty() ? sizeText(limits.maxBodyBytes) : limits.capText;
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) return "the answer is larger than " + cap;
    if (transfer.headerTooLong) return "the answer's header is too long";
    if (transfer.outOfMemory) return "out of memory while reading the answer";
    const std::string more = detail && *detail ? std::string(": ") + detail : std::string();
    // Through a proxy, the connection and every byte are the proxy's.
    const std::string via = proxyUsed.empty() ? std::string() : " through the proxy " + proxyUsed;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "no answer from " + peer + via + " within the time limit";
    case CURLE_COULDNT_RESOLVE_HOST: return "cannot find the address of " + peer + more;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "cannot find the address of the proxy" + (proxyUsed.empty() ? std::string() : " " + proxyUsed) + more;
    case CURLE_COULDNT_CONNECT:
        if (!proxyUsed.empty()) return "cannot connect to the proxy " + proxyUsed + more;
        return "cannot connect to " + peer + more;
    case CURLE_GOT_NOTHING: return (proxyUsed.empty() ? peer : "the proxy " + proxyUsed) + " closed the connection without an answer";
    case CURLE_PARTIAL_FILE: return "the answer from " + peer + via + " ended early";
    case CURLE_TOO_MANY_REDIRECTS:
        return "more than " + std::to_string(request.maxRedirects) +
               (request.maxRedirects == 1 ? " redirect" : " redirects") + " (the last to " + peer + ")";
    case CURLE_UNSUPPORTED_PROTOCOL:
        return request.httpsAllowed ? "redirected to a URL that is neither https nor, from http, plain http"
                                    : "redirected to a URL that is not plain http";
    case CURLE_PEER_FAILED_VERIFICATION: return "the certificate of " + peer + " is not trusted" + more;
    case CURLE_SSL_CONNECT_ERROR: return "the TLS handshake with " + peer + via + " failed" + more;
    case CURLE_WEIRD_SERVER_REPLY: return "the answer from " + peer + via + " is not HTTP" + more;
    case CURLE_SEND_ERROR: return "sending to " + (proxyUsed.empty() ? peer : "the proxy " + proxyUsed) + " failed" + more;
    case CURLE_RECV_ERROR: return "reading from " + (proxyUsed.empty() ? peer : "the proxy " + proxyUsed) + " failed" + more;
    default: return std::string(curl_easy_strerror(code)) + more;
    }
}

// The URL the transfer reached last: a redirect's target once it followed one.
std::string effectiveUrl(CURL* easy, const std::string& asked) {
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url || !*url) return asked;
    return url;
}

}  // namespace

std::string sizeText(std::size_t bytes) { return ::sizeText(bytes); }

std::string peerOf(const std::string& url) {
    initialiseOnce();
    const CurlUrlPtr parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
    curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    const CurlStringPtr ownHost(host), ownPort(port);
    if (!host) return url;
    return port ? std::string(host) + ":" + port : std::string(host);
}

void checkUrl(const std::string& text, bool httpsAllowed) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) fail("the URL holds a control character, a space or a NUL");
    }
    const bool https = startsWithNoCase(text, "https://");
    if (!startsWithNoCase(text, "http://") && !(https && httpsAllowed)) {
        if (https) fail("https URLs are not supported");
        fail(httpsAllowed ? "not an http or https URL" : "not an http URL");
    }
    initialiseOnce();
    // The Windows build's libcurl speaks plain HTTP only.
    if (https && !(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSL))
        fail("this build of the program cannot fetch https URLs");
    const CurlUrlPtr parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        fail(https ? "not a valid https URL" : "not a valid http URL");
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
    curl_url_get(parsed.get(), CURLUPART_PORT, &port, 0);
    const CurlStringPtr ownHost(host), ownPort(port);
    if (!host || !*host || (port && std::strcmp(port, "0") == 0)) fail(https ? "not a valid https URL" : "not a valid http URL");
}

Response perform(const std::string& url, const Request& request, const Limits& limits, const Proxy& proxy) {
    checkUrl(url, request.httpsAllowed);
    if (limits.wait.isCancelled()) fail("cancelled");
    const std::string peer = peerOf(url);
    if (netwait::Clock::now() >= limits.wait.deadline) fail("no answer from " + peer + " within the time limit");

    CURLM* multi = threadMulti();
    const EasyPtr easy(curl_easy_init());
    if (!easy) fail("cannot set up the HTTP client");
    CURL* e = easy.get();
    Transfer transfer;
    transfer.maxBody = limits.maxBodyBytes;
    char detail[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    const bool https = startsWithNoCase(url, "https://");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.httpsAllowed ? "http,https" : "http");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : request.httpsAllowed ? "http,https" : "http");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, guarded<keepBody>);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, guarded<readHeader>);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBodyBytes));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, remainingMs(limits.wait) + kCurlTimeoutSlackMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, remainingMs(limits.wait) + kCurlTimeoutSlackMs);

    switch (proxy.source) {
    // libcurl reads http_proxy, all_proxy and no_proxy itself; no_proxy
    // exempts hosts from a proxy set here too, as it does for curl -x.
    case Proxy::Source::Environment: break;
    case Proxy::Source::None: curl_easy_setopt(e, CURLOPT_PROXY, ""); break;
    case Proxy::Source::Explicit: curl_easy_setopt(e, CURLOPT_PROXY, proxy.url.c_str()); break;
    }

    curl_slist* headers = nullptr;
    const auto addHeader = [&headers](const std::string& line) {
        if (curl_slist* more = curl_slist_append(headers, line.c_str())) headers = more;
        else fail("out of memory");
    };
    SlistPtr ownHeaders;
    if (request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        addHeader("Content-Type: " + request.contentType);
        addHeader("Expect:");  // no waiting for "100 Continue" before a small body
    } else if (request.maxRedirects > 0) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    }
    if (!request.ifModifiedSince.empty() && isSafeHeaderValue(request.ifModifiedSince))
        addHeader("If-Modified-Since: " + request.ifModifiedSince);
    if (!request.ifNoneMatch.empty() && isSafeHeaderValue(request.ifNoneMatch))
        addHeader("If-None-Match: " + request.ifNoneMatch);
    ownHeaders.reset(headers);
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (request.ownConnection) {
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }

    if (curl_multi_add_handle(multi, e) != CURLM_OK) fail("cannot set up the HTTP client");
    // Removed from the multi handle on every way out, before the easy handle goes.
    const std::unique_ptr<CURL, std::function<void(CURL*)>> added(e, [multi](CURL* h) { curl_multi_remove_handle(multi, h); });

    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) fail("the HTTP client failed");
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
                result = message->data.result;
                done = true;
            }
        }
        if (done) break;
        if (limits.wait.isCancelled()) fail("cancelled");
        const auto now = netwait::Clock::now();
        if (now >= limits.wait.deadline) {
            const std::string reached = effectiveUrl(e, url);
            const std::string proxyUsed = proxyShown(reached, proxy);
            fail(redacted("no answer from " + peerOf(reached) +
                              (proxyUsed.empty() ? std::string() : " through the proxy " + proxyUsed) +
                              " within the time limit",
                          proxy));
        }
        const long wait = std::min<long>(kCancelCheckMs, remainingMs(limits.wait));
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
    const std::string reached = effectiveUrl(e, url);
    if (result != CURLE_OK)
        fail(redacted(failureText(result, transfer, detail, peerOf(reached), proxyShown(reached, proxy), limits, request),
                      proxy));

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    transfer.response.url = reached;
    return std::move(transfer.response);
}

Response get(const std::string& url, int maxRedirects, const Limits& limits, const Proxy& proxy) {
    Request request;
    request.maxRedirects = maxRedirects;
    return perform(url, request, limits, proxy);
}

}  // namespace http
