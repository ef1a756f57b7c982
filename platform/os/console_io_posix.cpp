#include "os/console_io.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/error_text.h"

namespace os {

namespace {

// Why a file of this kind is not read, or empty.
std::string refusal(const struct stat& info, bool standardInput) {
    if (S_ISDIR(info.st_mode)) return "is a directory";
    // A terminal is fine as standard input; a device or socket named as a file is not.
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode) && !(standardInput && S_ISCHR(info.st_mode)))
        return "is not a regular file or a pipe";
    return {};
}

}  // namespace

bool isTerminal(int fd) { return isatty(fd) == 1; }

bool writeAll(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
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
    if (!(error = refusal(info, true)).empty()) return -1;
    return STDIN_FILENO;
}

}  // namespace os
