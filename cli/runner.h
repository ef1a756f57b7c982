#pragma once

// Many checks at once: a fixed pool of worker threads, one engine per check,
// and one output stage on the calling thread that sees the results in input
// order (or as each finishes) while only a bounded window of them is held.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "check_result.h"
#include "targets.h"

/// How each check is run.
struct CheckSettings {
    std::optional<std::chrono::milliseconds> timeout;  // of each whole check
    ProxySetting proxy;
    std::optional<ConnectTo> connectTo;  // for targets that name none of their own
    StartTls startTls = StartTls::Auto;  // Auto: what the target's scheme selects, else by port
    RevocationSettings revocation;
    std::shared_ptr<const CtLogList> ctLogs;  // the CT log list, shared by every check; null for none
    std::string ctLogsProblem;                // why there is none, when one was asked for
    TrustSettings trust;  // the profile, the maximum depth, the moment judged, the anchors
};

struct RunSettings {
    int jobs = 1;
    CheckSettings check;
    bool completionOrder = false;  // hand results over as each finishes
    bool allAddresses = false;     // check each target at every address of its name
    /// Told once when the system would not start every job's thread: how many
    /// checks run at once instead, and the errno of the refusal.
    std::function<void(int jobs, int error)> fewerJobs;
};

/// Called on the calling thread with each result; false stops the run.
using ResultSink = std::function<bool(CheckResult&& result)>;
/// Called after each result with how many were handed over and how many targets
/// are known so far; `allKnown` once every target has been read.
using ProgressSink = std::function<void(std::size_t handed, std::size_t known, bool allKnown)>;

/// Checks every target `targets` yields, `settings.jobs` at a time, and hands
/// each result to `emit`. One job over targets all known in advance runs on
/// the calling thread alone. When `emit` returns false no further check starts
/// and running ones are cancelled. Returns false when the run was stopped so.
/// A check that runs out of memory fails with that reason; the run goes on.
bool runChecks(std::unique_ptr<TargetReader> targets, const RunSettings& settings, const ResultSink& emit,
               const ProgressSink& progress = {});

/// One check of one target with `checker`, which must be fresh or idle; the
/// connection goes to `address` instead of the name's own when it is given.
CheckResult checkTarget(const TargetInput& input, const CheckSettings& settings, SSLChecker& checker,
                        const std::string& address = {});

/// The name of the target the calling thread is checking ("" outside a
/// check), for prefixing the engine's diagnostic lines.
const std::string& currentCheckName();
