#include "net/network_wait.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <openssl/err.h>

#include "os/error_text.h"
#include "velkor/openssl_handles.h"

namespace netwait {

namespace {

// Every wait wakes up this often to look at the cancel flag, so a cancel is
// honoured within about one slice.
constexpr std::chrono::milliseconds kSlice{50};

std::chrono::milliseconds nextSlice(const WaitLimit& limit, Clock::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit.deadline - now);
    return std::min(left, kSlice);
}

std::chrono::milliseconds elapsedSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

bool toBioAddr(const ResolvedAddress& resolved, BIO_ADDR* out) {
    const auto* any = reinterpret_cast<const sockaddr*>(&resolved.storage);
    if (any->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&resolved.storage);
        return BIO_ADDR_rawmake(out, AF_INET, &v4->sin_addr, sizeof v4->sin_addr, v4->sin_port) == 1;
    }
    if (any->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&resolved.storage);
        if (BIO_ADDR_rawmake(out, AF_INET6, &v6->sin6_addr, sizeof v6->sin6_addr, v6->sin6_port) != 1) return false;
        // rawmake has no place for the zone of a link-local address.
        reinterpret_cast<sockaddr_in6*>(out)->sin6_scope_id = v6->sin6_scope_id;
        return true;
    }
    return false;
}

// Fills in the numeric address and port of the report.
void describe(const ResolvedAddress& resolved, ConnectReport& report) {
    report.address = numericAddress(resolved);
    report.port = addressPort(resolved);
}

Resolver& currentResolver() {
    static Resolver resolver;
    return resolver;
}

// The system's resolver, as the TLS library would ask it. It cannot be
// interrupted: a lookup its check gave up on ends at the resolver's own
// timeout (resolv.conf's timeout and attempts), holding its slot till then.
int systemResolve(const std::string& host, const std::string& service, std::vector<ResolvedAddress>& found,
                  int flags = 0) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    if (!os::startSockets()) return EAI_FAIL;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return rc;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ResolvedAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = static_cast<socklen_t>(entry->ai_addrlen);
        found.push_back(address);
    }
    freeaddrinfo(list);
    return found.empty() ? EAI_NONAME : 0;
}

// The lookups alive at once, those whose check has given up included. The
// resolver cannot be interrupted, so without a cap every check of a host
// whose DNS server never answers would leave one more thread behind.
class LookupSlots {
public:
    /// Takes a slot, waiting for one within the limit; 0, ETIMEDOUT or ECANCELED.
    int acquire(const WaitLimit& limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_alive >= m_capacity) {
            if (limit.isCancelled()) return ECANCELED;
            const auto now = Clock::now();
            if (now >= limit.deadline) return ETIMEDOUT;
            m_freed.wait_for(lock, nextSlice(limit, now));
        }
        ++m_alive;
        return 0;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_alive;
        m_freed.notify_all();
    }
    int alive() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_alive;
    }
    void setCapacity(int capacity) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_capacity = std::max(1, capacity);
        m_freed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    int m_alive = 0;
    int m_capacity = kDefaultMaxLookups;
};

// Never destroyed: a lookup thread may still give its slot back while the
// program is ending.
LookupSlots& lookupSlots() {
    static LookupSlots* slots = new LookupSlots;
    return *slots;
}

// The threads that run lookups, each kept a few seconds after its lookup: a
// batch of checks would otherwise start and end a thread for every name.
class LookupThreads {
public:
    /// Runs `task` on a waiting thread, or on a new one (which may throw).
    void run(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_waiting > 0) {
                m_tasks.push_back(std::move(task));
                --m_waiting;
                m_queued.notify_one();
                return;
            }
        }
        std::thread([this, first = std::move(task)]() mutable { serve(std::move(first)); }).detach();
    }

