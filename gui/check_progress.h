#pragma once

#include <mutex>
#include <optional>

#include "velkor/ssl_checker.h"

/// The stage a running check last entered: written on the check's thread by
/// the engine's progress observer, read on the GUI thread by a timer. Shared
/// with the observer, so it outlives the window if it must.
class CheckProgressState {
public:
    void set(const CheckProgress& progress) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_latest = progress;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_latest.reset();
    }
    std::optional<CheckProgress> latest() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_latest;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<CheckProgress> m_latest;
};
