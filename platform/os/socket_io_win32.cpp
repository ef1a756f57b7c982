#include "os/socket_io.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace os {

namespace {

// Winsock's codes for what the rest of the program knows as errno values.
struct ErrorPair {
    int winsock;
    int posix;
};
constexpr ErrorPair kErrors[] = {
    {WSAECONNREFUSED, ECONNREFUSED}, {WSAETIMEDOUT, ETIMEDOUT},       {WSAECONNRESET, ECONNRESET},
    {WSAECONNABORTED, ECONNABORTED}, {WSAENETUNREACH, ENETUNREACH},   {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAENETDOWN, ENETDOWN},         {WSAENETRESET, ENETRESET},       {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},   {WSAEALREADY, EALREADY},         {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL}, {WSAEAFNOSUPPORT, EAFNOSUPPORT}, {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, EPIPE},           {WSAENOBUFS, ENOBUFS},           {WSAEACCES, EACCES},
    {WSAEINTR, EINTR},               {WSAEINVAL, EINVAL},             {WSAEMFILE, EMFILE},
    {WSAENOTSOCK, ENOTSOCK},         {WSAECANCELLED, ECANCELED},      {WSAEBADF, EBADF},
};

// Winsock's code as an errno value; one without an equivalent stays as it
// is (from 10000 up, clear of the errno values), for its text.
int fromWinsock(int code) {
    for (const ErrorPair& pair : kErrors)
        if (pair.winsock == code) return pair.posix;
    return code;
}

int toWinsock(int error) {
    for (const ErrorPair& pair : kErrors)
        if (pair.posix == error) return pair.winsock;
    return error >= WSABASEERR ? error : 0;
}

}  // namespace

bool startSockets() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

// select() rather than WSAPoll(): older systems' WSAPoll never reports a
// connect that failed.
// A set holds FD_SETSIZE sockets (64); sockets past that are not waited for
// this time round, and their revents stay 0.
int pollSockets(const int* fds, std::size_t count, short events, int timeoutMs, short* revents) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    const std::size_t watched = std::min<std::size_t>(count, FD_SETSIZE);
    for (std::size_t i = 0; i < watched; ++i) {
        FD_SET(static_cast<SOCKET>(fds[i]), &ready);
        FD_SET(static_cast<SOCKET>(fds[i]), &failed);
    }
    for (std::size_t i = 0; i < count; ++i) revents[i] = 0;
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const bool forWrite = (events & POLLOUT) != 0;
    const int rc = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &timeout);
    if (rc < 0) {
        setLastSocketError(fromWinsock(WSAGetLastError()));
        return -1;
    }
    for (std::size_t i = 0; i < watched; ++i) {
        const auto socket = static_cast<SOCKET>(fds[i]);
        if (FD_ISSET(socket, &ready)) revents[i] |= forWrite ? POLLOUT : POLLIN;
        if (FD_ISSET(socket, &failed)) revents[i] |= POLLERR;
    }
    return rc;
}

int pollSocket(int fd, short events, int timeoutMs, short* revents) {
    short seen = 0;
    const int rc = pollSockets(&fd, 1, events, timeoutMs, &seen);
    if (rc > 0 && revents) *revents = seen;
    // select counts a socket once for each set it is in.
    return rc > 0 ? 1 : rc;
}

int pendingSocketError(int fd) {
    int error = 0;
    int length = sizeof error;
    if (getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return fromWinsock(WSAGetLastError());
    return fromWinsock(error);
}

namespace {

// Winsock takes at most INT_MAX bytes a call.
int chunkOf(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1u << 30)); }

// The count of a send or receive, or -1 with its failure recorded.
long transferred(int n) {
    if (n != SOCKET_ERROR) return n;
    setLastSocketError(fromWinsock(WSAGetLastError()));
    return -1;
}

}  // namespace

// Winsock has no per-call flag for not waiting; callers wait for the socket first.
long sendSome(int fd, const char* data, std::size_t size, bool) {
    return transferred(send(static_cast<SOCKET>(fd), data, chunkOf(size), 0));
}

long receiveSome(int fd, char* buffer, std::size_t size, bool) {
    return transferred(recv(static_cast<SOCKET>(fd), buffer, chunkOf(size), 0));
}

long peekSome(int fd, char* buffer, std::size_t size) {
    return transferred(recv(static_cast<SOCKET>(fd), buffer, chunkOf(size), MSG_PEEK));
}

bool isRetryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Winsock keeps its own last error, which is what the TLS library reads and
// clears; errno carries what Winsock has no code for.
int lastSocketError() {
    if (const int code = WSAGetLastError()) return fromWinsock(code);
    return errno;
}

void setLastSocketError(int error) {
    WSASetLastError(toWinsock(error));
    errno = error;
}

int socketErrorFromLibrary(int reason) { return fromWinsock(reason); }

// Windows raises no signal for a write to a closed socket or pipe.
SigpipeGuard::SigpipeGuard() = default;
SigpipeGuard::~SigpipeGuard() = default;

void ignoreBrokenPipe() {}

}  // namespace os
