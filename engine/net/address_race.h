#pragma once

// Connecting to a name that has several addresses as RFC 8305 (Happy
// Eyeballs v2) describes: the families interleaved, the next attempt started
// when the one before has not connected within a short delay (or at once when
// it failed), the first connection kept and every other one closed. A dead
// first address then costs the delay instead of the whole connect wait.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "net/network_wait.h"

namespace netwait {

/// How long an attempt has before the next address is tried beside it: the
/// value RFC 8305 recommends.
constexpr std::chrono::milliseconds kAttemptDelay{250};

/// Most addresses one connection tries: a name with a thousand addresses must
/// not cost a thousand sockets or a diagnosis of a thousand lines.
constexpr std::size_t kMaxAddressesTried = 16;

/// One connection attempt to one address.
struct Attempt {
    enum class Outcome {
        Connected,  // this one won
        Failed,     // refused, unreachable, ...: `error` says why
        Abandoned,  // still pending when another address connected
        TimedOut,   // still pending when the limit ended the wait (or cancelled)
    };
    std::string address;  // numeric
    int port = 0;
    Outcome outcome = Outcome::Failed;
    int error = 0;                        // errno of a failure; ETIMEDOUT or ECANCELED for TimedOut
    std::chrono::milliseconds started{0};  // after connecting began
    std::chrono::milliseconds ended{0};
};

/// The addresses in the order they are tried: the family of the first one
/// first, then the families taking turns, each keeping its own order.
std::vector<ResolvedAddress> interleaveFamilies(const std::vector<ResolvedAddress>& addresses);

/// Owns a socket: closed on destruction unless released.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : m_fd(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset();

private:
    int m_fd = -1;
};

/// Told of each attempt as it starts: the address and port tried.
using AttemptStarted = std::function<void(const std::string& address, int port)>;

/// Connects to the first of `ordered` that accepts, trying them in order as
/// described above, all within the limit. Returns the connected socket, in
/// blocking mode; or an invalid one with `error` set: the last attempt's
/// failure, or ETIMEDOUT / ECANCELED when the limit ended the wait. Every
/// attempt made is in `attempts`, in the order started.
Socket raceConnect(const std::vector<ResolvedAddress>& ordered, const WaitLimit& limit, std::vector<Attempt>& attempts,
                   int& error, const AttemptStarted& started = {});

}  // namespace netwait
