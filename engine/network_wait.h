#pragma once

// Bounded, cancellable waits for the engine's sockets. The TLS library's own
// connect BIO would block without limit in name resolution, connect() and
// recv(); these helpers put a deadline and a cancel flag on every wait.

#include <atomic>
#include <chrono>

#include <openssl/bio.h>

namespace netwait {

using Clock = std::chrono::steady_clock;

/// A deadline and a flag that ends every wait early when set.
struct WaitLimit {
    Clock::time_point deadline;
    const std::atomic<bool>* cancelled = nullptr;

    bool isCancelled() const { return cancelled && cancelled->load(); }
};

/// The point in time `timeout` from now (now itself for a non-positive timeout).
Clock::time_point deadlineAfter(std::chrono::milliseconds timeout);

/// Waits until fd is readable (or writable). Returns 0 when ready (the poll
/// events then in *revents when given), ETIMEDOUT at the deadline, ECANCELED
/// when cancelled, or the errno of a failed poll.
int waitForSocket(int fd, bool forWrite, const WaitLimit& limit, short* revents = nullptr);

/// Resolves the connect BIO's host and service and connects to the first
/// address that accepts, all within the limit. Returns 0 when connected, the
/// socket then being in blocking mode; otherwise an errno value, with the
/// failure also on the thread's error queue as a system error.
int connectWithin(BIO* connectBio, const WaitLimit& limit);

/// Keeps SIGPIPE from ending the process while the calling thread writes to a
/// socket whose peer has gone: blocks it for this thread for the guard's
/// lifetime and discards one raised meanwhile. Nested guards do nothing.
class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    bool m_active = false;
    bool m_wasPending = false;
};

}  // namespace netwait
