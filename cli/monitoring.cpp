/*
 * Judges check results as a monitoring plugin and writes the plugin's output. `assess` turns one
 * result into an `Assessment`. A result checked at every address goes to `assessSweep`, which
 * assesses each address that answered and then merges them. Each requirement or threshold that
 * fails calls a local `problem` helper, which raises the state through `graver` and records a
 * text; the summary is those texts or, without any, the facts that held. `MonitoringReport`
 * collects assessments and unreadable inputs. `state()` takes the gravest state, and `text()`
 * writes a headline with performance data from `perfData()`, plus per-target lines when there are
 * several targets or any input problem.
 */
#include "monitoring.h"

#include <algorithm>
#include <set>

#include "address_sweep.h"
#include "velkor/display_text.h"
#include "velkor/text_utf8.h"

namespace {

// True only for a verified signer whose status matches, so an unverified "revoked" or "good"
// counts for nothing here.
bool says(const OcspAnswer& answer, const char* status) { return answer.signerVerified && answer.status == status; }

// The separator depends on whether the text so far is empty, so leading empty parts add no comma:
// {"trusted", "57 days left"} gives "trusted, 57 days left", and an empty vector gives "".
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// What a performance data label may not hold: its quote and the equals sign.
std::string perfLabel(const std::string& label) {
    // Besides the quote and '=', bytes below 0x20 and DEL also become '_': "it's=x" becomes
    // "it_s_x".
    std::string clean = label;
    // Compared as bytes: the bytes of a non-ASCII letter are no controls.
    std::replace_if(clean.begin(), clean.end(),
                    [](unsigned char c) { return c == '\'' || c == '=' || c < 0x20 || c == 0x7f; }, '_');
    return clean;
}

// A line of plugin output must stay one line, and shows what peers said escaped.
std::string oneLine(const std::string& text) {
    // In plugin output a '|' starts the performance data, so any '|' left after escaping becomes a
    // space.
    std::string line = escapeForDisplay(text);
    std::replace(line.begin(), line.end(), '|', ' ');
    return line;
}

// What stands in for a verified "good": the responder's answer, else the stapled one.
std::string ocspShortfall(const CheckDiagnosis& d) {
    // The responder's answer is tried before the stapled one. Within one answer, a problem wins
    // over a status. Example: nothing queried, and a stapled answer present with status "unknown",
    // gives "OCSP status unknown".
    for (const OcspAnswer* answer : {&d.queried, &d.stapled}) {
        if (!answer->problem.empty()) return "OCSP answer not usable: " + answer->problem;
        if (answer->present && !answer->status.empty()) return "OCSP status " + answer->status;
    }
    // Reached only when neither answer has a problem or a present status; it names the responder
    // when there is one.
    return d.ocspResponder.empty() ? "no OCSP answer (no responder named)" : "no OCSP answer from " + d.ocspResponder;
}

// "CRL", "OCSP, CRL": the sources whose verified answers say the certificate is good.
std::string goodSources(const CertificateRevocation& cert) {
    // Unverified answers and statuses other than "good" are skipped. Duplicates are kept once, in
    // order of first appearance: OCSP good, CRL good, OCSP good gives "OCSP, CRL". The result is
    // "" when nothing qualifies.
    std::vector<std::string> sources;
    for (const RevocationAnswer& answer : cert.answers)
        if (answer.verified && answer.status == "good" &&
            std::find(sources.begin(), sources.end(), answer.source) == sources.end())
            sources.push_back(answer.source);
    return joined(sources);
}

// Why nothing answered for the certificate, from the first source that was asked.
std::string noAnswerReason(const RevocationReport& report, const CertificateRevocation* cert) {
    // The order is: no certificate or no answers gives the report's reason for not asking, else a
    // fixed text. Then the first verified answer, whatever its status ("CRL says unknown").
    // Otherwise the first answer's source, its URL when it has one, and its problem.
    if ((!cert || cert->answers.empty()) && !report.notAskedReason.empty()) return report.notAskedReason;
    if (!cert || cert->answers.empty()) return "the certificate names no CRL and no OCSP responder";
    for (const RevocationAnswer& answer : cert->answers)
        if (answer.verified) return answer.source + " says " + answer.status;
    const RevocationAnswer& first = cert->answers.front();
    return first.source + (first.url.empty() ? "" : " " + first.url) + ": " + first.problem;
}

// The `rfind(..., 0) == 0` test checks whether the verdict starts with "Revoked: "; substr(9)
// keeps what follows that 9-character prefix. Any other verdict gives plain "revoked".
std::string revokedSummary(const CheckDiagnosis& d) {
    const std::string verdict = diagnosisVerdict(d);
    return verdict.rfind("Revoked: ", 0) == 0 ? "revoked: " + verdict.substr(9) : "revoked";
}

// What stops a check from judging the server is no fault of the server's:
// a target that names none, or the program itself failing.
bool serverAtFault(FailureStage stage) { return stage != FailureStage::Input && stage != FailureStage::Internal; }

// The reason goes in parentheses only when there is one.
std::string hostMismatch(const HostNameCheck& host) {
    std::string text = "host name " + host.checkedName + " does not match";
    if (!host.reason.empty()) text += " (" + host.reason + ")";
    return text;
}

}  // namespace

