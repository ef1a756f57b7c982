/*
 * Gathers the leaf's SCTs from its embedded list, the handshake's TLS extension and any stapled
 * OCSP response, in that order, and judges each against the log its id finds in the list. Each
 * signed entry is encoded at most once: the precertificate entry for embedded SCTs and the
 * certificate entry for the others. With a log list, the judged SCTs and their logs go to the CT
 * policy, and a stale list adds a note. transparencyFinding turns an evaluated but unmet policy
 * into a finding, and the name functions give each enum value its display word.
 */
#include "ct/transparency.h"

#include <algorithm>
#include <cstdint>

#include "ct/base64.h"
#include "ct/ct_policy.h"
#include "ct/sct_signature.h"
#include "x509/certificate_fields.h"
#include "x509/lifetime_limits.h"

namespace {

// Turns the list's age in seconds into whole days for the stale-list note.
constexpr std::int64_t kDay = 86400;

// Takes the reading by value so its SCTs and problem can be moved out; a reading may give both
// SCTs and a problem, and both are kept.
void gather(SctListReading reading, std::vector<ParsedSct>& all, std::vector<std::string>& problems) {
    for (ParsedSct& sct : reading.scts) all.push_back(std::move(sct));
    if (!reading.problem.empty()) problems.push_back(std::move(reading.problem));
}

// The display fields are filled first, whatever the outcome. The reasons are then tried in a fixed
// order: an unknown version, no list, an unlisted log, no entry, and only then the signature
// itself.
SignedTimestamp judge(const ParsedSct& parsed, const CtLog* log, const TransparencyInput& input,
                      const std::optional<SctEntry>& entry) {
    SignedTimestamp sct;
    sct.source = parsed.source;
    sct.version = parsed.version;
    sct.logId = base64Encode(parsed.logId);
    // A timestamp above INT64_MAX would turn negative in a plain cast, so it is clamped: 2^63
    // becomes INT64_MAX.
    sct.timestampMs = static_cast<std::int64_t>(std::min<std::uint64_t>(parsed.timestampMs, INT64_MAX));
    sct.timestamp = utcText(sct.timestampMs / 1000);
    sct.signatureAlgorithm = sctAlgorithmText(parsed);
    if (log) {
        sct.logName = log->description;
        sct.logOperator = log->operatorName;
        sct.logState = log->state;
        if (log->stateSince) sct.logStateSince = utcText(*log->stateSince);
    }
    if (parsed.version != 0) {
        sct.signature = SctSignature::NotChecked;
        // The version is zero-based, so a parsed 1 is reported as "SCT version 2".
        sct.problem = "SCT version " + std::to_string(parsed.version + 1) + " is not known";
    } else if (!input.logs) {
        sct.signature = SctSignature::UnknownLog;
        sct.problem = "no log list to find the log's key in";
    } else if (!log) {
        sct.signature = SctSignature::UnknownLog;
        sct.problem = "the log is not in the log list";
    } else if (!entry) {
        sct.signature = SctSignature::NotChecked;
        // An embedded SCT without an issuer has no precertificate entry. Any other missing entry
        // means encoding the certificate failed.
        sct.problem = parsed.source == SctSource::Embedded && !input.issuer
                          ? "the issuer's certificate, whose key the log signed with the certificate, is not known"
                          : "the certificate cannot be encoded as the log signed it";
    } else {
        // verifySctSignature writes its reason into sct.problem.
        sct.signature = verifySctSignature(parsed, *entry, log->key, sct.problem);
    }
    return sct;
}

}  // namespace

const char* sctSourceName(SctSource source) {
    switch (source) {
    case SctSource::Embedded: return "embedded";
    case SctSource::TlsExtension: return "TLS extension";
    case SctSource::StapledOcsp: return "stapled OCSP";
    }
    // Reached only for a value outside the enumerators.
    return "embedded";
}

const char* ctLogStateName(CtLogState state) {
    switch (state) {
    case CtLogState::Unknown: return "unknown";
    case CtLogState::Pending: return "pending";
    case CtLogState::Qualified: return "qualified";
    case CtLogState::Usable: return "usable";
    case CtLogState::ReadOnly: return "readonly";
    case CtLogState::Retired: return "retired";
    case CtLogState::Rejected: return "rejected";
    }
    return "unknown";
}

