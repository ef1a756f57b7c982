#include "os/console_io.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "os/error_text.h"

namespace os {

namespace {

// Why a file of this kind is not read, or empty. Devices (CON, NUL, COM1)
// are character files here.
std::string refusal(const struct _stat64& info, bool terminal) {
    if ((info.st_mode & _S_IFMT) == _S_IFDIR) return "is a directory";
    const int kind = info.st_mode & _S_IFMT;
    if (kind != _S_IFREG && kind != _S_IFIFO && !(terminal && kind == _S_IFCHR))
        return "is not a regular file or a pipe";
    return {};
}

}  // namespace

bool isTerminal(int fd) { return _isatty(fd) != 0; }

int writeAll(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        // The runtime writes at most INT_MAX bytes at once.
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size - written, 1u << 30));
        const int n = _write(fd, data + written, chunk);
        if (n < 0) return errno;
        if (n == 0) return EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

long readSome(int fd, char* buffer, std::size_t size) {
    return _read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

int openInputFile(const std::string& path, std::string& error) {
    struct _stat64 info {};
    if (_stat64(path.c_str(), &info) != 0) {
        error = systemErrorText(errno);
        return -1;
    }
    if (!(error = refusal(info, false)).empty()) return -1;
    const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        error = systemErrorText(errno);
        return -1;
    }
    if (_fstat64(fd, &info) != 0) {
        error = systemErrorText(errno);
    } else if ((error = refusal(info, false)).empty()) {
        return fd;
    }
    _close(fd);
    return -1;
}

void closeInputFile(int fd) {
    if (fd >= 0) _close(fd);
}

int standardInput(std::string& error) {
    struct _stat64 info {};
    if (_fstat64(0, &info) != 0) {
        error = systemErrorText(errno);
        return -1;
    }
    if (!(error = refusal(info, _isatty(0) != 0)).empty()) return -1;
    // Certificates come as bytes: no line-end translation.
    _setmode(0, _O_BINARY);
    return 0;
}

long long regularFileSize(int fd) {
    struct _stat64 info {};
    if (_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return -1;
    return static_cast<long long>(info.st_size);
}

// Sockets are no files here, and the runtime's own table grows as needed.
long long raiseOpenFileLimit(long long) { return -1; }

}  // namespace os