// The last return covers a value outside the four enumerators.
const char* pluginStateName(PluginState state) {
    switch (state) {
    case PluginState::Ok: return "OK";
    case PluginState::Warning: return "WARNING";
    case PluginState::Critical: return "CRITICAL";
    case PluginState::Unknown: return "UNKNOWN";
    }
    return "UNKNOWN";
}

// UNKNOWN ranks above OK but below WARNING, although its exit code is the highest: graver(Unknown,
// Warning) gives Warning. On equal rank, `a` is returned.
PluginState graver(PluginState a, PluginState b) {
    // As monitoring plugins combine states: a known problem outranks an unknown outcome.
    const auto rank = [](PluginState state) {
        switch (state) {
        case PluginState::Ok: return 0;
        case PluginState::Unknown: return 1;
        case PluginState::Warning: return 2;
        case PluginState::Critical: return 3;
        }
        // Any value outside the four states ranks as UNKNOWN.
        return 1;
    };
    return rank(a) >= rank(b) ? a : b;
}

namespace {

// A name checked at every address: the worst of its addresses, and CRITICAL
// for any address that failed or serves another chain.
Assessment assessSweep(const CheckResult& name, const MonitoringOptions& options) {
    // The label comes from the swept name itself, not from one of its addresses.
    Assessment assessment;
    assessment.label = name.label();
    // With no address checked there is nothing to merge: the state is UNKNOWN and the name's error
    // is the summary.
    if (name.addressChecks.empty()) {
        assessment.state = PluginState::Unknown;
        assessment.summary = name.error;
        return assessment;
    }
    const SweepSummary summary = summariseSweep(name);
    assessment.state = PluginState::Ok;
    std::vector<std::string> problems;
    std::string worstOk;
    // Only addresses that answered are assessed here; failures reach the summary through
    // `summary.failed` below.
    for (const CheckResult& check : name.addressChecks) {
        if (!check.ok) continue;
        const Assessment one = assess(check, options);
        // The merged days left and lifetime share are each the smallest over the addresses, so the
        // soonest expiry drives the thresholds and the performance data.
        if (one.daysLeft && (!assessment.daysLeft || *one.daysLeft < *assessment.daysLeft)) assessment.daysLeft = one.daysLeft;
        if (one.lifetimeLeftPercent &&
            (!assessment.lifetimeLeftPercent || *one.lifetimeLeftPercent < *assessment.lifetimeLeftPercent))
            assessment.lifetimeLeftPercent = one.lifetimeLeftPercent;
        // Each non-OK address contributes "ADDRESS: summary". Only the first OK address's summary
        // is kept, to be shown when nothing is wrong.
        if (one.state != PluginState::Ok) problems.push_back(check.address + ": " + one.summary);
        else if (worstOk.empty()) worstOk = one.summary;
        assessment.state = graver(assessment.state, one.state);
    }
    if (!summary.sameChain()) {
        assessment.state = PluginState::Critical;
        std::string chains;
        for (const ChainGroup& group : summary.chains) {
            std::string where;
            for (const std::string& address : group.addresses) where += (where.empty() ? "" : " ") + address;
            chains += (chains.empty() ? "" : "; ") + group.leafSha256.substr(0, 16) + "... at " + where;
        }
        problems.push_back("chains differ: " + chains);
    }
    for (const auto& failure : summary.failed) {
        assessment.state = PluginState::Critical;
        problems.push_back(failure.first + " failed: " + failure.second);
    }
    // The summary starts with the sweep's line. Problems follow after ": "; without any, the first
    // OK address's summary follows after ", ".
    assessment.summary = sweepSummaryLine(summary);
    if (!problems.empty())
        assessment.summary += ": " + joined(problems);
    else if (!worstOk.empty())
        assessment.summary += ", " + worstOk;
    // These counts become extra performance data series beside days and lifetime.
    assessment.counts = {{"addresses", static_cast<long>(summary.checked)},
                         {"chains", static_cast<long>(summary.chains.size())},
                         {"failed", static_cast<long>(summary.failed.size())}};
    return assessment;
}

}  // namespace

