/*
 * Turns a probe's outcome into metrics in a MetricSet. addProbeMetrics declares every family, then
 * adds addCheck's series either once without labels or once per swept address, labelled by that
 * address, followed by the name's overall success and the sweep's counts. addCheck reports
 * success, phase times, failure and verdict. When a chain was presented, it also reports how each
 * trust profile judges the chain, the host match and stapling. Finally it adds per-depth
 * certificate series through addCertificates and addRevocation. Text from a peer passes through
 * peerText before it becomes a label value.
 */
#include "probe_metrics.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "address_sweep.h"
#include "velkor/display_text.h"

namespace {

// Label values that come from a peer (names, reasons) are escaped as every
// other output escapes them, and cut: a label is no place for a document.
constexpr std::size_t kMaxLabelBytes = 1024;

// Escapes the text and cuts the result at kMaxLabelBytes.
std::string peerText(const std::string& text) { return quotedForDisplay(text, kMaxLabelBytes); }

// Indexed by position in addCheck's phases array, so both lists must keep the same order and
// length.
const char* phaseNames[] = {"lookup", "connect", "proxy_tunnel", "starttls", "handshake", "ocsp", "revocation"};

const char* stageLabel(FailureStage stage) {
    switch (stage) {
    case FailureStage::None: return "none";
    case FailureStage::Input: return "input";
    case FailureStage::NameLookup: return "name_lookup";
    case FailureStage::Connect: return "connect";
    case FailureStage::Proxy: return "proxy";
    case FailureStage::Protocol: return "protocol";
    case FailureStage::TlsHandshake: return "tls_handshake";
    case FailureStage::CertificateChain: return "certificate_chain";
    case FailureStage::Internal: return "internal";
    }
    // Reached only for a value outside the listed enumerators, which is then labelled internal.
    return "internal";
}

// Gives each family its type and help before any sample is added; addProbeMetrics calls it first
// on every run.
void declare(MetricSet& m) {
    m.declare("velkor_probe_success", MetricType::Gauge,
              "1 when the chain was obtained, the module's profile trusts it, it names the host and no "
              "certificate is known revoked");
    m.declare("velkor_probe_duration_seconds", MetricType::Gauge, "How long the probe took");
    m.declare("velkor_probe_timeout_seconds", MetricType::Gauge, "The time the probe was given");
    m.declare("velkor_probe_phase_duration_seconds", MetricType::Gauge, "Time spent in each phase of the check");
    m.declare("velkor_probe_failure", MetricType::Info, "Where and why the check failed, when it did");
    m.declare("velkor_probe_verdict", MetricType::Info, "The check's verdict in one line");
    m.declare("velkor_probe_addresses", MetricType::Gauge, "Addresses the name has (modules that check each one)");
    m.declare("velkor_probe_addresses_checked", MetricType::Gauge, "Addresses checked (at most the cap)");
    m.declare("velkor_probe_address_chains", MetricType::Gauge, "Different chains the addresses served");
    m.declare("velkor_chain_trusted", MetricType::Gauge, "1 when the profile trusts the chain, 0 when it refuses it");
    m.declare("velkor_chain_refusal", MetricType::Info, "Why a profile refuses the chain");
    m.declare("velkor_host_match", MetricType::Gauge, "1 when the server's certificate names the host checked");
    m.declare("velkor_tls_connection", MetricType::Info, "The TLS connection: version, cipher, group, signature");
    m.declare("velkor_ocsp_stapled", MetricType::Gauge, "1 when the server stapled an OCSP response");
    m.declare("velkor_certificate_must_staple", MetricType::Gauge,
              "1 when the server's certificate requires a stapled OCSP response");
    m.declare("velkor_certificate", MetricType::Info,
              "Each certificate of the chain as built (as presented when none was built), by depth from the "
              "server's own (0)");
    m.declare("velkor_certificate_not_before_timestamp_seconds", MetricType::Gauge, "Start of the validity period");
    m.declare("velkor_certificate_not_after_timestamp_seconds", MetricType::Gauge, "End of the validity period");
    m.declare("velkor_certificate_lifetime_remaining_ratio", MetricType::Gauge,
              "Share of the validity period still ahead, from 1 at notBefore to 0 at notAfter");
    m.declare("velkor_certificate_key_bits", MetricType::Gauge, "Size of the certificate's public key");
    m.declare("velkor_certificate_revocation_status", MetricType::Gauge,
              "1 for the revocation state each source gave: good, revoked, unknown (all verified), unverified, "
              "no_answer (asked, nothing usable came) or not_asked");
    m.declare("velkor_certificate_revocation_next_update_timestamp_seconds", MetricType::Gauge,
              "When a verified revocation answer says newer information will be there");
}

// Returns a copy of base with the extra pairs appended after its own; base itself is unchanged.
Labels with(const Labels& base, std::initializer_list<std::pair<std::string, std::string>> more) {
    Labels labels = base;
    labels.insert(labels.end(), more.begin(), more.end());
    return labels;
}

// Any other source gives null, and addRevocation skips that answer.
const char* sourceLabel(const std::string& source) {
    if (source == "OCSP") return "ocsp";
    if (source == "CRL") return "crl";
    if (source == "stapled OCSP") return "stapled_ocsp";
    return nullptr;
}

// How much a state says, to keep the most telling of several answers from one source.
int rank(const std::string& state) {
    // A later state is more telling. An unlisted state ranks 0, as low as not_asked. For example,
    // an unverified OCSP answer (2) and a good one (4) leave good.
    static const char* const kOrder[] = {"not_asked", "no_answer", "unverified", "unknown", "good", "revoked"};
    for (int i = 0; i < 6; ++i)
        if (state == kOrder[i]) return i;
    return 0;
}

std::string stateOf(const RevocationAnswer& answer) {
    // An empty status means nothing usable came. An unverified answer never reports its status,
    // and a verified status other than good, revoked or unknown also counts as unverified.
    if (answer.status.empty()) return "no_answer";
    if (!answer.verified) return "unverified";
    if (answer.status == "good" || answer.status == "revoked" || answer.status == "unknown") return answer.status;
    return "unverified";
}

void addRevocation(MetricSet& m, const Labels& base, const CheckDiagnosis& d, std::size_t depth) {
    const CertificateRevocation* record = nullptr;
    // When several records share this depth, the last one is kept; with none, record stays null.
    for (const CertificateRevocation& cert : d.revocation.certificates)
        if (cert.depth == static_cast<int>(depth)) record = &cert;
    std::vector<std::string> sources = {"ocsp", "crl"};
    // Stapled OCSP only concerns the server's own certificate, so only depth 0 gets that source.
    if (depth == 0) sources.push_back("stapled_ocsp");
    for (const std::string& source : sources) {
        std::string state = "not_asked";
        const RevocationAnswer* chosen = nullptr;
        static const std::vector<RevocationAnswer> kNone;
        // Without a record the loop runs over an empty list, so each source still gets exactly one
        // status series, not_asked.
        for (const RevocationAnswer& answer : record ? record->answers : kNone) {
            const char* label = sourceLabel(answer.source);
            if (!label || source != label) continue;
            const std::string candidate = stateOf(answer);
            // The first matching answer is always taken. A later answer replaces it only when it
            // ranks strictly higher, so on a tie the earlier answer stays.
            if (!chosen || rank(candidate) > rank(state)) {
                state = candidate;
                chosen = &answer;
            }
        }
        const Labels labels = with(base, {{"depth", std::to_string(depth)}, {"source", source}});
        m.add("velkor_certificate_revocation_status", with(labels, {{"state", state}}), 1);
        // A next-update time is published only from a verified answer whose time parses.
        if (chosen && chosen->verified)
            if (const std::optional<double> next = utcSeconds(chosen->nextUpdate))
                m.add("velkor_certificate_revocation_next_update_timestamp_seconds", labels, *next);
    }
}

void addCertificates(MetricSet& m, const Labels& base, const CheckDiagnosis& d) {
    // Depths follow the built chain when there is one, else the order the server presented.
    const std::vector<ChainCertificate>& chain = d.chain.built.empty() ? d.chain.presented : d.chain.built;
    const double now = static_cast<double>(std::time(nullptr));
    for (std::size_t depth = 0; depth < chain.size(); ++depth) {
        const ChainCertificate& cert = chain[depth];
        const Labels labels = with(base, {{"depth", std::to_string(depth)}});
        m.add("velkor_certificate",
              with(labels, {{"subject", peerText(cert.subject)},
                            {"issuer", peerText(cert.issuer)},
                            {"serial", peerText(cert.serialNumber)},
                            {"sha256", cert.sha256},
                            {"spki_sha256", cert.spkiSha256},
                            {"key_type", peerText(cert.facts.keyType)},
                            {"key_curve", peerText(cert.facts.keyCurve)},
                            {"signature_algorithm", peerText(cert.facts.signatureAlgorithm)},
                            {"presented", cert.presentedIndex >= 0 ? "true" : "false"}}),
              1);
        const std::optional<double> notBefore = utcSeconds(cert.notBefore);
        const std::optional<double> notAfter = utcSeconds(cert.notAfter);
        if (notBefore) m.add("velkor_certificate_not_before_timestamp_seconds", labels, *notBefore);
        if (notAfter) m.add("velkor_certificate_not_after_timestamp_seconds", labels, *notAfter);
        // Needs both ends parsed and a positive lifetime, which also keeps the division from being
        // by zero.
        if (notBefore && notAfter && cert.lifetimeSeconds > 0) {
            // Both ends count: the last second of notAfter is still valid.
            const double left = (*notAfter + 1 - now) / static_cast<double>(cert.lifetimeSeconds);
            m.add("velkor_certificate_lifetime_remaining_ratio", labels, std::clamp(left, 0.0, 1.0));
        }
        if (cert.facts.keyBits > 0) m.add("velkor_certificate_key_bits", labels, cert.facts.keyBits);
        // The trust anchor atop a chain that verified is trusted as it is: nobody is asked about it.
        const bool anchor = !d.chain.built.empty() && depth + 1 == chain.size() && (d.trust.trusted || d.trust.trustedAfterFetch);
        if (!anchor) addRevocation(m, base, d, depth);
    }
}

// All four must hold: the check completed, the module's profile trusts the chain, the certificate
// names the host, and findRevoked finds no revoked certificate.
bool succeeded(const CheckResult& result, const ProbeModule& module) {
    const CheckDiagnosis& d = result.diagnosis;
    return result.ok && trustedBy(d, module.profile) && d.hostName.result == HostMatch::Matches &&
           !findRevoked(d.revocation).certificate;
}

// The metrics of one check; `base` labels them (its address in a sweep).
void addCheck(MetricSet& m, const Labels& base, const CheckResult& result, const ProbeModule& module) {
    const CheckDiagnosis& d = result.diagnosis;
    m.add("velkor_probe_success", base, succeeded(result, module) ? 1 : 0);
    const Timings& t = d.timings;
    // These are milliseconds, divided by 1000 below, in the order of phaseNames.
    const long phases[] = {t.lookupMs, t.connectMs, t.tunnelMs, t.dialogueMs, t.handshakeMs, t.ocspMs, t.revocationMs};
    for (std::size_t i = 0; i < std::size(phases); ++i)
        m.add("velkor_probe_phase_duration_seconds", with(base, {{"phase", phaseNames[i]}}),
              static_cast<double>(phases[i]) / 1000);
    // The failure is also reported when the diagnosis succeeded but the result is not ok. The
    // result's own error, when set, is used instead of the diagnosis's reason.
    if (!d.succeeded() || !result.ok) {
        const std::string reason = result.error.empty() ? d.failure.reason : result.error;
        m.add("velkor_probe_failure", with(base, {{"stage", stageLabel(d.failure.stage)}, {"reason", peerText(reason)}}), 1);
    }
    m.add("velkor_probe_verdict", with(base, {{"verdict", peerText(diagnosisVerdict(d))}}), 1);

    // What the chain is worth, whenever there is one.
    const bool hasChain = !d.chain.presented.empty();
    if (hasChain) {
        // All three profiles are reported, whatever the module's profile; only the module's
        // profile decides success.
        for (const TrustProfile profile : {TrustProfile::Library, TrustProfile::Browser, TrustProfile::Strict}) {
            const bool trusted = trustedBy(d, profile);
            const Labels labels = with(base, {{"profile", trustProfileName(profile)}});
            m.add("velkor_chain_trusted", labels, trusted ? 1 : 0);
            if (!trusted) {
                const ProfileAnswer& answer = d.judgement.answer(profile);
                // A judged refusal gives its own reason; a profile that was not judged falls back
                // to the library's trust text.
                m.add("velkor_chain_refusal", with(labels, {{"reason", peerText(answer.judged ? answer.reason : d.trust.text)}}), 1);
            }
        }
        // A host that was not checked gets no series, rather than a 0.
        if (d.hostName.result != HostMatch::NotChecked)
            m.add("velkor_host_match", base, d.hostName.result == HostMatch::Matches ? 1 : 0);
        m.add("velkor_ocsp_stapled", base, d.stapled.present ? 1 : 0);
        m.add("velkor_certificate_must_staple", base, d.revocation.mustStaple ? 1 : 0);
    }
    // With an empty protocol there is no TLS connection, so this series is skipped.
    if (!d.connection.protocol.empty())
        m.add("velkor_tls_connection",
              with(base, {{"version", d.connection.protocol},
                          {"cipher", d.connection.cipher},
                          {"group", d.connection.group},
                          {"signature_algorithm", d.connection.signatureAlgorithm},
                          {"address", d.connection.address}}),
              1);
    // With no chain at all this adds no series.
    addCertificates(m, base, d);
}

}  // namespace

