/*
 * Runs one probe on the calling thread. probeBudget turns the module's timeout and a scrape's
 * timeout header into the probe's time. runProbe spends that time against a single deadline: it
 * checks the target directly, or it looks the name up and checks one address or each address in
 * turn. Every checker a probe uses is registered with a shared RunningChecks while its check runs,
 * so cancelAll from another thread cancels the checks in flight and any registered later.
 */
#include "probe.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "address_sweep.h"
#include "runner.h"
#include "velkor/address_lookup.h"

namespace {

using Clock = std::chrono::steady_clock;

// A check left with less than this would only fail for want of time.
constexpr std::chrono::milliseconds kLeastUsefulTime{50};

// Builds the result for an address whose check never started because the deadline was too near.
// The error is given both as the result's error and as a Connect-stage failure, so the metrics
// show that address as failed.
CheckResult notChecked(const TargetInput& input, const std::string& address) {
    CheckResult result;
    result.input = input;
    result.address = address;
    result.error = "Not checked: the probe's time ran out";
    result.diagnosis.failure = CheckFailure{FailureStage::Connect, result.error};
    return result;
}

}  // namespace

std::optional<std::chrono::milliseconds> probeBudget(std::chrono::milliseconds moduleTimeout,
                                                     const std::optional<std::string>& scrapeTimeout,
                                                     std::string& problem) {
    // With no header, the module's timeout alone is the budget and problem is left untouched.
    if (!scrapeTimeout) return moduleTimeout;
    const std::string& text = *scrapeTimeout;
    char* end = nullptr;
    // An empty text never reaches strtod. The whole text must be consumed, so '10s' and '5 ' are
    // refused, along with NaN, infinities, 0 and negatives.
    const double seconds = text.empty() ? -1 : std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds <= 0) {
        problem = "X-Prometheus-Scrape-Timeout-Seconds '" + displayText(text) + "' is not a number of seconds above 0";
        return std::nullopt;
    }
    // The answer still has to be written and carried back within the scrape's time.
    const double margin = std::min(0.5, seconds / 4);
    // A header of 10 leaves a margin of 0.5 and 9500 ms; a header of 1 leaves a margin of 0.25 and
    // 750 ms. Anything above a day is held to 86400 s, and the conversion to whole milliseconds
    // truncates.
    const auto scrape = std::chrono::milliseconds(static_cast<long long>(std::min(seconds - margin, 86400.0) * 1000));
    // The shorter of the module's and the scrape's time wins. A tiny header such as 0.001, which
    // truncates to 0 ms, still yields 1 ms.
    return std::max(std::chrono::milliseconds(1), std::min(moduleTimeout, scrape));
}

RunningChecks::Registration::Registration(RunningChecks& owner, SSLChecker& checker)
    : m_owner(owner), m_checker(checker) {
    // Inserting and reading m_stopping under the mutex that cancelAll holds means a checker is
    // either in the set when cancelAll walks it or sees the flag here. No checker registered
    // around a stop escapes cancellation.
    std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    m_owner.m_checkers.insert(&m_checker);
    if (m_owner.m_stopping) m_checker.cancel();
}

RunningChecks::Registration::~Registration() {
    std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    // runProbe declares each Registration after its checker, so this erase runs before the checker
    // is destroyed. cancelAll therefore never reaches a checker whose scope has ended.
    m_owner.m_checkers.erase(&m_checker);
}

void RunningChecks::cancelAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    for (SSLChecker* checker : m_checkers) checker->cancel();
}

ProbeOutcome runProbe(const ProbeRequest& request, RunningChecks& running) {
    const ProbeModule& module = *request.module;
    const auto started = Clock::now();
    const auto deadline = started + request.budget;
    // Milliseconds left until the shared deadline; the value turns negative once the deadline has
    // passed.
    const auto remaining = [&deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };

    CheckSettings settings;
    settings.timeout = request.budget;
    settings.proxy = module.proxy;
    settings.startTls = module.startTls;
    settings.revocation = request.revocation;
    settings.revocation.checkChain = module.revocation;
    settings.trust.profile = module.profile;
    settings.trust.anchors = module.anchors;

    ProbeOutcome outcome;
    SSLChecker checker;
    const RunningChecks::Registration registration(running, checker);
    if (module.serverName.empty() && !module.allAddresses) {
        outcome.result = checkTarget(request.input, settings, checker);
    } else {
        // The name is looked up here: to connect to its addresses while
        // another name is sent, or to check each of them.
        TargetInput checked = request.input;
        // The lookup below still uses the request's own host, while checked carries the name to
        // send and match.
        if (!module.serverName.empty()) checked.target.host = module.serverName;
        const AddressLookup lookup = lookUpAddresses(request.input.target.host, request.input.target.port,
                                                     std::max(kLeastUsefulTime, remaining()), running.stopFlag());
        CheckResult name = startSweep(checked, lookup);
        if (!module.allAddresses) {
            // One address, as a check of the name would use first.
            if (name.addressChecks.empty()) {
                // When no address was found, the sweep's result is reported as a plain check, so
                // the metrics treat its failure as the probe's.
                name.swept = false;
                outcome.result = std::move(name);
            } else {
                settings.timeout = std::max(kLeastUsefulTime, remaining());
                outcome.result = checkTarget(checked, settings, checker, name.addressChecks.front().address);
            }
        } else {
            for (CheckResult& check : name.addressChecks) {
                const std::string address = check.address;
                // Earlier addresses may have used up the deadline; a later address then gets a
                // not-checked result instead of a check that time would fail.
                if (remaining() < kLeastUsefulTime) {
                    check = notChecked(checked, address);
                    continue;
                }
                settings.timeout = remaining();
                // A checker per address: each check starts from a clean one.
                SSLChecker perAddress;
                const RunningChecks::Registration registered(running, perAddress);
                check = checkTarget(checked, settings, perAddress, address);
            }
            finishSweep(name);
            outcome.result = std::move(name);
        }
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    outcome.budgetSeconds = std::chrono::duration<double>(request.budget).count();
    return outcome;
}
