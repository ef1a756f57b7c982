#pragma once

// A TCP proxy on 127.0.0.1 that delays every byte by a fixed time each way,
// standing in for a network with a known round trip (netem is not available
// here). The kernel completes the TCP handshake at once, so the proxy holds a
// new connection's first bytes to the server for one extra round trip: the
// client pays for its connect as it would on a real network.

#include <atomic>
#include <chrono>
#include <thread>

class DelayProxy {
public:
    /// Listens on 127.0.0.1 (an ephemeral port) and forwards to 127.0.0.1:backendPort.
    DelayProxy(int backendPort, std::chrono::milliseconds oneWay);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    int port() const { return m_port; }

private:
    void run();

    int m_backendPort;
    std::chrono::milliseconds m_oneWay;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};