Assessment assess(const CheckResult& result, const MonitoringOptions& options) {
    // A swept result holds its per-address checks and is merged by `assessSweep`, which calls back
    // here for each address.
    if (result.swept) return assessSweep(result, options);
    Assessment assessment;
    assessment.label = result.label();
    // A failed check is CRITICAL unless its failure stage is Input or Internal, which gives
    // UNKNOWN. Its error is the whole summary.
    if (!result.ok) {
        // A server that cannot be reached or will not complete the handshake is
        // down for its users: CRITICAL, as monitoring plugins have it.
        assessment.state = serverAtFault(result.diagnosis.failure.stage) ? PluginState::Critical : PluginState::Unknown;
        assessment.summary = result.error;
        return assessment;
    }
    const CheckDiagnosis& d = result.diagnosis;
    assessment.daysLeft = d.validity.fewestDaysLeft;
    assessment.state = PluginState::Ok;
    std::vector<std::string> problems;
    // Problems are recorded in the order they are raised, and that is the order of the summary.
    // Each one can only raise the state, never lower it.
    const auto problem = [&](PluginState state, const std::string& text) {
        assessment.state = graver(assessment.state, state);
        problems.push_back(text);
    };

    // Revoked is never OK, whatever was asked for.
    const bool revoked =
        findRevoked(d.revocation).certificate || says(d.stapled, "revoked") || says(d.queried, "revoked");
    // Raised before any option is consulted: a revoked certificate is CRITICAL even with no
    // --require-* given.
    if (revoked) problem(PluginState::Critical, revokedSummary(d));

    // Trusted as clients mean it: the selected profile trusts the chain and it names the host.
    const bool hostMatches = d.hostName.result == HostMatch::Matches;
    const bool verifies = isTrusted(d);
    const bool trusted = verifies && hostMatches;
    const ProfileAnswer& answer = d.judgement.selectedAnswer();
    if (options.requireTrusted && !verifies)
        problem(PluginState::Critical, "not trusted: " + (answer.judged ? answer.reason : d.trust.text));
    // A host mismatch is CRITICAL under --require-trusted as well as --require-host-match.
    if ((options.requireTrusted || options.requireHostMatch) && !hostMatches)
        problem(PluginState::Critical, hostMismatch(d.hostName));
    // Browsers fetch what is missing; other clients fail.
    if (options.requireTrusted && d.trust.trustedAfterFetch)
        problem(PluginState::Warning, "the server does not send its intermediate certificate");
    const bool ocspGood = says(d.stapled, "good") || says(d.queried, "good");
    // Skipped when revoked, since the revocation already made it CRITICAL with a better reason.
    if (options.requireOcspGood && !ocspGood && !revoked) problem(PluginState::Critical, ocspShortfall(d));
    // A Must-Staple certificate without its staple fails as an untrusted chain would.
    if ((options.requireTrusted || options.requireNotRevoked) && !d.revocation.mustStapleProblem.empty())
        problem(PluginState::Critical, d.revocation.mustStapleProblem);
    // Only a first entry at depth 0 is the server's own certificate. Otherwise `leafRevocation` is
    // null, and `leafGood` and `leafExempt` are both false.
    const CertificateRevocation* leafRevocation =
        !d.revocation.certificates.empty() && d.revocation.certificates.front().depth == 0 ? &d.revocation.certificates.front()
                                                                                           : nullptr;
    const bool leafGood = leafRevocation && leafRevocation->status == "good";
    // A short-lived certificate that names nowhere to ask needs no answer.
    const bool leafExempt = leafRevocation && leafRevocation->status.empty() && leafRevocation->notRequired;
    // Only a WARNING, and only when nothing revoked, approved or exempted the leaf. With soft fail
    // the same gap appears as a fact instead of a problem.
    if (options.requireNotRevoked && !revoked && !leafGood && !leafExempt && !options.revocationSoftFail)
        problem(PluginState::Warning, "no revocation answer for the server certificate (" +
                                          noAnswerReason(d.revocation, leafRevocation) + ")");

    // "57 days left" is built whenever days are known. It is shown as a threshold problem or, when
    // nothing is wrong, as a fact.
    std::string days;
    if (assessment.daysLeft) days = daysText(*assessment.daysLeft) + " left";
    // At most one branch fires, in this order. Expiry and not-yet-valid are CRITICAL even when
    // only --warn-days is set. The comparisons are strict: with --warn-days 30, 30 days left
    // passes and 29 warns.
    if (options.warnDays || options.critDays) {
        if (!assessment.daysLeft) {
            problem(PluginState::Unknown, "no validity to judge");
        } else if (d.validity.anyExpired) {
            problem(PluginState::Critical, "expired");
        } else if (d.validity.anyNotYetValid) {
            problem(PluginState::Critical, d.validity.leafNotYetValid ? "not yet valid"
                                                                      : "a certificate of the chain is not yet valid");
        } else if (options.critDays && *assessment.daysLeft < *options.critDays) {
            problem(PluginState::Critical, days + " (critical below " + std::to_string(*options.critDays) + ")");
        } else if (options.warnDays && *assessment.daysLeft < *options.warnDays) {
            problem(PluginState::Warning, days + " (warning below " + std::to_string(*options.warnDays) + ")");
        }
    }

    // The share of the server certificate's lifetime: a threshold that fits 6-day and 398-day certificates alike.
    assessment.lifetimeLeftPercent = d.validity.leafLifetimeLeftPercent;
    std::string share;
    if (assessment.lifetimeLeftPercent) share = percentText(*assessment.lifetimeLeftPercent) + " of its lifetime left";
    // Like days: with --crit-percent 10, 9.5% left is CRITICAL, and 10% is not.
    if (options.warnPercent || options.critPercent) {
        if (!assessment.lifetimeLeftPercent)
            problem(PluginState::Unknown, "no lifetime to judge");
        else if (options.critPercent && *assessment.lifetimeLeftPercent < *options.critPercent)
            problem(PluginState::Critical, share + " (critical below " + percentText(*options.critPercent) + ")");
        else if (options.warnPercent && *assessment.lifetimeLeftPercent < *options.warnPercent)
            problem(PluginState::Warning, share + " (warning below " + percentText(*options.warnPercent) + ")");
    }

    // Sent for old clients, off the path: worth a word, not an alarm.
    std::string note;
    // Each position indexes the presented chain; subjects are joined by "; " inside one pair of
    // parentheses.
    for (const int position : d.validity.unusedExpired)
        note += (note.empty() ? " (" : "; ") + std::string("sent but not used, and expired: ") +
                d.chain.presented.at(static_cast<std::size_t>(position)).subject;
    if (!note.empty()) note += ")";

    // With problems, the summary lists only them; the facts below are written only when nothing
    // went wrong.
    if (!problems.empty()) {
        assessment.summary = joined(problems) + note;
    } else {
        // A chain others fail on until its intermediate is fetched says so, in every profile.
        std::vector<std::string> facts{!trusted                   ? "not trusted"
                                       : d.trust.trustedAfterFetch ? "trusted after fetching the missing intermediate"
                                                                   : "trusted"};
        if (options.requireHostMatch) facts.push_back("host name matches");
        if (options.requireOcspGood) facts.push_back("OCSP good");
        // `leafGood` and `leafExempt` each imply a non-null `leafRevocation`, so the dereferences
        // are reached only with a leaf entry.
        if (options.requireNotRevoked)
            facts.push_back(leafGood     ? "not revoked (" + goodSources(*leafRevocation) + ")"
                            : leafExempt ? "revocation not required (" + leafRevocation->notRequiredReason + ")"
                                         : "no revocation answer (soft fail: " + noAnswerReason(d.revocation, leafRevocation) + ")");
        if (!days.empty()) facts.push_back(days);
        // Days are shown whenever known, but the lifetime share only when a percent threshold
        // asked for it.
        if ((options.warnPercent || options.critPercent) && !share.empty()) facts.push_back(share);
        assessment.summary = joined(facts) + note;
    }
    // The comparison with an earlier result is appended whatever the state.
    if (result.continuity) assessment.summary += "; since the earlier result: " + result.continuity->summary;
    return assessment;
}

