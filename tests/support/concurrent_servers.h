#pragma once

// Servers on 127.0.0.1 that serve many clients at once, for runs of many
// concurrent checks: `openssl s_server` and `openssl ocsp` take one connection
// at a time, so they would measure (or time out on) their own queue.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "velkor/openssl_handles.h"

namespace testpeers {

/// Accepts on 127.0.0.1 (an ephemeral port) and serves each connection on a
/// thread of its own; waits for them all when destroyed.
class ConcurrentListener {
public:
    explicit ConcurrentListener(std::function<void(int fd)> serve);
    ~ConcurrentListener();
    ConcurrentListener(const ConcurrentListener&) = delete;
    ConcurrentListener& operator=(const ConcurrentListener&) = delete;
    int port() const { return m_port; }

private:
    std::function<void(int)> m_serve;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_open{0};
    std::thread m_thread;
};

/// A TLS server: handshake, then wait for the client to close.
class ConcurrentTlsServer {
public:
    /// `chainFile`: leaf first, then what is sent along; `keyFile`: the leaf's key.
    ConcurrentTlsServer(const std::string& chainFile, const std::string& keyFile, bool tls12Only = false);
    int port() const { return m_listener->port(); }

private:
    SslCtxPtr m_ctx;
    std::unique_ptr<ConcurrentListener> m_listener;
};

/// Answers every HTTP request (an OCSP POST, a caIssuers GET) with the same
/// body. The body may be filled in after the server listens, before the first
/// request: URLs in certificates name servers that must exist first.
class FixedHttpServer {
public:
    FixedHttpServer(std::string contentType, std::shared_ptr<const std::string> body);
    int port() const { return m_listener->port(); }
    /// The requests answered so far.
    int requests() const { return m_requests->load(); }

private:
    std::shared_ptr<std::atomic<int>> m_requests = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<ConcurrentListener> m_listener;
};

}  // namespace testpeers
