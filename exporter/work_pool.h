#pragma once

// The threads that do the exporter's slow work (probes, password hashing):
// started as work comes, up to a bound, and kept for the next. Work beyond
// the bound is refused at once rather than queued, so that a scrape is told
// "busy" while there is still time to try another replica.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class WorkPool {
public:
    explicit WorkPool(std::size_t maxWorkers);
    /// Waits for the work taken to end.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    /// Runs `task` on a worker, then `then` once the task's place is free
    /// again (so that whoever `then` tells may hand in more at once); false,
    /// without running either, when the bound's worth of tasks is running or
    /// waiting, or no thread could take it.
    bool trySubmit(std::function<void()> task, std::function<void()> then = {});
    /// Tasks running or waiting.
    std::size_t busy() const;
    std::size_t maxWorkers() const { return m_maxWorkers; }
    /// Waits until every task taken has ended, then ends the workers.
    void drain();

private:
    void work();

    const std::size_t m_maxWorkers;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::pair<std::function<void()>, std::function<void()>>> m_tasks;
    std::vector<std::thread> m_threads;
    std::size_t m_idle = 0;
    std::size_t m_running = 0;
    bool m_stopping = false;
};
