/*
 * Decides whether a server's SCTs satisfy a Certificate Transparency policy and writes a one-line
 * verdict. evaluateCtPolicy walks the SCTs with their matched logs, stores on each SCT why it does
 * not count, and gathers the counted ones into separate sets of distinct log ids and operators for
 * embedded SCTs and for SCTs delivered in the handshake or OCSP. The policy is met either by
 * embedded SCTs from enough logs and operators, one of them from a log usable now, or by delivered
 * SCTs from two logs of two operators.
 */
#include "ct/ct_policy.h"

#include <set>
#include <string>

namespace {

constexpr std::int64_t kDay = 86400;
constexpr int kOperatorsNeeded = 2;
constexpr int kDeliveredLogsNeeded = 2;

// Qualified, usable and read-only logs count for any SCT, while retired logs count only for
// embedded SCTs issued before retirement.
bool usableNow(CtLogState state) {
    return state == CtLogState::Qualified || state == CtLogState::Usable || state == CtLogState::ReadOnly;
}

std::string counted(int count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Why an SCT does not count; empty when it does.
std::string whyNotCounted(const SignedTimestamp& sct, const CtLog* log, const CtPolicyContext& context) {
    if (!log) return "the log is not in the log list";
    if (sct.signature != SctSignature::Verified) return "its signature is not verified";
    // Both times are in milliseconds.
    if (static_cast<std::int64_t>(sct.timestampMs) > context.nowMs) return "it is dated in the future";
    if ((log->intervalStart && context.notAfter < *log->intervalStart) ||
        (log->intervalEnd && context.notAfter >= *log->intervalEnd))
        return "the certificate's expiry is outside the log's temporal interval";
    const bool embedded = sct.source == SctSource::Embedded;
    if (usableNow(log->state)) return {};
    if (log->state == CtLogState::Retired) {
        if (!embedded) return "the log is retired: SCTs given in the handshake or OCSP count only from logs usable now";
        if (!log->stateSince) return "the log is retired, and the list does not say since when";
        // The SCT time is cut to whole seconds to compare with stateSince, so 1700000000500 ms
        // against a retirement at 1700000000 counts as after it.
        if (static_cast<std::int64_t>(sct.timestampMs) / 1000 >= *log->stateSince)
            return "it was issued after the log's retirement";
        return {};
    }
    return std::string("the log is ") + ctLogStateName(log->state);
}

}  // namespace

CtPolicyResult evaluateCtPolicy(std::vector<SignedTimestamp>& timestamps, const std::vector<const CtLog*>& logs,
                                const CtPolicyContext& context) {
    CtPolicyResult result;
    result.evaluated = true;
    // Longer-lived certificates need three embedded logs instead of two.
    result.requiredLogs = context.validitySeconds > kCtPolicyShortLifetimeSeconds ? 3 : 2;

    std::set<std::string> embeddedLogs, embeddedOperators, deliveredLogs, deliveredOperators;
    bool anyEmbedded = false;
    bool anyDelivered = false;
    for (std::size_t i = 0; i < timestamps.size(); ++i) {
        SignedTimestamp& sct = timestamps[i];
        // The logs line up with the timestamps by index, and a missing or null entry makes the SCT
        // count as from a log not in the list.
        const CtLog* log = i < logs.size() ? logs[i] : nullptr;
        const bool embedded = sct.source == SctSource::Embedded;
        (embedded ? anyEmbedded : anyDelivered) = true;
        sct.notCounted = whyNotCounted(sct, log, context);
        // A counted SCT always has a non-null log, because whyNotCounted rejects a null log first.
        if (!sct.notCounted.empty()) continue;
        if (embedded) {
            // The sets count distinct logs and operators, so two SCTs from the same log count as
            // one log.
            embeddedLogs.insert(log->id);
            embeddedOperators.insert(log->operatorName);
            // A retired log can still count, but at least one counted embedded SCT must come from
            // a log usable now.
            result.embeddedCurrentLog = result.embeddedCurrentLog || usableNow(log->state);
        } else {
            deliveredLogs.insert(log->id);
            deliveredOperators.insert(log->operatorName);
        }
    }
    result.embeddedLogs = static_cast<int>(embeddedLogs.size());
    result.embeddedOperators = static_cast<int>(embeddedOperators.size());
    result.deliveredLogs = static_cast<int>(deliveredLogs.size());
    result.deliveredOperators = static_cast<int>(deliveredOperators.size());

    const bool embeddedMet = result.embeddedLogs >= result.requiredLogs && result.embeddedCurrentLog &&
                             result.embeddedOperators >= kOperatorsNeeded;
    const bool deliveredMet =
        result.deliveredLogs >= kDeliveredLogsNeeded && result.deliveredOperators >= kOperatorsNeeded;
    result.met = embeddedMet || deliveredMet;

    // Whole days, truncated, so 7775999 seconds reads as 89 days.
    const std::string lifetime = std::to_string(context.validitySeconds / kDay) + " days";
    const std::string embeddedCounts = "embedded SCTs from " + counted(result.embeddedLogs, "log", "logs") + " of " +
                                       counted(result.embeddedOperators, "operator", "operators");
    const std::string deliveredCounts = "SCTs in the handshake or OCSP from " +
                                        counted(result.deliveredLogs, "usable log", "usable logs") + " of " +
                                        counted(result.deliveredOperators, "operator", "operators");
    // When both routes are met, the text describes the embedded one.
    if (embeddedMet) {
        result.text = "met: " + embeddedCounts + " (" + std::to_string(result.requiredLogs) +
                      " logs needed for a lifetime of " + lifetime + ")";
        return result;
    }
    if (deliveredMet) {
        result.text = "met: " + deliveredCounts;
        return result;
    }
    if (!anyEmbedded && !anyDelivered) {
        result.text = "not met: the server gives no SCTs";
        return result;
    }
    std::string missing;
    // Joins the shortfall of each route with "; ".
    const auto add = [&missing](const std::string& part) { missing += (missing.empty() ? "" : "; ") + part; };
    if (anyEmbedded) {
        std::string embedded = embeddedCounts;
        std::string needs;
        // Every unmet embedded condition is listed, comma-separated, so one SCT from a retired log
        // gives all three needs.
        if (result.embeddedLogs < result.requiredLogs)
            needs = std::to_string(result.requiredLogs) + " logs needed for a lifetime of " + lifetime;
        if (result.embeddedOperators < kOperatorsNeeded)
            needs += (needs.empty() ? "" : ", ") + std::string("2 operators needed");
        if (!result.embeddedCurrentLog) needs += (needs.empty() ? "" : ", ") + std::string("one from a log usable now needed");
        add(embedded + " (" + needs + ")");
    }
    // Delivered SCTs are reported only when some were given, with the fixed two-logs,
    // two-operators need.
    if (anyDelivered) add(deliveredCounts + " (2 logs of 2 operators needed)");
    result.text = "not met: " + missing;
    return result;
}
