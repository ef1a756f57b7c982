#include "output_stream.h"

#include "os/console_io.h"

namespace {

constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// 0, or the errno of the write the file refused (EPIPE once the reader has gone).
int writeAll(int fd, const std::string& text) { return os::writeAll(fd, text.data(), text.size()); }

// Back to the start of the line, and erase it.
constexpr const char* kEraseLine = "\r\033[K";

}  // namespace

bool Console::out(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_outClosed) return false;
    clearProgressLocked();
    m_outError = writeAll(kStandardOutput, text);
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
    writeAll(kStandardError, line + "\n");
}

void Console::progress(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    writeAll(kStandardError, kEraseLine + text);
    m_progressShown = true;
}

void Console::clearProgress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    clearProgressLocked();
}

void Console::clearProgressLocked() {
    if (!m_progressShown) return;
    writeAll(kStandardError, kEraseLine);
    m_progressShown = false;
}
