#include "output_stream.h"

#include <cerrno>

#include <unistd.h>

namespace {

// 0, or the errno of the write the file refused (EPIPE once the reader has gone).
int writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// Back to the start of the line, and erase it.
constexpr const char* kEraseLine = "\r\033[K";

}  // namespace

bool Console::out(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_outClosed) return false;
    clearProgressLocked();
    m_outError = writeAll(STDOUT_FILENO, text);
    if (m_outError != 0) m_outClosed = true;
    return !m_outClosed;
}

int Console::outError() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outError;
}

void Console::err(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    clearProgressLocked();
    writeAll(STDERR_FILENO, line + "\n");
}

void Console::progress(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    writeAll(STDERR_FILENO, kEraseLine + text);
    m_progressShown = true;
}

void Console::clearProgress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    clearProgressLocked();
}

void Console::clearProgressLocked() {
    if (!m_progressShown) return;
    writeAll(STDERR_FILENO, kEraseLine);
    m_progressShown = false;
}
