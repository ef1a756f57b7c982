#include "concurrent_servers.h"

#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "test_peers.h"

namespace testpeers {

ConcurrentListener::ConcurrentListener(std::function<void(int fd)> serve) : m_serve(std::move(serve)) {
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listenFd, 512) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
        while (!m_stopping.load()) {
            pollfd entry{m_listenFd, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) continue;
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int noDelay = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            ++m_open;
            std::thread([this, fd] {
                m_serve(fd);
                close(fd);
                --m_open;
            }).detach();
        }
    });
}

ConcurrentListener::~ConcurrentListener() {
    m_stopping = true;
    m_thread.join();
    close(m_listenFd);
    while (m_open.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ConcurrentTlsServer::ConcurrentTlsServer(const std::string& chainFile, const std::string& keyFile, bool tls12Only)
    : m_ctx(SSL_CTX_new(TLS_server_method())) {
    if (!m_ctx || SSL_CTX_use_certificate_chain_file(m_ctx.get(), chainFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the server's chain and key");
    if (tls12Only) SSL_CTX_set_max_proto_version(m_ctx.get(), TLS1_2_VERSION);
    // No session tickets: each check is a first visit.
    SSL_CTX_set_num_tickets(m_ctx.get(), 0);
    SSL_CTX* ctx = m_ctx.get();
    m_listener = std::make_unique<ConcurrentListener>([ctx](int fd) {
        const SslPtr ssl(SSL_new(ctx));
        if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
        char buffer[256];
        while (SSL_read(ssl.get(), buffer, sizeof buffer) > 0) {
        }
    });
}

FixedHttpServer::FixedHttpServer(std::string contentType, std::shared_ptr<const std::string> body) {
    m_listener = std::make_unique<ConcurrentListener>([contentType, body, requests = m_requests](int fd) {
        const std::atomic<bool> never{false};
        readHttpRequest(fd, never);
        ++*requests;
        sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                                   std::to_string(body->size()) + "\r\n\r\n" + *body);
    });
}

}  // namespace testpeers
