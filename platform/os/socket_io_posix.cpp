#include "os/socket_io.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <vector>

#include <pthread.h>

namespace os {

bool startSockets() { return true; }

int pollSocket(int fd, short events, int timeoutMs, short* revents) {
    pollfd entry{fd, events, 0};
    const int rc = poll(&entry, 1, timeoutMs);
    if (rc > 0) {
        if (revents) *revents = entry.revents;
        return 1;
    }
    // A signal ends the wait early; the caller looks at its clock and waits again.
    if (rc < 0 && errno == EINTR) return 0;
    return rc < 0 ? -1 : 0;
}

int pollSockets(const int* fds, std::size_t count, short events, int timeoutMs, short* revents) {
    std::vector<pollfd> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) entries.push_back({fds[i], events, 0});
    const int rc = poll(entries.data(), static_cast<nfds_t>(count), timeoutMs);
    for (std::size_t i = 0; i < count; ++i) revents[i] = rc > 0 ? entries[i].revents : 0;
    if (rc < 0 && errno == EINTR) return 0;
    return rc;
}

int pendingSocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

long sendSome(int fd, const char* data, std::size_t size, bool noWait) {
    return static_cast<long>(send(fd, data, size, MSG_NOSIGNAL | (noWait ? MSG_DONTWAIT : 0)));
}

long receiveSome(int fd, char* buffer, std::size_t size, bool noWait) {
    return static_cast<long>(recv(fd, buffer, size, noWait ? MSG_DONTWAIT : 0));
}

long peekSome(int fd, char* buffer, std::size_t size) {
    return static_cast<long>(recv(fd, buffer, size, MSG_PEEK));
}

bool isRetryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int lastSocketError() { return errno; }

void setLastSocketError(int error) { errno = error; }

int socketErrorFromLibrary(int reason) { return reason; }

namespace {

sigset_t sigpipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// Set once the whole process ignores SIGPIPE.
std::atomic<bool>& brokenPipeIgnored() {
    static std::atomic<bool> ignored{false};
    return ignored;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
    // A process that ignores the signal needs no guard, and saves a check the system calls.
    if (brokenPipeIgnored().load(std::memory_order_relaxed)) return;
    const sigset_t set = sigpipeOnly();
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return;
    m_active = sigismember(&previous, SIGPIPE) == 0;
    m_wasPending = m_active && sigpipePending();
}

SigpipeGuard::~SigpipeGuard() {
    if (!m_active) return;
    const sigset_t set = sigpipeOnly();
    if (!m_wasPending && sigpipePending()) {
        const timespec noWait{0, 0};
        sigtimedwait(&set, nullptr, &noWait);
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void ignoreBrokenPipe() {
    if (std::signal(SIGPIPE, SIG_IGN) != SIG_ERR) brokenPipeIgnored().store(true, std::memory_order_relaxed);
}

}  // namespace os
