#pragma once

// Sockets as the engine uses them, the same on every system: the system's
// socket headers, a wait for one socket, the error of the last socket call as
// an errno value, and keeping a write to a closed peer from ending the process.

#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace os {

/// Makes the system's socket functions usable; idempotent and thread-safe.
/// False when the system refuses.
bool startSockets();

/// Waits at most `timeoutMs` until `fd` is ready for `events` (POLLIN or
/// POLLOUT). Returns 1 when ready, the events seen then in *revents (POLLERR
/// or POLLHUP for a failed connect or a closed peer), 0 when the time ran
/// out, or -1 with the failure in lastSocketError().
int pollSocket(int fd, short events, int timeoutMs, short* revents);

/// Waits at most `timeoutMs` until one of `count` sockets is ready for
/// `events`; `revents` (count entries) receives what each one saw. Returns
/// the number ready, 0 when the time ran out (or a signal ended the wait), or
/// -1 with the failure in lastSocketError().
int pollSockets(const int* fds, std::size_t count, short events, int timeoutMs, short* revents);

/// The pending error of a socket (a failed non-blocking connect) as an errno
/// value; 0 when there is none.
int pendingSocketError(int fd);

/// The failure of the calling thread's last socket call, as an errno value
/// (ECONNREFUSED, ETIMEDOUT, ...); 0 when none was recorded.
int lastSocketError();

/// Records `error` (an errno value, 0 to clear) as the calling thread's last
/// socket failure.
void setLastSocketError(int error);

/// Sends what a connected socket takes now of `size` bytes: the count sent,
/// or -1 with the failure in lastSocketError(). Never raises SIGPIPE. With
/// `noWait` a blocking socket does not block either where the system has a
/// flag for that (elsewhere callers wait for the socket first).
long sendSome(int fd, const char* data, std::size_t size, bool noWait = false);

/// Receives at most `size` bytes: the count, 0 at the end of the stream, or
/// -1 with the failure in lastSocketError(). `noWait` as for sendSome().
long receiveSome(int fd, char* buffer, std::size_t size, bool noWait = false);

/// Copies at most `size` waiting bytes without taking them from the socket:
/// the count, 0 at the end of the stream, or -1 with the failure in
/// lastSocketError().
long peekSome(int fd, char* buffer, std::size_t size);

/// True for a failure that only says "not now" (EAGAIN, EWOULDBLOCK, EINTR).
bool isRetryable(int error);

/// Turns a socket failure as the TLS library queues it (ERR_LIB_SYS) into
/// an errno value.
int socketErrorFromLibrary(int reason);

/// Keeps a write to a socket whose peer has gone from ending the process
/// while the calling thread writes; where the system raises no signal for
/// that, it does nothing. Nested guards do nothing.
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

/// For the whole process: a reader that goes away ends the output, not the
/// program (`velkor-cli ... | head`).
void ignoreBrokenPipe();

}  // namespace os