bool probeSucceeded(const ProbeOutcome& outcome, const ProbeModule& module) {
    const CheckResult& result = outcome.result;
    if (!result.swept) return succeeded(result, module);
    // A sweep succeeds only when the name's result is ok, at least one address was swept, and
    // every address's check succeeded.
    if (!result.ok || result.addressChecks.empty()) return false;
    for (const CheckResult& check : result.addressChecks)
        if (!succeeded(check, module)) return false;
    return true;
}

bool trustedBy(const CheckDiagnosis& d, TrustProfile profile) {
    const ProfileAnswer& answer = d.judgement.answer(profile);
    // A profile's own judgement, once made, overrides the library's verification.
    if (answer.judged) return answer.trusted;
    if (profile == TrustProfile::Library) return d.trust.trusted;
    // Browser and Strict also accept a chain the library trusted only after fetching an
    // intermediate.
    return d.trust.trusted || d.trust.trustedAfterFetch;
}

std::optional<double> utcSeconds(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char rest = 0;
    // Exactly six fields must be read. Any character after the seconds makes the count 7, and a
    // short text makes it less, so both are refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &rest) != 6)
        return std::nullopt;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC, where mktime would use local time.
    return static_cast<double>(timegm(&parts));
}

void addProbeMetrics(MetricSet& m, const ProbeOutcome& outcome, const ProbeModule& module) {
    declare(m);
    const CheckResult& result = outcome.result;
    if (!result.swept) {
        // A single check's series carry no address label.
        addCheck(m, {}, result, module);
    } else {
        // The name's success: every address's. Each address's facts carry its address.
        const SweepSummary summary = summariseSweep(result);
        // Each address's series carry its address label; the unlabelled success below is the
        // name's.
        for (const CheckResult& check : result.addressChecks) addCheck(m, {{"address", check.address}}, check, module);
        m.add("velkor_probe_success", {}, probeSucceeded(outcome, module) ? 1 : 0);
        // The name's own failure is reported only when there are no address results to carry one.
        if (!result.ok && result.addressChecks.empty())
            m.add("velkor_probe_failure",
                  {{"stage", stageLabel(result.diagnosis.failure.stage)}, {"reason", peerText(result.error)}}, 1);
        m.add("velkor_probe_addresses", {}, static_cast<double>(summary.found));
        m.add("velkor_probe_addresses_checked", {}, static_cast<double>(summary.checked));
        m.add("velkor_probe_address_chains", {}, static_cast<double>(summary.chains.size()));
    }
    m.add("velkor_probe_duration_seconds", {}, outcome.seconds);
    m.add("velkor_probe_timeout_seconds", {}, outcome.budgetSeconds);
}
