#include "http_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os/console_io.h"
#include "os/error_text.h"
#include "os/socket_io.h"
#include "velkor/display_text.h"

namespace {

// A scrape gets its answer well within this; an idle kept-alive connection
// is closed after it (Prometheus opens another), and so is a client that
// stops sending halfway.
constexpr unsigned kConnectionTimeoutSeconds = 60;
// Each connection's memory for its request line, headers and parameters
// (touched only as far as a request uses it). A longer request gets the
// library's own 414 or 431; one with more parameters than their records fit
// in (about a thousand) gets no answer, and its connection is closed after
// the timeout.
constexpr std::size_t kConnectionMemory = 64 * 1024;
constexpr int kListenBacklog = 1024;
// Workers for passwords not seen before: bcrypt takes tens of milliseconds
// each, and a scraper's password is seen once.
constexpr std::size_t kPasswordWorkers = 2;

MHD_Result queue(MHD_Connection* connection, const HttpResponse& answer) {
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                              MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
    for (const auto& header : answer.headers) MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
    const MHD_Result queued = answer.status == MHD_HTTP_UNAUTHORIZED
                                  ? MHD_queue_basic_auth_fail_response(connection, "velkor", response)
                                  : MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result collectQuery(void* cls, MHD_ValueKind, const char* key, std::size_t keySize, const char* value,
                        std::size_t valueSize) {
    auto* request = static_cast<HttpRequest*>(cls);
    request->query.emplace_back(std::string(key ? key : "", key ? keySize : 0),
                                std::string(value ? value : "", value ? valueSize : 0));
    request->size += keySize + valueSize + 2;
    return MHD_YES;
}

// Whether the connection's client presented a certificate that the client
// CA verifies. The library asks for one when it has the CA; it does not
// insist, so the check is here.
bool clientVerified(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (!info || !info->tls_session) return false;
    const auto session = static_cast<gnutls_session_t>(info->tls_session);
    unsigned count = 0;
    if (!gnutls_certificate_get_peers(session, &count) || count == 0) return false;
    unsigned status = 0;
    return gnutls_certificate_verify_peers2(session, &status) == GNUTLS_E_SUCCESS && status == 0;
}

void logLibraryMessage(void*, const char* format, va_list arguments) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Its messages may quote what a client sent.
    std::fprintf(stderr, "velkor-cli: HTTP: %s\n", escapeForDisplay(text).c_str());
}

}  // namespace

// What one request's connection carries while it is served.
struct HttpServer::Exchange {
    bool handled = false;                // handed to handle(), which answered or suspended
    bool suspended = false;              // its answer came from the pool, and is counted until sent
    std::optional<HttpResponse> answer;  // set by the worker before it resumes the connection
};

