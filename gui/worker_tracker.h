#pragma once

#include <condition_variable>
#include <mutex>

/// Counts the running check workers so that the window can wait for them before
/// it destroys what they use. Held by shared pointer by the window and by each
/// worker, so the worker's last touch never reaches freed memory.
class WorkerTracker {
public:
    void started() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_running;
    }
    void finished() {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_running;
        m_idle.notify_all();
    }
    void waitUntilIdle() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return m_running == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_running = 0;
};
