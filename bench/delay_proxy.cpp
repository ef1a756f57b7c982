/*
 * A background thread relays each connection accepted on the loopback listener to the backend
 * port, holding every chunk it reads until the one-way delay has passed. Each connection is a Link
 * of two Directions. The loop repeats three steps: write the chunks that are due, drop links whose
 * two directions are both shut, then poll the listener and every open read end. The poll timeout
 * runs until the next chunk is due, and never longer than 50 ms. The destructor sets the stop flag
 * and joins, so the thread notices it within one poll timeout.
 */
#include "delay_proxy.h"

#include <algorithm>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_peers.h"

namespace {

using Clock = std::chrono::steady_clock;
using testpeers::loopback;

// Small writes leave at once, so the added delay is the only wait a chunk sees.
void noDelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Bytes read from one side, to be written to the other once due.
struct Pending {
    Clock::time_point due;
    std::string bytes;
};

// One way of a link: bytes read from `from` are queued, then written to `to`. The `to` of one
// direction is the `from` of the other, so each link owns exactly two sockets.
struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Pending> queue;
    bool ended = false;  // `from` reached its end; `to` is shut down once the queue is empty
    bool shut = false;
    Clock::time_point earliest{};  // nothing arrives before this
};

struct Link {
    Direction up;    // client to server
    Direction down;  // server to client
};

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back into m_port.
// The thread starts last, so run() sees every member set.
DelayProxy::DelayProxy(int backendPort, std::chrono::milliseconds oneWay)
    : m_backendPort(backendPort), m_oneWay(oneWay) {
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(0);
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listenFd, 512) != 0)
        throw std::runtime_error("delay proxy cannot listen");
    socklen_t length = sizeof address;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

// The thread must be joined before the listening socket is closed, because run() polls it until it
// stops.
DelayProxy::~DelayProxy() {
    m_stopping = true;
    m_thread.join();
    close(m_listenFd);
}

void DelayProxy::run() {
    std::list<Link> links;
    // Each recv fills at most these 64 KiB and becomes one queued chunk.
    char buffer[64 * 1024];
    while (!m_stopping.load()) {
        const auto now = Clock::now();
        // Write what is due, and find when the next thing will be.
        auto wake = now + std::chrono::milliseconds(50);
        for (Link& link : links) {
            for (Direction* d : {&link.up, &link.down}) {
                while (!d->queue.empty() && d->queue.front().due <= now) {
                    const std::string& bytes = d->queue.front().bytes;
                    std::size_t sent = 0;
                    while (sent < bytes.size()) {
                        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. On an
                        // error the rest of the chunk is not sent, and the chunk is popped all the
                        // same.
                        const ssize_t n = send(d->to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                    d->queue.pop_front();
                }
                if (!d->queue.empty()) wake = std::min(wake, d->queue.front().due);
                // The end of input is passed on as a half-close, but only after every queued byte
                // has been written.
                if (d->ended && d->queue.empty() && !d->shut) {
                    shutdown(d->to, SHUT_WR);
                    d->shut = true;
                }
            }
        }
        // Once both halves are shut, both of the link's sockets are closed: up.from is the client
        // and down.from is the server.
        links.remove_if([](const Link& link) {
            if (!(link.up.shut && link.down.shut)) return false;
            close(link.up.from);
            close(link.down.from);
            return true;
        });

        // fds[0] is the listener, and fds[i + 1] belongs to readers[i]; the read loop below relies
        // on that pairing.
        std::vector<pollfd> fds{{m_listenFd, POLLIN, 0}};
        std::vector<Direction*> readers;
        for (Link& link : links) {
            for (Direction* d : {&link.up, &link.down}) {
                if (d->ended) continue;
                fds.push_back({d->from, POLLIN, 0});
                readers.push_back(d);
            }
        }
        // Rounding up means poll never returns before the due time, and a time already past
        // becomes 0. For example, 12.3 ms left gives 13 ms.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        // On a timeout or error the loop starts over, which writes whatever has come due.
        if (poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait.count()))) <= 0) continue;

        if (fds[0].revents & POLLIN) {
            // The backend connect blocks this thread. If it fails, the accepted client is closed,
            // so the client sees its connection end.
            const int client = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in backend = loopback(m_backendPort);
            if (client >= 0 && server >= 0 &&
                connect(server, reinterpret_cast<sockaddr*>(&backend), sizeof backend) == 0) {
                noDelay(client);
                noDelay(server);
                Link link;
                link.up.from = client;
                link.up.to = server;
                link.down.from = server;
                link.down.to = client;
                // SYN out and SYN-ACK back: one round trip before the first
                // byte can leave, then its own way to the server.
                link.up.earliest = Clock::now() + 3 * m_oneWay;
                links.push_back(std::move(link));
            } else {
                if (client >= 0) close(client);
                if (server >= 0) close(server);
            }
        }
        // One timestamp for the whole round, so every chunk read now gets the same arrival time.
        const auto arrived = Clock::now();
        for (std::size_t i = 0; i < readers.size(); ++i) {
            if (!fds[i + 1].revents) continue;
            Direction* d = readers[i];
            const ssize_t n = recv(d->from, buffer, sizeof buffer, 0);
            // A zero or negative recv ends this direction only: it is no longer polled, and the
            // other direction keeps flowing.
            if (n <= 0) {
                d->ended = true;
                continue;
            }
            // Example with oneWay = 20 ms and a connection accepted at t = 0: earliest is 60. The
            // first bytes are read at t = 5 and are due at max(25, 60) = 60. Bytes read at t = 70
            // are due at 90.
            auto due = std::max(arrived + m_oneWay, d->earliest);
            // Bytes never overtake those read before them.
            if (!d->queue.empty()) due = std::max(due, d->queue.back().due);
            d->queue.push_back({due, std::string(buffer, static_cast<std::size_t>(n))});
        }
    }
    for (Link& link : links) {
        close(link.up.from);
        close(link.down.from);
    }
}