const char* sctSignatureName(SctSignature signature) {
    switch (signature) {
    case SctSignature::Verified: return "verified";
    case SctSignature::Invalid: return "invalid";
    case SctSignature::UnknownLog: return "unknown log";
    case SctSignature::NotChecked: return "not checked";
    }
    return "not checked";
}

std::size_t CertificateTransparency::verifiedCount() const {
    return static_cast<std::size_t>(std::count_if(timestamps.begin(), timestamps.end(), [](const SignedTimestamp& sct) {
        return sct.signature == SctSignature::Verified;
    }));
}

CertificateTransparency assessTransparency(const TransparencyInput& input) {
    CertificateTransparency result;
    // Without a leaf, checked stays false and nothing else is filled.
    if (!input.leaf) return result;
    result.checked = true;
    result.requested = input.requested;

    std::vector<ParsedSct> all;
    gather(embeddedScts(input.leaf), all, result.problems);
    gather(input.tlsExtension, all, result.problems);
    if (input.stapled) gather(stapledScts(input.stapled, input.stapledLength), all, result.problems);

    // Each entry is encoded once for all the SCTs over it.
    const bool anyEmbedded = std::any_of(all.begin(), all.end(), [](const ParsedSct& sct) { return sct.source == SctSource::Embedded; });
    // The precertificate entry also needs the issuer; when there is none it stays empty, and judge
    // reports that the issuer is unknown.
    const bool anyDelivered = std::any_of(all.begin(), all.end(), [](const ParsedSct& sct) { return sct.source != SctSource::Embedded; });
    const std::optional<SctEntry> precertificate =
        anyEmbedded && input.issuer ? precertificateEntry(input.leaf, input.issuer) : std::nullopt;
    const std::optional<SctEntry> certificate = anyDelivered ? certificateEntry(input.leaf) : std::nullopt;

    // Kept index for index with result.timestamps, with null for an unlisted log, and passed with
    // them to the policy.
    std::vector<const CtLog*> logs;
    for (const ParsedSct& parsed : all) {
        const CtLog* log = input.logs ? input.logs->find(parsed.logId) : nullptr;
        logs.push_back(log);
        result.timestamps.push_back(
            judge(parsed, log, input, parsed.source == SctSource::Embedded ? precertificate : certificate));
    }

    const std::int64_t now = input.nowMs / 1000;
    // Without a list, policy.evaluated keeps its default false. The text is either "not evaluated:
    // no log list was given" or the list's problem after "no log list: ".
    if (!input.logs) {
        result.logList.problem = input.logListProblem;
        result.policy.text = "not evaluated: no log list" +
                             (input.logListProblem.empty() ? std::string(" was given") : ": " + input.logListProblem);
        return result;
    }
    result.logList = input.logs->describe(now);
    CtPolicyContext context;
    // Unreadable lifetimes give value_or(1) - 1 = 0; a lifetime of 7776001 gives 7776000.
    context.validitySeconds = lifetimeSeconds(input.leaf).value_or(1) - 1;
    context.notAfter = epochSeconds(X509_get0_notAfter(input.leaf)).value_or(0);
    context.nowMs = input.nowMs;
    result.policy = evaluateCtPolicy(result.timestamps, logs, context);
    // An ageSeconds of -1 (no time named) never exceeds the limit. At 75 days, 6480000 > 6048000,
    // and the note says "75 days old".
    if (result.logList.ageSeconds > kStaleLogListSeconds)
        result.policy.text += "; the log list is " + std::to_string(result.logList.ageSeconds / kDay) +
                              " days old, and Chrome enforces no CT with a list older than 70 days";
    return result;
}

std::optional<RuleViolation> transparencyFinding(const CertificateTransparency& transparency,
                                                 const std::string& leafSubject) {
    // No finding without a list or when the policy is met.
    if (!transparency.policy.evaluated || transparency.policy.met) return std::nullopt;
    RuleViolation finding;
    finding.rule = "leaf.ct.policy";
    finding.text = "the server's certificate does not meet Chrome's Certificate Transparency policy";
    finding.source = "Chrome Certificate Transparency Policy";
    finding.depth = 0;
    finding.subject = leafSubject;
    finding.found = transparency.policy.text;
    return finding;
}