private:
    static constexpr auto kKeptFor = std::chrono::seconds(5);

    void serve(std::function<void()> task) {
        for (;;) {
            task();
            task = nullptr;
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_waiting;
            if (!m_queued.wait_for(lock, kKeptFor, [this] { return !m_tasks.empty(); })) {
                --m_waiting;
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<std::function<void()>> m_tasks;
    int m_waiting = 0;  // threads waiting for a task that none has been handed yet
};

// Never destroyed, as the threads it keeps may outlive main.
LookupThreads& lookupThreads() {
    static LookupThreads* threads = new LookupThreads;
    return *threads;
}

// The state of one name lookup, shared with the thread that runs it: a lookup
// that outlives its wait finishes on its own and frees what it found.
struct LookupState {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int result = 0;
    int systemError = 0;
    std::vector<ResolvedAddress> addresses;
};

// The errno carried by the newest system error on the queue, or fallback.
int lastSystemError(int fallback) {
    const unsigned long code = ERR_peek_last_error();
    if (code != 0 && ERR_SYSTEM_ERROR(code)) return os::socketErrorFromLibrary(ERR_GET_REASON(code));
    return fallback;
}

// The errno of a pending connect that failed; 0 when it succeeded or is still pending.
int pendingConnectError(int fd, short revents) {
    if (!(revents & (POLLERR | POLLHUP))) return 0;
    const int error = os::pendingSocketError(fd);
    return error != 0 ? error : ECONNREFUSED;
}

int connectOne(BIO* bio, const ResolvedAddress& resolved, const WaitLimit& limit) {
    if (limit.isCancelled()) return ECANCELED;
    BIO_reset(bio);  // closes the socket of an earlier attempt
    const BioAddrPtr address(BIO_ADDR_new());
    if (!address || !toBioAddr(resolved, address.get())) return ENOMEM;
    if (BIO_set_conn_address(bio, address.get()) <= 0) return ENOMEM;
    BIO_set_nbio(bio, 1);
    for (;;) {
        os::setLastSocketError(0);
        if (BIO_do_connect(bio) > 0) return 0;
        // The library keeps errno from the failed socket() or connect(), but
        // the last error it queues is its own, not the system's.
        const int immediate = os::lastSocketError();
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

int resolveWithin(const std::string& host, const std::string& service, const WaitLimit& limit,
                  std::vector<ResolvedAddress>& addresses, int* lookupError) {
    if (limit.isCancelled()) return ECANCELED;
    // An address and port written out in digits are converted without asking
    // anyone: no wait, so no thread of its own.
    if (!host.empty() && systemResolve(host, service, addresses, AI_NUMERICHOST | AI_NUMERICSERV) == 0) return 0;
    addresses.clear();
    if (const int waited = lookupSlots().acquire(limit)) return waited;
    auto state = std::make_shared<LookupState>();
    const Resolver resolver = currentResolver();
    try {
        lookupThreads().run([state, host, service, resolver] {
            std::vector<ResolvedAddress> found;
            int rc = EAI_MEMORY;
            int systemError = ENOMEM;
            try {
                rc = resolver ? resolver(host, service, found) : systemResolve(host, service, found);
                systemError = os::lastSocketError();
            } catch (...) {
                // Out of memory on a thread of its own: the lookup fails, the program goes on.
                found.clear();
            }
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->result = rc;
                state->systemError = systemError;
                state->addresses = std::move(found);
                state->done = true;
                state->finished.notify_all();
            }
            lookupSlots().release();
        });
    } catch (...) {
        lookupSlots().release();
        throw;
    }

    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->done) {
        if (limit.isCancelled()) return ECANCELED;
        const auto now = Clock::now();
        if (now >= limit.deadline) return ETIMEDOUT;
        state->finished.wait_for(lock, nextSlice(limit, now));
    }
    if (state->result != 0 || state->addresses.empty()) {
        const int code = state->result != 0 ? state->result : EAI_NONAME;
        *lookupError = code;
        ERR_raise_data(ERR_LIB_BIO, BIO_R_LOOKUP_RETURNED_NOTHING, "looking up %s: %s",
                       host.empty() ? "(no host)" : host.c_str(), lookupErrorText(code, state->systemError).c_str());
        return EHOSTUNREACH;
    }
    addresses = std::move(state->addresses);
    return 0;
}

std::string numericAddress(const ResolvedAddress& resolved) {
    char text[INET6_ADDRSTRLEN] = "";
    const auto* any = reinterpret_cast<const sockaddr*>(&resolved.storage);
    if (any->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&resolved.storage)->sin_addr, text, sizeof text);
    else if (any->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&resolved.storage)->sin6_addr, text, sizeof text);
    return text;
}

int addressPort(const ResolvedAddress& resolved) {
    const auto* any = reinterpret_cast<const sockaddr*>(&resolved.storage);
    if (any->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&resolved.storage)->sin_port);
    if (any->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&resolved.storage)->sin6_port);
    return 0;
}

