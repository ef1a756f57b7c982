#include "input_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string systemErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, not always in the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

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

InputFile::InputFile(const std::string& path) {
    struct stat info {};
    if (path != "-") {
        // Looked at before opening: opening a device can have effects of its own.
        if (stat(path.c_str(), &info) != 0) {
            m_error = systemErrorText(errno);
            return;
        }
        m_error = refusal(info, false);
        if (!m_error.empty()) return;
    }
    if (path == "-") {
        m_fd = STDIN_FILENO;
    } else {
        // Not blocking in open: a named pipe nobody writes to must not stall the run.
        m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (m_fd < 0) {
            m_error = systemErrorText(errno);
            return;
        }
        m_owned = true;
    }
    if (fstat(m_fd, &info) != 0) {
        m_error = systemErrorText(errno);
    } else if (!(m_error = refusal(info, path == "-" && isatty(m_fd) == 1)).empty()) {
        // Replaced between the look and the opening.
    } else if (m_owned) {
        // Reads block from here on, as a pipe's writer expects.
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    }
}

InputFile::~InputFile() {
    if (m_owned) close(m_fd);
}

bool InputFile::read(std::string& data, std::size_t limit, bool& complete) {
    complete = false;
    if (!m_error.empty()) return false;
    char buffer[65536];
    while (limit > 0) {
        const ssize_t n = ::read(m_fd, buffer, std::min(sizeof buffer, limit));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            m_error = systemErrorText(errno);
            return false;
        }
        if (n == 0) {
            complete = true;
            return true;
        }
        data.append(buffer, static_cast<std::size_t>(n));
        limit -= static_cast<std::size_t>(n);
    }
    return true;
}
