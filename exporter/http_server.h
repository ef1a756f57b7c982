#pragma once

// The exporter's HTTP endpoint on libmicrohttpd: one thread reads and writes
// every connection (slow or idle clients cost it nothing but a descriptor),
// and work that takes time (a probe, a password hash) runs on the work pool
// while its connection waits suspended. Only GET and HEAD are served.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "basic_auth.h"
#include "web_config.h"
#include "work_pool.h"

struct MHD_Daemon;
struct MHD_Connection;

struct HttpRequest {
    std::string method;  // GET or HEAD
    std::string path;
    /// The query's parameters, decoded; a value may hold any byte, NUL included.
    std::vector<std::pair<std::string, std::string>> query;
    std::size_t size = 0;  // of the path and the query
    std::string accept;
    std::optional<std::string> scrapeTimeout;  // X-Prometheus-Scrape-Timeout-Seconds

    /// The parameter's values, in order.
    std::vector<const std::string*> values(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/// A response in one line of text ("400", "unknown module 'x'").
HttpResponse textResponse(int status, const std::string& line);

/// What a request leads to: a response at once, or work for the pool that makes one.
struct Routed {
    std::optional<HttpResponse> now;
    std::function<HttpResponse()> later;
};

/// Turns a request into a response; called on the server's thread, so it
/// must not block, and before the user is known to be let in, so it changes
/// nothing (the server counts the 400s it delivers).
using Router = std::function<Routed(const HttpRequest&)>;

/// Why the server answered without asking the router.
enum class Refusal { Busy, Method, BadRequest, Unauthorized };

struct HttpServerSettings {
    std::string address = "127.0.0.1";
    int port = 0;
    std::size_t maxWork = 100;  // requests being worked on at once; more get 503
    std::size_t maxRequestBytes = 8192;  // of the path and query; more get 400
    const WebConfig* web = nullptr;  // TLS and users; null for plain HTTP without users
    bool logErrors = false;          // the HTTP library's own messages, on standard error
    std::function<void(Refusal)> refused;  // told of each request refused
};

class HttpServer {
public:
    HttpServer(HttpServerSettings settings, Router router);
    /// Stops, as stop() does.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Listens and serves; a std::runtime_error with one line otherwise
    /// ("cannot listen on 127.0.0.1:9219: Address already in use").
    void start();
    /// The port listened on (the system's pick when 0 was asked for).
    int port() const { return m_port; }
    /// Stops taking connections, waits for the work taken to end (and its
    /// answers to be handed over), then closes every connection.
    void stop();

private:
    friend struct HttpServerCallbacks;
    struct Exchange;

    /// A refusal decided from the request line and headers alone, before any body.
    std::optional<HttpResponse> screen(MHD_Connection* connection, const char* method);
    int handle(MHD_Connection* connection, const char* url, const char* method, Exchange& exchange);
    /// Tells the refusal counter of a router's 400 as it is delivered.
    void counted(const HttpResponse& response);
    /// Queues a router's answer now.
    int answerNow(MHD_Connection* connection, const HttpResponse& response);
    /// Suspends the connection until its answer comes from a pool.
    void suspend(MHD_Connection* connection, Exchange& exchange);
    /// Runs `work` for the suspended connection on `pool` and resumes it with
    /// the answer (503 when the pool is full); work that answers nothing has
    /// handed the connection on.
    void hand(WorkPool& pool, MHD_Connection* connection, Exchange& exchange,
              std::function<std::optional<HttpResponse>()> work);
    int refuse(MHD_Connection* connection, Refusal refusal, const HttpResponse& response);

    HttpServerSettings m_settings;
    Router m_router;
    BasicAuth m_auth;
    WorkPool m_pool;      // probes
    WorkPool m_authPool;  // passwords not seen before
    std::atomic<int> m_unsent{0};  // answers from the pools not sent yet
    MHD_Daemon* m_daemon = nullptr;
    int m_listenFd = -1;
    int m_port = 0;
    std::string m_priorities;  // kept for the daemon, which reads it at start
};