bool parseNumericAddress(const std::string& text, int port, ResolvedAddress& address) {
    if (port < 0 || port > 65535) return false;
    std::string inside = text;
    if (inside.size() > 2 && inside.front() == '[' && inside.back() == ']') inside = inside.substr(1, inside.size() - 2);
    if (inside.empty() || inside.find('\0') != std::string::npos) return false;
    // Only the standard forms: the resolver would also take "10.1" for 10.0.0.1.
    unsigned char bytes[sizeof(in6_addr)];
    const std::string withoutZone = inside.substr(0, inside.find('%'));
    const bool v6 = inet_pton(AF_INET6, withoutZone.c_str(), bytes) == 1;
    if (!v6 && (withoutZone != inside || inet_pton(AF_INET, inside.c_str(), bytes) != 1)) return false;
    std::vector<ResolvedAddress> found;
    if (systemResolve(inside, std::to_string(port), found, AI_NUMERICHOST | AI_NUMERICSERV) != 0 || found.empty())
        return false;
    address = found.front();
    return true;
}

int waitForSocket(int fd, bool forWrite, const WaitLimit& limit, short* revents) {
    if (fd < 0) return EBADF;
    const short events = forWrite ? POLLOUT : POLLIN;
    for (;;) {
        if (limit.isCancelled()) return ECANCELED;
        const auto now = Clock::now();
        if (now >= limit.deadline) return ETIMEDOUT;
        short seen = 0;
        const int rc = os::pollSocket(fd, events, static_cast<int>(nextSlice(limit, now).count()), &seen);
        // An error or hang-up also ends the wait: the next socket call reports it.
        if (rc > 0) {
            if (revents) *revents = seen;
            return 0;
        }
        if (rc < 0) return os::lastSocketError();
    }
}

int connectWithin(BIO* connectBio, const WaitLimit& limit, ConnectReport* report) {
    ConnectReport ignored;
    ConnectReport& out = report ? *report : ignored;
    out = ConnectReport{};
    try {
        // Copies: the BIO replaces its host text with each address tried.
        const char* hostText = BIO_get_conn_hostname(connectBio);
        const char* serviceText = BIO_get_conn_port(connectBio);
        const std::string host = hostText ? hostText : "";
        const std::string service = serviceText ? serviceText : "";

        const auto lookupStart = Clock::now();
        std::vector<ResolvedAddress> addresses;
        int error = resolveWithin(host, service, limit, addresses, &out.lookupError);
        out.lookupTime = elapsedSince(lookupStart);
        if (error != 0) {
            raiseWaitFailure(error, "resolving the host name");
            return error;
        }
        out.stage = ConnectReport::Stage::Connect;
        const auto connectStart = Clock::now();
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            ERR_set_mark();
            error = connectOne(connectBio, addresses[i], limit);
            describe(addresses[i], out);
            const bool giveUp = error == 0 || error == ETIMEDOUT || error == ECANCELED || i + 1 == addresses.size();
            if (!giveUp) {
                ERR_pop_to_mark();  // the next address may still work
                continue;
            }
            ERR_clear_last_mark();
            out.connectTime = elapsedSince(connectStart);
            if (error != 0) {
                raiseWaitFailure(error, "connecting");
                return error;
            }
            out.stage = ConnectReport::Stage::Connected;
            BIO_socket_nbio(static_cast<int>(BIO_get_fd(connectBio, nullptr)), 0);
            BIO_clear_retry_flags(connectBio);
            // What the connect attempts left behind is no failure of the handshake's.
            os::setLastSocketError(0);
            return 0;
        }
        return EHOSTUNREACH;
    } catch (const std::exception&) {
        // No thread or no memory for the lookup.
        ERR_raise(ERR_LIB_SYS, ENOMEM);
        return ENOMEM;
    }
}

std::string lookupErrorText(int code, int systemError) { return os::lookupErrorText(code, systemError); }

Resolver setResolver(Resolver resolver) { return std::exchange(currentResolver(), std::move(resolver)); }

void setMaxConcurrentLookups(int lookups) { lookupSlots().setCapacity(lookups); }

int activeLookups() { return lookupSlots().alive(); }

Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    const auto now = Clock::now();
    if (timeout <= std::chrono::milliseconds::zero()) return now;
    if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + timeout;
}

}  // namespace netwait
