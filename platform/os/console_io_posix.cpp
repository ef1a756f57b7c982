#include "os/console_io.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/error_text.h"

namespace os {

namespace {

// Why a file of this kind is not read, or empty. `terminal`: the descriptor
// is standard input, and a terminal.
std::string refusal(const struct stat& info, bool terminal) {
    if (S_ISDIR(info.st_mode)) return "is a directory";
    // A terminal is fine as standard input; any other device (/dev/zero would
    // be read forever) or a socket is not, however it was handed over.
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode) && !(terminal && S_ISCHR(info.st_mode)))
        return "is not a regular file or a pipe";
    return {};
}

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

bool isTerminal(int fd) { return isatty(fd) == 1; }

int writeAll(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

long readSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

int openInputFile(const std::string& path, std::string& error) {
    struct stat info {};
    // Looked at before opening: opening a device can have effects of its own.
    if (stat(path.c_str(), &info) != 0) {
        error = systemErrorText(errno);
        return -1;
    }
    if (!(error = refusal(info, false)).empty()) return -1;
    // Not blocking in open: a named pipe nobody writes to must not stall the run.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = systemErrorText(errno);
        return -1;
    }
    if (fstat(fd, &info) != 0) {
        error = systemErrorText(errno);
    } else if (!(error = refusal(info, false)).empty()) {
        // Replaced between the look and the opening.
    } else {
        // Reads block from here on, as a pipe's writer expects.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    close(fd);
    return -1;
}

void closeInputFile(int fd) {
    if (fd >= 0) close(fd);
}

int standardInput(std::string& error) {
    struct stat info {};
    if (fstat(STDIN_FILENO, &info) != 0) {
        error = systemErrorText(errno);
        return -1;
    }
    if (!(error = refusal(info, isatty(STDIN_FILENO) == 1)).empty()) return -1;
    return STDIN_FILENO;
}

long long regularFileSize(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<long long>(info.st_size);
}

long long raiseOpenFileLimit(long long wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    const rlim_t target = static_cast<rlim_t>(wanted);
    if (limit.rlim_cur < target) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? target : std::min(target, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<long long>(limit.rlim_cur);
}

}  // namespace os
