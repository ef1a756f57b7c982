/*
 * Keeps the exporter's own counters and renders them as metrics. probed and refused are called
 * from the request paths and update maps under one mutex. addTo runs for each /metrics request: it
 * declares every family, copies the counters out under the same mutex and appends the process's
 * standard figures, read from the system at that moment. A probe's revocation answers are tallied
 * from its result before the lock is taken, so only the merge holds it.
 */
#include "exporter_stats.h"

#include <chrono>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "http_server.h"
#include "velkor/product_info.h"

namespace {

const char* refusalName(Refusal reason) {
    switch (reason) {
    case Refusal::Busy: return "busy";
    case Refusal::Method: return "method";
    case Refusal::BadRequest: return "bad_request";
    case Refusal::Unauthorized: return "unauthorized";
    }
    // Reached only by a value outside the four cases, which is labelled bad_request.
    return "bad_request";
}

// "memory", "disk", "disk, not modified" as label values.
std::string cacheLabel(const std::string& cache) {
    // Any other text maps to disk_revalidated; the caller never passes empty text.
    if (cache == "memory") return "memory";
    if (cache == "disk") return "disk";
    return "disk_revalidated";
}

// Recursive, so a result's per-address checks add into the same totals. Stapled OCSP answers are
// skipped, matching the metric's help text. Example: one certificate with a stapled answer and a
// CRL answer from the memory cache gives answers 1 and hits["memory"] 1.
void countAnswers(const CheckResult& result, std::map<std::string, unsigned long long>& hits, unsigned long long& answers) {
    for (const CertificateRevocation& cert : result.diagnosis.revocation.certificates)
        for (const RevocationAnswer& answer : cert.answers) {
            if (answer.source == "stapled OCSP") continue;
            ++answers;
            if (!answer.cache.empty()) ++hits[cacheLabel(answer.cache)];
        }
    for (const CheckResult& check : result.addressChecks) countAnswers(check, hits, answers);
}

// The process's own standard figures, as every exporter gives them.
void addProcess(MetricSet& m, double started) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are summed separately: a user time of 1 s 700000 µs and a system
    // time of 0 s 500000 µs give 1 + 1200000/1e6 = 2.2.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.declare("process_cpu_seconds", MetricType::Counter, "User and system processor time spent");
    m.add("process_cpu_seconds", {}, cpu);
    long pages = 0;
    long resident = 0;
    // The second field of statm is resident pages, multiplied by the page size for bytes. Without
    // a readable /proc the metric is left out, not reported as 0.
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) == 2) {
            m.declare("process_resident_memory_bytes", MetricType::Gauge, "Resident memory size");
            m.add("process_resident_memory_bytes", {}, static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)));
        }
        std::fclose(statm);
    }
    if (DIR* fds = opendir("/proc/self/fd")) {
        long open = 0;
        while (const dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.') ++open;
        closedir(fds);
        m.declare("process_open_fds", MetricType::Gauge, "Open file descriptors");
        m.add("process_open_fds", {}, static_cast<double>(open - 1));  // less the one reading the folder
    }
    rlimit limit{};
    // An unlimited limit is left out, since no finite value stands for it.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        m.declare("process_max_fds", MetricType::Gauge, "Most file descriptors the process may open");
        m.add("process_max_fds", {}, static_cast<double>(limit.rlim_cur));
    }
    m.declare("process_start_time_seconds", MetricType::Gauge, "Start time of the process since the epoch");
    m.add("process_start_time_seconds", {}, started);
}