struct HttpServerCallbacks {
    static MHD_Result access(void* self, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char*, std::size_t* uploadSize, void** context) {
        auto* server = static_cast<HttpServer*>(self);
        auto* exchange = static_cast<HttpServer::Exchange*>(*context);
        try {
            if (!exchange) {
                exchange = new HttpServer::Exchange;
                *context = exchange;
                // Refused at once, before any body is read: the connection then closes.
                if (const std::optional<HttpResponse> refusal = server->screen(connection, method)) return queue(connection, *refusal);
                return MHD_YES;
            }
            // A body is never read: requests with one were refused above.
            if (*uploadSize > 0) {
                *uploadSize = 0;
                return MHD_YES;
            }
            // Back from the pool with its answer.
            if (exchange->answer) {
                const MHD_Result queued = queue(connection, *exchange->answer);
                exchange->answer.reset();
                return queued;
            }
            if (exchange->handled) return MHD_YES;
            // The whole request is in: answered now (so the connection may be kept), or suspended.
            exchange->handled = true;
            return static_cast<MHD_Result>(server->handle(connection, url, method, *exchange));
        } catch (const std::exception&) {
            return queue(connection, textResponse(MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error: out of memory"));
        }
    }

    static void completed(void* self, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
        auto* exchange = static_cast<HttpServer::Exchange*>(*context);
        if (exchange && exchange->suspended) --static_cast<HttpServer*>(self)->m_unsent;
        delete exchange;
        *context = nullptr;
    }
};

std::vector<const std::string*> HttpRequest::values(const std::string& name) const {
    std::vector<const std::string*> found;
    for (const auto& parameter : query)
        if (parameter.first == name) found.push_back(&parameter.second);
    return found;
}

HttpResponse textResponse(int status, const std::string& line) {
    HttpResponse response;
    response.status = status;
    response.body = line + "\n";
    return response;
}

HttpServer::HttpServer(HttpServerSettings settings, Router router)
    : m_settings(std::move(settings)),
      m_router(std::move(router)),
      m_auth(m_settings.web ? m_settings.web->users : std::map<std::string, std::string>()),
      m_pool(m_settings.maxWork),
      m_authPool(kPasswordWorkers) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::refuse(MHD_Connection* connection, Refusal refusal, const HttpResponse& response) {
    if (m_settings.refused) m_settings.refused(refusal);
    return queue(connection, response);
}

std::optional<HttpResponse> HttpServer::screen(MHD_Connection* connection, const char* method) {
    const std::string name = method ? method : "";
    if (name != MHD_HTTP_METHOD_GET && name != MHD_HTTP_METHOD_HEAD) {
        if (m_settings.refused) m_settings.refused(Refusal::Method);
        HttpResponse response = textResponse(MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are served");
        response.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        return response;
    }
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if ((length && std::strcmp(length, "0") != 0) ||
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        if (m_settings.refused) m_settings.refused(Refusal::BadRequest);
        return textResponse(MHD_HTTP_BAD_REQUEST, "a request body is not accepted");
    }
    if (m_settings.web && m_settings.web->requireClientCertificate() && !clientVerified(connection)) {
        if (m_settings.refused) m_settings.refused(Refusal::Unauthorized);
        return textResponse(MHD_HTTP_FORBIDDEN, "a client certificate that client_ca_file verifies is required");
    }
    return std::nullopt;
}

int HttpServer::handle(MHD_Connection* connection, const char* url, const char* method, Exchange& exchange) {
    HttpRequest request;
    request.method = method ? method : "";
    request.path = url ? url : "";
    request.size = request.path.size();
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, collectQuery, &request);
    if (request.size > m_settings.maxRequestBytes)
        return refuse(connection, Refusal::BadRequest,
                      textResponse(MHD_HTTP_BAD_REQUEST, "request too large: its path and query exceed " +
                                                        std::to_string(m_settings.maxRequestBytes) + " bytes"));
    if (const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT))
        request.accept = accept;
    if (const char* timeout = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Prometheus-Scrape-Timeout-Seconds"))
        request.scrapeTimeout = std::string(timeout);

    std::function<bool()> authorised;
    if (m_auth.enabled()) {
        char* password = nullptr;
        char* user = MHD_basic_auth_get_username_password(connection, &password);
        const std::string userText = user ? user : "";
        std::string passwordText = password ? password : "";
        const bool given = user && password;
        if (user) MHD_free(user);
        if (password) {
            std::memset(password, 0, std::strlen(password));
            MHD_free(password);
        }
        if (!given)
            return refuse(connection, Refusal::Unauthorized, textResponse(MHD_HTTP_UNAUTHORIZED, "authentication required"));
        if (!m_auth.knownGood(userText, passwordText))
            authorised = [this, userText, passwordText] { return m_auth.check(userText, passwordText); };
    }

    Routed routed = m_router(request);
    if (!authorised) {
        if (routed.now) return answerNow(connection, *routed.now);
        suspend(connection, exchange);
        hand(m_pool, connection, exchange, std::move(routed.later));
        return MHD_YES;
    }
    // A password not seen before is hashed by workers of its own, so that a
    // stream of wrong ones takes no probe's place; the request then goes on.
    suspend(connection, exchange);
    hand(m_authPool, connection, exchange, [this, connection, &exchange, authorised, routed]() -> std::optional<HttpResponse> {
        if (!authorised()) {
            if (m_settings.refused) m_settings.refused(Refusal::Unauthorized);
            return textResponse(MHD_HTTP_UNAUTHORIZED, "authentication required");
        }
        if (routed.now) {
            counted(*routed.now);
            return routed.now;
        }
        hand(m_pool, connection, exchange, routed.later);
        return std::nullopt;
    });
    return MHD_YES;
}

void HttpServer::counted(const HttpResponse& response) {
    if (response.status == MHD_HTTP_BAD_REQUEST && m_settings.refused) m_settings.refused(Refusal::BadRequest);
}

int HttpServer::answerNow(MHD_Connection* connection, const HttpResponse& response) {
    counted(response);
    return queue(connection, response);
}

void HttpServer::suspend(MHD_Connection* connection, Exchange& exchange) {
    MHD_suspend_connection(connection);
    exchange.suspended = true;
    ++m_unsent;
}

void HttpServer::hand(WorkPool& pool, MHD_Connection* connection, Exchange& exchange,
                      std::function<std::optional<HttpResponse>()> work) {
    // The answer is handed back once the work's place in the pool is free:
    // a client that asks again at once finds room.
    auto answer = std::make_shared<std::optional<HttpResponse>>();
    const bool taken = pool.trySubmit(
        [answer, work = std::move(work)] {
            try {
                *answer = work();
            } catch (const std::exception& e) {
                *answer = textResponse(MHD_HTTP_INTERNAL_SERVER_ERROR, std::string("internal error: ") + e.what());
            }
        },
        [answer, connection, &exchange] {
            // Nothing: the work handed the connection on, which answers it.
            if (!*answer) return;
            exchange.answer = std::move(*answer);
            // The last touch of the exchange: from here the server's thread owns it again.
            MHD_resume_connection(connection);
        });
    if (taken) return;
    if (m_settings.refused) m_settings.refused(Refusal::Busy);
    exchange.answer = textResponse(MHD_HTTP_SERVICE_UNAVAILABLE, "busy: " + std::to_string(pool.maxWorkers()) +
                                                                " requests are being worked on; try again");
    MHD_resume_connection(connection);
}

void HttpServer::start() {
    const std::string where = (m_settings.address.find(':') != std::string::npos ? "[" + m_settings.address + "]"
                                                                                   : m_settings.address) +
                              ":" + std::to_string(m_settings.port);
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    int family = AF_INET;
    if (m_settings.address.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(m_settings.port));
        inet_pton(AF_INET6, m_settings.address.c_str(), &v6->sin6_addr);
        addressLength = sizeof(sockaddr_in6);
        family = AF_INET6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(m_settings.port));
        inet_pton(AF_INET, m_settings.address.c_str(), &v4->sin_addr);
        addressLength = sizeof(sockaddr_in);
    }
    m_listenFd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) throw std::runtime_error("cannot listen on " + where + ": " + os::systemErrorText(errno));
    const int on = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) setsockopt(m_listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0 ||
        listen(m_listenFd, kListenBacklog) != 0) {
        const int error = errno;
        close(m_listenFd);
        m_listenFd = -1;
        throw std::runtime_error("cannot listen on " + where + ": " + os::systemErrorText(error));
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    // What the process may open: the work's connections first, the rest for clients.
    constexpr long long kFilesPerWork = 6;
    constexpr long long kFilesForTheProcess = 64;
    constexpr long long kMaxConnections = 8192;
    const long long work = static_cast<long long>(m_settings.maxWork) * kFilesPerWork;
    const long long limit = os::raiseOpenFileLimit(kFilesForTheProcess + work + kMaxConnections);
    const long long connections =
        limit < 0 ? kMaxConnections : std::min(kMaxConnections, limit - kFilesForTheProcess - work);
    if (connections < 16) {
        close(m_listenFd);
        m_listenFd = -1;
        throw std::runtime_error("the process may open only " + std::to_string(limit) +
                                 " files at once (ulimit -n): too few for --max-probes " +
                                 std::to_string(m_settings.maxWork));
    }

    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (m_settings.logErrors) flags |= MHD_USE_ERROR_LOG;
    const WebConfig* web = m_settings.web;
    const bool tls = web && web->tls;
    if (tls) flags |= MHD_USE_TLS;
    m_priorities = tls ? web->tlsPriorities() : std::string();
    MHD_OptionItem options[] = {
        // First, so that the library's messages about the options come here too.
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&logLibraryMessage), nullptr},
        {MHD_OPTION_LISTEN_SOCKET, m_listenFd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(connections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpServerCallbacks::completed), this},
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
        {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, tls ? const_cast<char*>(web->certificatePem.c_str()) : nullptr},
        {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, tls ? const_cast<char*>(web->keyPem.c_str()) : nullptr},
        {tls ? MHD_OPTION_HTTPS_PRIORITIES : MHD_OPTION_END, 0, tls ? const_cast<char*>(m_priorities.c_str()) : nullptr},
        {tls && web->requireClientCertificate() ? MHD_OPTION_HTTPS_MEM_TRUST : MHD_OPTION_END, 0,
         tls ? const_cast<char*>(web->clientCaPem.c_str()) : nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    // Options after the first END are not read: move the TLS ones up.
    MHD_OptionItem packed[sizeof options / sizeof options[0]];
    std::size_t count = 0;
    for (const MHD_OptionItem& option : options)
        if (option.option != MHD_OPTION_END) packed[count++] = option;
    packed[count] = MHD_OptionItem{MHD_OPTION_END, 0, nullptr};
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpServerCallbacks::access, this, MHD_OPTION_ARRAY,
                                packed, MHD_OPTION_END);
    if (!m_daemon) {
        close(m_listenFd);
        m_listenFd = -1;
        throw std::runtime_error(std::string("cannot start the HTTP") + (tls ? "S" : "") + " server on " + where +
                                 (tls ? " (is the TLS library able to use cert_file, key_file and the versions?)" : ""));
    }
}

void HttpServer::stop() {
    if (!m_daemon) return;
    // No new connections (the socket is ours again); then every suspended
    // one gets its answer back before the library closes them all.
    const MHD_socket listening = MHD_quiesce_daemon(m_daemon);
    // The password checks first: what they pass on goes to the probes' pool.
    m_authPool.drain();
    m_pool.drain();
    // The answers handed back are sent before the connections close, for a while at most.
    constexpr auto kSendingTime = std::chrono::seconds(5);
    const auto deadline = std::chrono::steady_clock::now() + kSendingTime;
    while (m_unsent.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    if (listening != MHD_INVALID_SOCKET) close(listening);
    m_listenFd = -1;
}
