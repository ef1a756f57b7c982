/*
 * Installs a sink that appends each debug line under the mutex and restores the replaced sink on
 * destruction; reads copy or count under that same mutex.
 */
#include "log_capture.h"

#include <algorithm>

LogCapture::LogCapture() {
    m_previous = setDebugLogSink([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    });
}

LogCapture::~LogCapture() { setDebugLogSink(std::move(m_previous)); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::size_t LogCapture::count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::size_t>(std::count(m_lines.begin(), m_lines.end(), line));
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}
