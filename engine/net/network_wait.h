#pragma once

// Bounded, cancellable waits for the engine's sockets. The TLS library's own
// connect BIO would block without limit in name resolution, connect() and
// recv(); these helpers put a deadline and a cancel flag on every wait.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>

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

/// The earlier of two deadlines.
inline Clock::time_point earliest(Clock::time_point a, Clock::time_point b) { return a < b ? a : b; }

/// Waits until fd is readable (or writable). Returns 0 when ready (the poll
/// events then in *revents when given), ETIMEDOUT at the deadline, ECANCELED
/// when cancelled, or the errno of a failed poll.
int waitForSocket(int fd, bool forWrite, const WaitLimit& limit, short* revents = nullptr);

/// What connecting found out along the way.
struct ConnectReport {
    enum class Stage { Lookup, Connect, Connected };
    Stage stage = Stage::Lookup;       // where it ended
    int lookupError = 0;               // the resolver's EAI_* code when the lookup failed
    std::chrono::milliseconds lookupTime{0};
    std::chrono::milliseconds connectTime{0};
    std::string address;               // numeric address of the last attempt ("127.0.0.1", "::1")
    int port = 0;
};

/// Resolves the connect BIO's host and service and connects to the first
/// address that accepts, all within the limit. Returns 0 when connected, the
/// socket then being in blocking mode; otherwise an errno value (EHOSTUNREACH
/// for a failed lookup), with the failure also on the thread's error queue.
int connectWithin(BIO* connectBio, const WaitLimit& limit, ConnectReport* report = nullptr);

/// The text of a resolver failure (getaddrinfo's EAI_* code).
std::string lookupErrorText(int code, int systemError);

/// One address a name resolved to.
struct ResolvedAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

/// Resolves a host (empty: the local machine) and a service into addresses,
/// returning 0 or an EAI_* code. Runs on a thread of its own.
using Resolver = std::function<int(const std::string& host, const std::string& service,
                                   std::vector<ResolvedAddress>& found)>;

/// Resolves a host (empty: the local machine) and a service within the
/// limit; an address and port written in digits are converted at once.
/// Returns 0, ETIMEDOUT, ECANCELED, or EHOSTUNREACH with the resolver's
/// EAI_* code in *lookupError (and the failure on the thread's error queue).
int resolveWithin(const std::string& host, const std::string& service, const WaitLimit& limit,
                  std::vector<ResolvedAddress>& addresses, int* lookupError);

/// The numeric text of an address ("192.0.2.1", "2001:db8::1"), without port or brackets.
std::string numericAddress(const ResolvedAddress& address);
/// The port of an address.
int addressPort(const ResolvedAddress& address);
/// An address written in digits (IPv4, or IPv6 with or without brackets) and
/// a port, as a socket address; nothing for any other text.
bool parseNumericAddress(const std::string& text, int port, ResolvedAddress& address);

/// Replaces the system's resolver (an empty one restores it) and returns the
/// previous one; lets tests stand in for DNS servers they cannot run.
Resolver setResolver(Resolver resolver);

/// How many name lookups may be alive at once in the process, those whose
/// check has already given up included; a check waits, within its own bound,
/// for a free one. Set it to the number of checks run at once.
constexpr int kDefaultMaxLookups = 16;
void setMaxConcurrentLookups(int lookups);

/// The name lookups alive now.
int activeLookups();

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