void MonitoringReport::add(Assessment assessment) { m_assessments.push_back(std::move(assessment)); }

void MonitoringReport::addProblem(const std::string& problem) { m_problems.push_back(problem); }

// No assessment means nothing was judged: UNKNOWN, even with input problems.
PluginState MonitoringReport::state() const {
    if (m_assessments.empty()) return PluginState::Unknown;
    // An unreadable input starts the run at UNKNOWN, which any WARNING or CRITICAL target still
    // outranks: problems plus one WARNING target gives WARNING.
    PluginState state = m_problems.empty() ? PluginState::Ok : PluginState::Unknown;
    for (const Assessment& assessment : m_assessments) state = graver(state, assessment.state);
    return state;
}

namespace {

// A share for performance data: a number with at most one decimal, no sign.
std::string perfPercent(double percent) {
    // Drops `percentText`'s last character. The value then gets "%" appended, while the thresholds
    // get no unit.
    std::string text = percentText(percent);
    text.pop_back();
    return text;
}

}  // namespace

std::string MonitoringReport::perfData() const {
    // Day thresholds are ";WARN;CRIT", with an empty slot for the one not given: only --warn-days
    // 30 gives ";30;". With neither, nothing is appended.
    std::string thresholds;
    if (m_options.warnDays || m_options.critDays)
        thresholds = ";" + (m_options.warnDays ? std::to_string(*m_options.warnDays) : std::string()) + ";" +
                     (m_options.critDays ? std::to_string(*m_options.critDays) : std::string());
    const bool shares = m_options.warnPercent || m_options.critPercent;
    // Built always, but appended only when `shares` is true.
    const std::string shareThresholds =
        ";" + (m_options.warnPercent ? perfPercent(*m_options.warnPercent) : std::string()) + ";" +
        (m_options.critPercent ? perfPercent(*m_options.critPercent) : std::string());
    std::string data;
    // A label names one series: a target named again gets a number, from (2) on.
    std::set<std::string> used;
    for (const Assessment& assessment : m_assessments) {
        std::string name = perfLabel(oneLine(assessment.label));
        for (int seen = 2; !used.insert(name).second; ++seen)
            name = perfLabel(oneLine(assessment.label)) + " (" + std::to_string(seen) + ")";
        // A single target gets bare labels; with several, the target's name is part of each quoted
        // label.
        const std::string label = m_assessments.size() == 1 ? "days" : "'days " + name + "'";
        // "U": the value could not be determined.
        const std::string value = assessment.daysLeft ? std::to_string(*assessment.daysLeft) : "U";
        data += (data.empty() ? "" : " ") + label + "=" + value + thresholds;
        if (shares) {
            // The value carries "%" as its unit, or "U" when no lifetime share is known.
            const std::string shareLabel = m_assessments.size() == 1 ? "lifetime_left" : "'lifetime_left " + name + "'";
            data += " " + shareLabel + "=" +
                    (assessment.lifetimeLeftPercent ? perfPercent(*assessment.lifetimeLeftPercent) + "%" : "U") +
                    shareThresholds;
        }
        for (const auto& count : assessment.counts) {
            // Count labels are built from the assessment's label directly, not from the numbered
            // `name` above.
            const std::string name = m_assessments.size() == 1
                                         ? count.first
                                         : "'" + count.first + " " + perfLabel(oneLine(assessment.label)) + "'";
            data += " " + name + "=" + std::to_string(count.second);
        }
    }
    return data;
}

