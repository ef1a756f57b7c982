#include "network_wait.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include "openssl_handles.h"

namespace netwait {

namespace {

// Every wait wakes up this often to look at the cancel flag, so a cancel is
// honoured within about one slice.
constexpr std::chrono::milliseconds kSlice{50};

std::chrono::milliseconds nextSlice(const WaitLimit& limit, Clock::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit.deadline - now);
    return std::min(left, kSlice);
}

// The state of one name lookup, shared with the thread that runs it: the
// system resolver cannot be interrupted, so a lookup that outlives its wait
// finishes on its own and frees what it found.
struct LookupState {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    BioAddrInfoPtr addresses;
    std::string errorText;
};

int resolveWithin(const std::optional<std::string>& host, const std::optional<std::string>& service,
                  const WaitLimit& limit, BioAddrInfoPtr& addresses) {
    if (limit.isCancelled()) return ECANCELED;
    auto state = std::make_shared<LookupState>();
    std::thread([state, host, service] {
        BIO_ADDRINFO* found = nullptr;
        const int ok = BIO_lookup_ex(host ? host->c_str() : nullptr, service ? service->c_str() : nullptr,
                                     BIO_LOOKUP_CLIENT, AF_UNSPEC, SOCK_STREAM, 0, &found);
        char text[256] = "";
        if (!ok) ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        ERR_clear_error();  // this thread's queue; the waiting thread reports the failure
        std::lock_guard<std::mutex> lock(state->mutex);
        state->addresses.reset(found);
        state->errorText = text;
        state->done = true;
        state->finished.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->done) {
        if (limit.isCancelled()) return ECANCELED;
        const auto now = Clock::now();
        if (now >= limit.deadline) return ETIMEDOUT;
        state->finished.wait_for(lock, nextSlice(limit, now));
    }
    if (!state->addresses) {
        ERR_raise_data(ERR_LIB_BIO, BIO_R_LOOKUP_RETURNED_NOTHING, "looking up %s: %s",
                       host ? host->c_str() : "(no host)", state->errorText.c_str());
        return EHOSTUNREACH;
    }
    addresses = std::move(state->addresses);
    return 0;
}

// The errno carried by the newest system error on the queue, or fallback.
int lastSystemError(int fallback) {
    const unsigned long code = ERR_peek_last_error();
    if (code != 0 && ERR_SYSTEM_ERROR(code)) return ERR_GET_REASON(code);
    return fallback;
}

// The errno of a pending connect that failed; 0 when it succeeded or is still pending.
int pendingConnectError(int fd, short revents) {
    if (!(revents & (POLLERR | POLLHUP))) return 0;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error != 0 ? error : ECONNREFUSED;
}

int connectOne(BIO* bio, const BIO_ADDR* address, const WaitLimit& limit) {
    if (limit.isCancelled()) return ECANCELED;
    BIO_reset(bio);  // closes the socket of an earlier attempt
    if (BIO_set_conn_address(bio, address) <= 0) return ENOMEM;
    BIO_set_nbio(bio, 1);
    for (;;) {
        errno = 0;
        if (BIO_do_connect(bio) > 0) return 0;
        // The library keeps errno from the failed socket() or connect(), but
        // the last error it queues is its own, not the system's.
        const int immediate = errno;
        if (!BIO_should_retry(bio)) return immediate != 0 ? immediate : lastSystemError(ECONNREFUSED);
        // Only call back into the BIO once the socket is writable: its own
        // wait for a pending connect does not sleep.
        const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
        short revents = 0;
        const int waited = waitForSocket(fd, true, limit, &revents);
        if (waited != 0) return waited;
        // Read the failure here: the library reports it only as a queued error.
        if (const int failed = pendingConnectError(fd, revents)) {
            ERR_raise_data(ERR_LIB_SYS, failed, "connecting");
            return failed;
        }
    }
}

void raiseWaitFailure(int error, const char* what) {
    if (error == ETIMEDOUT || error == ECANCELED) ERR_raise_data(ERR_LIB_SYS, error, "%s", what);
}

}  // namespace

int waitForSocket(int fd, bool forWrite, const WaitLimit& limit, short* revents) {
    if (fd < 0) return EBADF;
    pollfd entry{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        if (limit.isCancelled()) return ECANCELED;
        const auto now = Clock::now();
        if (now >= limit.deadline) return ETIMEDOUT;
        entry.revents = 0;
        const int rc = poll(&entry, 1, static_cast<int>(nextSlice(limit, now).count()));
        // An error or hang-up also ends the wait: the next socket call reports it.
        if (rc > 0) {
            if (revents) *revents = entry.revents;
            return 0;
        }
        if (rc < 0 && errno != EINTR) return errno;
    }
}

int connectWithin(BIO* connectBio, const WaitLimit& limit) {
    try {
        // Copies: the BIO replaces its host text with each address tried.
        const char* hostText = BIO_get_conn_hostname(connectBio);
        const char* serviceText = BIO_get_conn_port(connectBio);
        const std::optional<std::string> host =
            hostText ? std::optional<std::string>(hostText) : std::nullopt;
        const std::optional<std::string> service =
            serviceText ? std::optional<std::string>(serviceText) : std::nullopt;

        BioAddrInfoPtr addresses;
        int error = resolveWithin(host, service, limit, addresses);
        if (error != 0) {
            raiseWaitFailure(error, "resolving the host name");
            return error;
        }
        for (const BIO_ADDRINFO* address = addresses.get(); address; address = BIO_ADDRINFO_next(address)) {
            ERR_set_mark();
            error = connectOne(connectBio, BIO_ADDRINFO_address(address), limit);
            const bool giveUp = error == 0 || error == ETIMEDOUT || error == ECANCELED ||
                                BIO_ADDRINFO_next(address) == nullptr;
            if (!giveUp) {
                ERR_pop_to_mark();  // the next address may still work
                continue;
            }
            ERR_clear_last_mark();
            if (error != 0) {
                raiseWaitFailure(error, "connecting");
                return error;
            }
            BIO_socket_nbio(static_cast<int>(BIO_get_fd(connectBio, nullptr)), 0);
            BIO_clear_retry_flags(connectBio);
            return 0;
        }
        return EHOSTUNREACH;
    } catch (const std::exception&) {
        // No thread or no memory for the lookup.
        ERR_raise(ERR_LIB_SYS, ENOMEM);
        return ENOMEM;
    }
}

Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    const auto now = Clock::now();
    if (timeout <= std::chrono::milliseconds::zero()) return now;
    if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + timeout;
}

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

}  // namespace

SigpipeGuard::SigpipeGuard() {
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

}  // namespace netwait
