#pragma once

// One probe: a target checked as its module says, within the time the
// scrape allows, on the calling thread.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <set>

#include "check_result.h"
#include "probe_module.h"
#include "targets.h"
#include "velkor/ssl_checker.h"

/// The checkers of the probes running, so that stopping the exporter ends them.
class RunningChecks {
public:
    /// Registers `checker` for the scope of the returned guard; cancelled at
    /// once when the exporter is already stopping.
    class Registration {
    public:
        Registration(RunningChecks& owner, SSLChecker& checker);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        RunningChecks& m_owner;
        SSLChecker& m_checker;
    };

    /// Cancels every running check and every later one.
    void cancelAll();
    bool stopping() const { return m_stopping.load(); }
    const std::atomic<bool>* stopFlag() const { return &m_stopping; }

private:
    std::mutex m_mutex;
    std::set<SSLChecker*> m_checkers;
    std::atomic<bool> m_stopping{false};
};

struct ProbeRequest {
    TargetInput input;
    const ProbeModule* module = nullptr;
    std::chrono::milliseconds budget{0};  // the whole probe's
    RevocationSettings revocation;         // the process's cache settings; the module turns it on or off
};

struct ProbeOutcome {
    CheckResult result;  // swept when the module checks every address
    double seconds = 0;  // how long the probe took
    double budgetSeconds = 0;  // how long it was allowed to take
};

/// The time a probe gets: the module's timeout, shortened to the scrape's
/// own (X-Prometheus-Scrape-Timeout-Seconds) less a margin for the answer
/// to travel, 0.5 s or a quarter of the scrape's time when that is shorter.
/// Nothing, with `problem` set, for a header that is no number of seconds.
std::optional<std::chrono::milliseconds> probeBudget(std::chrono::milliseconds moduleTimeout,
                                                     const std::optional<std::string>& scrapeTimeout,
                                                     std::string& problem);

/// Checks the request's target with its module's settings.
ProbeOutcome runProbe(const ProbeRequest& request, RunningChecks& running);
