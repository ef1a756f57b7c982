#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "velkor/debug_log.h"

/// Redirects debugLog for its lifetime and keeps every line; restores the previous sink.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    /// How many captured lines equal `line` exactly.
    std::size_t count(const std::string& line) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    DebugLogSink m_previous;
};
