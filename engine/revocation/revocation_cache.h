#pragma once

// Revocation answers kept within the process: a CRL (or an OCSP answer about
// one certificate) is fetched once and reused until its nextUpdate, and
// checks that need the same one at the same time wait for one download
// instead of each starting their own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/http_client.h"
#include "net/network_wait.h"

/// Values kept by key until they expire, with one fetch at a time per key.
/// `T` has `std::time_t expires` (0 or past: not kept) and `std::size_t cost`.
template <typename T>
class SingleFlightCache {
public:
    using Value = std::shared_ptr<const T>;
    using Fetch = std::function<Value()>;

    /// At most this many bytes (by the values' cost) are kept; the least
    /// recently used go first.
    explicit SingleFlightCache(std::size_t maxCost) : m_maxCost(maxCost) {}

    /// The kept value for `key` while current (`*kept` set true); otherwise
    /// the value `fetch` returns, run by one caller for all that ask at once.
    /// A caller that waits for another's fetch waits by its own limit, and
    /// fetches itself when that one ran out of its own time or was
    /// cancelled. Throws what `fetch` threw, and http::Error when the
    /// caller's limit ends while it waits.
    Value get(const std::string& key, const netwait::WaitLimit& limit, const Fetch& fetch, bool* kept = nullptr) {
        for (;;) {
            std::shared_ptr<Flight> flight;
            bool mine = false;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                const auto found = m_entries.find(key);
                if (found != m_entries.end()) {
                    if (found->second.value->expires > std::time(nullptr)) {
                        found->second.lastUse = ++m_uses;
                        if (kept) *kept = true;
                        return found->second.value;
                    }
                    m_cost -= found->second.value->cost;
                    m_entries.erase(found);
                }
                auto& slot = m_flights[key];
                if (!slot) {
                    slot = std::make_shared<Flight>();
                    mine = true;
                }
                flight = slot;
            }
            if (kept) *kept = false;
            if (mine) return runFlight(key, flight, limit, fetch);
            if (Value value = awaitFlight(*flight, limit)) return value;
            // The one fetching gave up for a reason of its own: this caller tries itself.
        }
    }

    /// Drops `value` if it is still what `key` holds (it proved unusable).
    void forget(const std::string& key, const Value& value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_entries.find(key);
        if (found != m_entries.end() && found->second.value == value) {
            m_cost -= value->cost;
            m_entries.erase(found);
        }
    }

    /// Drops everything kept.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
        m_cost = 0;
    }

private:
    struct Flight {
        bool done = false;
        bool fetcherGaveUp = false;  // its own deadline passed or it was cancelled
        Value value;
        std::exception_ptr error;
        std::condition_variable finished;
    };
    struct Entry {
        Value value;
        unsigned long long lastUse = 0;
    };

    Value runFlight(const std::string& key, const std::shared_ptr<Flight>& flight, const netwait::WaitLimit& limit,
                    const Fetch& fetch) {
        Value value;
        std::exception_ptr error;
        try {
            value = fetch();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_flights.erase(key);
        flight->done = true;
        flight->value = value;
        flight->fetcherGaveUp = error && (limit.isCancelled() || netwait::Clock::now() >= limit.deadline);
        // A failure of the fetcher's own making stays its own: the others fetch themselves.
        if (!flight->fetcherGaveUp) flight->error = error;
        if (value && value->expires > std::time(nullptr) && value->cost <= m_maxCost) {
            m_entries[key] = Entry{value, ++m_uses};
            m_cost += value->cost;
            evictOverCost(key);
        }
        flight->finished.notify_all();
        if (error) std::rethrow_exception(error);
        return value;
    }

    // Null when the fetcher gave up on its own account and this caller should fetch itself.
    Value awaitFlight(Flight& flight, const netwait::WaitLimit& limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!flight.done) {
            if (limit.isCancelled()) throw http::Error("cancelled");
            if (netwait::Clock::now() >= limit.deadline)
                throw http::Error("no answer within the time limit (waiting for another check's download)");
            // Short slices: the cancel flag is nobody's to notify.
            flight.finished.wait_for(lock, std::chrono::milliseconds(50));
        }
        if (flight.fetcherGaveUp) return nullptr;
        if (flight.error) std::rethrow_exception(flight.error);
        return flight.value;
    }

    void evictOverCost(const std::string& keep) {
        while (m_cost > m_maxCost && m_entries.size() > 1) {
            auto oldest = m_entries.end();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
                if (it->first != keep && (oldest == m_entries.end() || it->second.lastUse < oldest->second.lastUse))
                    oldest = it;
            if (oldest == m_entries.end()) return;
            m_cost -= oldest->second.value->cost;
            m_entries.erase(oldest);
        }
    }

    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
    std::map<std::string, std::shared_ptr<Flight>> m_flights;
    std::size_t m_cost = 0;
    std::size_t m_maxCost;
    unsigned long long m_uses = 0;
};
