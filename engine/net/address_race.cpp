#include "net/address_race.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace netwait {

namespace {

// Every wait wakes up this often to look at the cancel flag.
constexpr std::chrono::milliseconds kSlice{50};

int familyOf(const ResolvedAddress& address) {
    return reinterpret_cast<const sockaddr*>(&address.storage)->sa_family;
}

// One attempt under way.
struct Pending {
    Socket socket;
    std::size_t attempt = 0;  // its index in the attempts
};

// The errno of a pending connect that ended; 0 while it is still pending or
// when it succeeded (`done` then tells which).
int finishedConnect(int fd, short revents, bool& done) {
    done = (revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
    if (!done) return 0;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return errno;
    if (error == 0 && (revents & (POLLERR | POLLHUP))) return ECONNREFUSED;
    return error;
}

// Puts each failed attempt on the thread's error queue, for the diagnostic lines.
void raiseFailures(const std::vector<Attempt>& attempts) {
    for (const Attempt& attempt : attempts)
        if (attempt.outcome != Attempt::Outcome::Connected && attempt.outcome != Attempt::Outcome::Abandoned)
            ERR_raise_data(ERR_LIB_SYS, attempt.error, "connecting to %s port %d", attempt.address.c_str(), attempt.port);
}

}  // namespace

void Socket::reset() {
    if (m_fd >= 0) BIO_closesocket(m_fd);
    m_fd = -1;
}

std::vector<ResolvedAddress> interleaveFamilies(const std::vector<ResolvedAddress>& addresses) {
    if (addresses.empty()) return {};
    const int first = familyOf(addresses.front());
    std::vector<ResolvedAddress> preferred;
    std::vector<ResolvedAddress> other;
    for (const ResolvedAddress& address : addresses)
        (familyOf(address) == first ? preferred : other).push_back(address);
    std::vector<ResolvedAddress> ordered;
    ordered.reserve(addresses.size());
    for (std::size_t i = 0; i < std::max(preferred.size(), other.size()); ++i) {
        if (i < preferred.size()) ordered.push_back(preferred[i]);
        if (i < other.size()) ordered.push_back(other[i]);
    }
    return ordered;
}

Socket raceConnect(const std::vector<ResolvedAddress>& ordered, const WaitLimit& limit, std::vector<Attempt>& attempts,
                   int& error, const AttemptStarted& started) {
    attempts.clear();
    error = EHOSTUNREACH;
    const auto begin = Clock::now();
    const auto since = [begin] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    };
    std::vector<Pending> pending;
    std::size_t next = 0;
    auto nextStart = begin;

    const auto fail = [&](std::size_t index, int why) {
        attempts[index].outcome = Attempt::Outcome::Failed;
        attempts[index].error = why;
        attempts[index].ended = since();
        error = why;
    };
    // Starts the next address; false when it failed at once.
    const auto startNext = [&]() {
        const ResolvedAddress& address = ordered[next++];
        Attempt attempt;
        attempt.address = numericAddress(address);
        attempt.port = addressPort(address);
        attempt.started = since();
        attempts.push_back(attempt);
        const std::size_t index = attempts.size() - 1;
        if (started) started(attempt.address, attempt.port);
        errno = 0;
        Socket socket(BIO_socket(familyOf(address), SOCK_STREAM, IPPROTO_TCP, 0));
        if (!socket.valid()) {
            fail(index, errno != 0 ? errno : EMFILE);
            return false;
        }
        if (!BIO_socket_nbio(socket.get(), 1)) {
            fail(index, errno != 0 ? errno : EINVAL);
            return false;
        }
        if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
            pending.push_back({std::move(socket), index});
            return true;  // taken up as connected on the next poll
        }
        const int why = errno;
        if (!BIO_sock_should_retry(-1)) {
            fail(index, why != 0 ? why : ECONNREFUSED);
            return false;
        }
        pending.push_back({std::move(socket), index});
        return true;
    };
    const auto endAll = [&](Attempt::Outcome outcome, int why) {
        for (Pending& open : pending) {
            Attempt& attempt = attempts[open.attempt];
            attempt.outcome = outcome;
            attempt.error = why;
            attempt.ended = since();
        }
        pending.clear();  // closes their sockets
    };

    for (;;) {
        // A failed attempt hands over to the next address at once, a slow one after the delay.
        while (next < ordered.size() && (pending.empty() || Clock::now() >= nextStart)) {
            startNext();
            nextStart = Clock::now() + kAttemptDelay;
        }
        if (pending.empty()) {  // every address failed; `error` is the last one's
            raiseFailures(attempts);
            return Socket();
        }

        if (limit.isCancelled()) {
            endAll(Attempt::Outcome::TimedOut, ECANCELED);
            error = ECANCELED;
            raiseFailures(attempts);
            return Socket();
        }
        const auto now = Clock::now();
        if (now >= limit.deadline) {
            endAll(Attempt::Outcome::TimedOut, ETIMEDOUT);
            error = ETIMEDOUT;
            raiseFailures(attempts);
            return Socket();
        }
        auto wake = std::min(limit.deadline, now + kSlice);
        if (next < ordered.size()) wake = std::min(wake, nextStart);
        const auto wait = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(wake - now));

        std::vector<pollfd> entries;
        entries.reserve(pending.size());
        for (const Pending& open : pending) entries.push_back({open.socket.get(), POLLOUT, 0});
        const int ready = poll(entries.data(), static_cast<nfds_t>(entries.size()), static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            const int why = errno;
            endAll(Attempt::Outcome::Failed, why);
            error = why;
            raiseFailures(attempts);
            return Socket();
        }
        if (ready <= 0) continue;

        std::optional<std::size_t> winner;
        std::vector<Pending> stillPending;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            bool done = false;
            const int why = finishedConnect(entries[i].fd, entries[i].revents, done);
            if (!done || winner) {
                stillPending.push_back(std::move(pending[i]));
                continue;
            }
            if (why != 0) {
                fail(pending[i].attempt, why);
                nextStart = Clock::now();  // the next address need not wait for the delay
                continue;                  // its socket closes here
            }
            winner = i;
            stillPending.push_back(std::move(pending[i]));
        }
        pending = std::move(stillPending);
        if (!winner) continue;

        // The winner is the one whose attempt connected; every other one is closed.
        Socket connected;
        for (Pending& open : pending) {
            if (open.socket.get() == entries[*winner].fd) {
                Attempt& attempt = attempts[open.attempt];
                attempt.outcome = Attempt::Outcome::Connected;
                attempt.ended = since();
                connected = std::move(open.socket);
            }
        }
        pending.erase(std::remove_if(pending.begin(), pending.end(), [](const Pending& p) { return !p.socket.valid(); }),
                      pending.end());
        endAll(Attempt::Outcome::Abandoned, 0);
        BIO_socket_nbio(connected.get(), 0);
        error = 0;
        return connected;
    }
}

}  // namespace netwait
