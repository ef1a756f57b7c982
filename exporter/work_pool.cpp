/*
 * Runs submitted tasks on a bounded set of threads that trySubmit starts as they are needed and
 * drain stops. One mutex guards the queue, the thread list and the idle and running counts.
 * m_changed wakes waiting workers and tells them to stop. Each worker loops in work(), running a
 * task and then its follow-up outside the lock.
 */
#include "work_pool.h"

#include <exception>
#include <system_error>
#include <utility>

// A bound of zero is taken as one.
WorkPool::WorkPool(std::size_t maxWorkers) : m_maxWorkers(maxWorkers == 0 ? 1 : maxWorkers) {}

WorkPool::~WorkPool() { drain(); }

bool WorkPool::trySubmit(std::function<void()> task, std::function<void()> then) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Queued plus running tasks are counted against the bound: with a bound of 4, three running
    // and one queued means refusal.
    if (m_stopping || m_tasks.size() + m_running >= m_maxWorkers) return false;
    // A thread starts only when the queued tasks would use up the idle ones; it counts as idle at
    // once.
    if (m_idle <= m_tasks.size() && m_threads.size() < m_maxWorkers) {
        try {
            m_threads.emplace_back([this] { work(); });
            ++m_idle;
        } catch (const std::exception&) {
            // The system would start no more threads: those there are take it, if any.
            if (m_threads.empty()) return false;
        }
    }
    m_tasks.emplace_back(std::move(task), std::move(then));
    m_changed.notify_one();
    return true;
}

std::size_t WorkPool::busy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size() + m_running;
}

void WorkPool::work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        // After drain sets m_stopping, queued tasks still run; a worker leaves only once the queue
        // is empty.
        if (m_tasks.empty()) return;  // stopping, and nothing left
        auto [task, then] = std::move(m_tasks.front());
        m_tasks.pop_front();
        --m_idle;
        ++m_running;
        lock.unlock();
        // A task reports its own failures; nothing may end the worker.
        try {
            task();
        } catch (...) {
        }
        // Releases the task's captures before relocking.
        task = nullptr;
        lock.lock();
        // The place is freed before then runs, so then can submit again at once.
        --m_running;
        ++m_idle;
        m_changed.notify_all();
        if (then) {
            lock.unlock();
            try {
                then();
            } catch (...) {
            }
            then = nullptr;
            lock.lock();
        }
    }
}

void WorkPool::drain() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        threads = std::move(m_threads);
        m_threads.clear();
        m_changed.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
}