std::string MonitoringReport::text() const {
    const PluginState overall = state();
    std::string line = std::string("VELKOR ") + pluginStateName(overall) + " - ";
    // Without assessments the state is UNKNOWN. Only the first input problem is shown, with no
    // performance data.
    if (m_assessments.empty()) {
        line += "no target checked";
        if (!m_problems.empty()) line += ": " + oneLine(m_problems.front());
        return line + "\n";
    }
    // One target and no input problem: a single line, "VELKOR OK - host:443 trusted, 57 days left
    // | days=57".
    if (m_assessments.size() == 1 && m_problems.empty()) {
        const Assessment& only = m_assessments.front();
        return line + oneLine(only.label + " " + only.summary) + " | " + perfData() + "\n";
    }
    // Indexed by each state's enum value, 0 to 3.
    int counts[4] = {0, 0, 0, 0};
    for (const Assessment& assessment : m_assessments) ++counts[static_cast<int>(assessment.state)];
    line += std::to_string(m_assessments.size()) + " targets: ";
    std::vector<std::string> parts;
    // Counts are listed gravest first, and states with none are left out: "3 targets: 1 CRITICAL,
    // 2 OK".
    for (const PluginState state : {PluginState::Critical, PluginState::Warning, PluginState::Unknown, PluginState::Ok})
        if (counts[static_cast<int>(state)] > 0)
            parts.push_back(std::to_string(counts[static_cast<int>(state)]) + " " + pluginStateName(state));
    if (!m_problems.empty()) parts.push_back(std::to_string(m_problems.size()) + " unreadable input");
    std::string text = line + joined(parts) + " | " + perfData() + "\n";
    // After the headline come one UNKNOWN line per unreadable input, then one line per target with
    // its own state.
    for (const std::string& problem : m_problems) text += "UNKNOWN " + oneLine(problem) + "\n";
    for (const Assessment& assessment : m_assessments)
        text += std::string(pluginStateName(assessment.state)) + " " + oneLine(assessment.label + ": " + assessment.summary) + "\n";
    return text;
}