// A bucket's bound as OpenMetrics writes it: a float, "1.0" rather than "1".
std::string bucketBound(double bound) {
    std::string text = metricNumber(bound);
    // A bound written without a dot or exponent, such as 30, becomes 30.0; 0.005 stays as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// Wall-clock seconds since the epoch, with fractions, taken once when the stats are built.
ExporterStats::ExporterStats()
    : m_started(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()) {}

// Revocation answers are counted before the lock, so the lock covers only the merge.
void ExporterStats::probed(const std::string& module, bool success, double seconds, const CheckResult& result) {
    std::map<std::string, unsigned long long> hits;
    unsigned long long answers = 0;
    countAnswers(result, hits, answers);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keyed by module and result, so a module has at most two series.
    ++m_probes[{module, success}];
    Durations& durations = m_durations[module];
    // Each bucket counts probes at or below its bound, so the buckets are cumulative. A 0.3 s
    // probe raises the buckets 0.5, 1, 2.5, 5, 10 and 30; a 45 s probe raises only the count.
    for (std::size_t i = 0; i < kBuckets.size(); ++i)
        if (seconds <= kBuckets[i]) ++durations.buckets[i];
    ++durations.count;
    durations.sum += seconds;
    for (const auto& hit : hits) m_cacheHits[hit.first] += hit.second;
    m_revocationAnswers += answers;
}

void ExporterStats::refused(Refusal reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A reason never refused has no series.
    ++m_refused[refusalName(reason)];
}

void ExporterStats::addTo(MetricSet& m, std::size_t inFlight) const {
    m.declare("velkor_exporter_build", MetricType::Info, "The exporter's version and TLS library");
    m.add("velkor_exporter_build", {{"version", velkor::kVersion}, {"openssl", OpenSSL_version(OPENSSL_VERSION)}}, 1);
    m.declare("velkor_exporter_probes", MetricType::Counter, "Probes run, by module and result");
    m.declare("velkor_exporter_probes_in_flight", MetricType::Gauge, "Probes running now");
    m.declare("velkor_exporter_probe_duration_seconds", MetricType::Histogram, "How long probes took, by module");
    m.declare("velkor_exporter_requests_refused", MetricType::Counter,
              "Requests answered without a probe: busy (503), method (405), bad_request (400), unauthorized");
    m.declare("velkor_exporter_revocation_answers", MetricType::Counter,
              "Revocation answers (OCSP and CRL, not stapled) the probes used");
    m.declare("velkor_exporter_revocation_cache_hits", MetricType::Counter,
              "Revocation answers served from a cache instead of the network, by cache");
    // The declarations above need no lock; only copying the counters does.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& probes : m_probes)
        m.add("velkor_exporter_probes", {{"module", probes.first.first}, {"result", probes.first.second ? "success" : "failure"}},
              static_cast<double>(probes.second));
    // The in-flight figure is passed in rather than kept here.
    m.add("velkor_exporter_probes_in_flight", {}, static_cast<double>(inFlight));
    for (const auto& [module, durations] : m_durations) {
        for (std::size_t i = 0; i < kBuckets.size(); ++i)
            m.add("velkor_exporter_probe_duration_seconds", {{"module", module}, {"le", bucketBound(kBuckets[i])}},
                  static_cast<double>(durations.buckets[i]), "_bucket");
        // The +Inf bucket is the probe count itself, which covers the probes longer than the last
        // bound.
        m.add("velkor_exporter_probe_duration_seconds", {{"module", module}, {"le", "+Inf"}},
              static_cast<double>(durations.count), "_bucket");
        m.add("velkor_exporter_probe_duration_seconds", {{"module", module}}, durations.sum, "_sum");
        m.add("velkor_exporter_probe_duration_seconds", {{"module", module}}, static_cast<double>(durations.count), "_count");
    }
    for (const auto& refused : m_refused)
        m.add("velkor_exporter_requests_refused", {{"reason", refused.first}}, static_cast<double>(refused.second));
    m.add("velkor_exporter_revocation_answers", {}, static_cast<double>(m_revocationAnswers));
    // All three cache labels are written, with 0 for a cache never hit; refusal reasons appear
    // only once seen.
    for (const char* cache : {"memory", "disk", "disk_revalidated"}) {
        const auto hits = m_cacheHits.find(cache);
        m.add("velkor_exporter_revocation_cache_hits", {{"cache", cache}},
              hits == m_cacheHits.end() ? 0.0 : static_cast<double>(hits->second));
    }
    // Process figures are read at scrape time, not kept.
    addProcess(m, m_started);
}
