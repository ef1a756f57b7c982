#pragma once

// The exporter's own figures for /metrics: probes by module and result,
// their durations, requests refused, revocation answers served from a cache.

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "check_result.h"
#include "metric_text.h"

enum class Refusal;

class ExporterStats {
public:
    ExporterStats();

    /// Counts one probe of `module` that took `seconds`.
    void probed(const std::string& module, bool success, double seconds, const CheckResult& result);
    /// Counts one request answered without a probe: busy, method, bad request, unauthorized.
    void refused(Refusal reason);
    /// Adds the figures to `metrics`, with `inFlight` probes running now.
    void addTo(MetricSet& metrics, std::size_t inFlight) const;

private:
    // Upper bounds of the duration histogram's buckets, in seconds.
    static constexpr std::array<double, 12> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5,   1,    2.5,   5,    10,  30};
    struct Durations {
        std::array<unsigned long long, kBuckets.size()> buckets{};
        unsigned long long count = 0;
        double sum = 0;
    };

    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, bool>, unsigned long long> m_probes;
    std::map<std::string, Durations> m_durations;
    std::map<std::string, unsigned long long> m_refused;
    std::map<std::string, unsigned long long> m_cacheHits;  // by cache
    unsigned long long m_revocationAnswers = 0;
    double m_started = 0;  // seconds since the epoch
};
