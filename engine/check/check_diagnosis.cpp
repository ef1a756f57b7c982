/*
 * Turns a CheckDiagnosis into a one-line verdict and a multi-section text report, either for a
 * server check or for a certificate file. diagnosisVerdict ranks the outcomes in this order:
 * failure, a verified revocation from the revocation report, a revoked OCSP answer, distrust, a
 * host mismatch, a demand for a client certificate, trust after fetching an intermediate, and
 * finally plain trust. For a successful check, diagnosisText writes the verdict, then the trust
 * answers, the host name, validity, both chains with their problems, and the connection and
 * revocation facts. A server check also gets the route, the dialogue before TLS and the timings.
 * Text from the peer is escaped where it is written, and a server's whole report is escaped once
 * more at the end.
 */
#include "velkor/check_diagnosis.h"

#include <cmath>
#include <cctype>
#include <sstream>

#include "revocation/answer_freshness.h"
#include "trust/trust_directory.h"
#include "velkor/display_text.h"

namespace {

// Names, URLs and reasons may come from the server, its certificates or its responders.
std::string shown(const std::string& text) { return escapeForDisplay(text); }
// These fixed lengths are used to split durations, so leap seconds and clock changes are not
// counted.
constexpr long long kSecondsPerDay = 86400;
constexpr long long kSecondsPerHour = 3600;
// A certificate may carry thousands of names; the text lists this many.
constexpr std::size_t kNamesListed = 100;

// Whole days rounded down, and under two days the hours too: "1 day 5 hours".
std::string durationText(long long seconds) {
    // e.g. 129600 seconds is 1 day with 43200 s left over, so 12 hours: "1 day 12 hours"; 200000
    // seconds gives "2 days" alone.
    const long days = static_cast<long>(seconds / kSecondsPerDay);
    if (days >= 2) return daysText(days);
    const long long hours = (seconds % kSecondsPerDay) / kSecondsPerHour;
    return daysText(days) + " " + std::to_string(hours) + (hours == 1 ? " hour" : " hours");
}

std::string namesText(const std::vector<AlternativeName>& names) {
    std::string text;
    // Only the first kNamesListed names are written; e.g. 130 names end with "and 30 more".
    for (std::size_t i = 0; i < names.size() && i < kNamesListed; ++i) {
        text += i == 0 ? "" : ", ";
        text += alternativeNameKindText(names[i].kind);
        // A name with an empty value is written by its kind alone.
        if (!names[i].value.empty()) text += " " + shown(names[i].value);
    }
    if (names.size() > kNamesListed) text += " and " + std::to_string(names.size() - kNamesListed) + " more";
    return text;
}

void listFacts(std::ostringstream& out, const CertificateFacts& facts) {
    out << "    key " << keyText(facts) << "; signature " << shown(facts.signatureAlgorithm) << "\n";
    if (!facts.alternativeNames.empty()) out << "    alternative names: " << namesText(facts.alternativeNames) << "\n";
}

// Only an answer whose signer was verified counts; a "revoked" status without that is left out of
// the verdict.
bool revoked(const OcspAnswer& answer) { return answer.signerVerified && answer.status == "revoked"; }

// An answer used a little outside its own period says so.
std::string clockSkewText(long skewSeconds) {
    // Zero skew means the answer was used within its own period, so nothing is added.
    if (skewSeconds == 0) return {};
    const std::string allowance =
        ", within the " + std::to_string(kClockSkewAllowanceSeconds) + " s allowed for clock skew";
    // Negative skew is an answer issued ahead of this clock, positive skew is one used after its
    // next update; e.g. -40 gives ", issued 40 s ahead of this computer's clock" followed by the
    // allowance.
    if (skewSeconds < 0) return ", issued " + std::to_string(-skewSeconds) + " s ahead of this computer's clock" + allowance;
    return ", used " + std::to_string(skewSeconds) + " s after its next update" + allowance;
}

std::string describeAnswer(const OcspAnswer& answer) {
    // A problem outranks presence, so an unusable answer shows its problem and not its status; any
    // other present answer is written as signature verified.
    if (!answer.problem.empty()) return "not usable: " + shown(answer.problem);
    if (!answer.present) return "none";
    std::string text = answer.status;
    if (answer.status == "revoked") {
        // The time and reason are added only for a revoked status, and each only when it is
        // present.
        if (!answer.revocationTime.empty()) text += " since " + answer.revocationTime;
        if (!answer.revocationReason.empty()) text += " (" + answer.revocationReason + ")";
    }
    return text + ", signature verified" + clockSkewText(answer.clockSkewSeconds);
}

// A file's certificates are listed where a server sends them: say which.
void listChain(std::ostringstream& out, const std::vector<ChainCertificate>& chain, bool built, bool file) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const ChainCertificate& cert = chain[i];
        // The number is the certificate's position in the list being written.
        out << "  " << i << " " << shown(cert.subject);
        // In the built chain each certificate says where it came from: its presented position, a
        // fetch, or otherwise the trust store.
        if (built) {
            if (cert.presentedIndex >= 0)
                out << (file ? " [in the file as " : " [sent as ") << cert.presentedIndex << "]";
            else
                out << (cert.fetched ? " [fetched]" : " [trust store]");
        }
        out << "\n    valid until " << cert.notAfter << " (" << timeLeftText(cert.secondsLeft) << ")";
        if (cert.expired) out << ", EXPIRED";
        if (cert.notYetValid) out << ", NOT YET VALID";
        out << "\n";
        // The lifetime line appears only when lifetimeLeftPercent gives a value.
        if (const std::optional<double> left = lifetimeLeftPercent(cert))
            out << "    valid from " << cert.notBefore << ", a lifetime of " << durationText(cert.lifetimeSeconds)
                << ", " << percentText(*left) << " of it left\n";
        // The built chain repeats what was sent; only its other certificates get their facts.
        if (!built || cert.presentedIndex < 0) listFacts(out, cert.facts);
        out << "    SHA-256 " << cert.sha256 << "\n";
        // The key hash line is left out when it is empty.
        if (!cert.spkiSha256.empty()) out << "    key SHA-256 " << cert.spkiSha256 << "\n";
    }
}

std::string describeRevocationAnswer(const RevocationAnswer& a) {
    std::string text = a.source;
    if (!a.url.empty()) text += " " + shown(a.url);
    text += ": ";
    // An empty status means no answer; its problem, or "none", goes in parentheses.
    if (a.status.empty()) {
        text += "no answer (" + (a.problem.empty() ? std::string("none") : shown(a.problem)) + ")";
    } else {
        text += a.status;
        if (a.status == "revoked") {
            if (!a.revocationTime.empty()) text += " since " + a.revocationTime;
            // Unlike the OCSP text, the revocation reason here is escaped, because it comes from
            // the answer.
            if (!a.revocationReason.empty()) text += " (" + shown(a.revocationReason) + ")";
        }
        text += ", signature verified";
        if (!a.crlNumber.empty()) text += ", CRL number " + a.crlNumber;
        if (!a.thisUpdate.empty()) text += ", issued " + a.thisUpdate;
        if (!a.nextUpdate.empty()) text += ", next update " + a.nextUpdate;
        text += clockSkewText(a.clockSkewSeconds);
    }
    // The elapsed time is written only for answers that have a URL.
    if (!a.url.empty()) text += ", " + std::to_string(a.elapsedMs) + " ms";
    if (!a.cache.empty()) text += " [" + shown(a.cache) + "]";
    return text;
}

// The delta CRL beside a CRL: whether it was used, and what it said.
std::string describeDelta(const DeltaCrlAnswer& delta) {
    std::string text = "delta CRL";
    if (!delta.url.empty()) text += " " + shown(delta.url);
    text += ": ";
    if (!delta.used) {
        text += "not used (" + (delta.problem.empty() ? std::string("none") : shown(delta.problem)) + ")";
    } else {
        // An empty listed value means the certificate is not listed and "removed" means the delta
        // takes it off the CRL; any other value reads as revoked.
        text += delta.listed.empty() ? "used, the certificate is not listed"
                                     : delta.listed == "removed" ? "used, it removes the certificate from the CRL"
                                                                 : "used, it lists the certificate as revoked";
        text += ", CRL number " + delta.crlNumber;
        if (!delta.thisUpdate.empty()) text += ", issued " + delta.thisUpdate;
        if (!delta.nextUpdate.empty()) text += ", next update " + delta.nextUpdate;
        text += clockSkewText(delta.clockSkewSeconds);
    }
    if (!delta.url.empty()) text += ", " + std::to_string(delta.elapsedMs) + " ms";
    if (!delta.cache.empty()) text += " [" + shown(delta.cache) + "]";
    return text;
}

void listRevocation(std::ostringstream& out, const RevocationReport& report) {
    out << "Revocation:";
    // Both notes can end up on the same line when checking was turned off and no certificate was
    // present.
    if (!report.checked) out << " CRLs and the chain's responders not asked (turned off)";
    if (report.certificates.empty()) out << " no certificate to ask about";
    out << "\n";
    if (!report.notAskedReason.empty()) out << "  not asked: " << shown(report.notAskedReason) << "\n";
    for (const CertificateRevocation& cert : report.certificates) {
        out << "  " << cert.depth << " " << shown(cert.subject) << ": ";
        // A certificate's own status comes first; without one it is either not required, with its
        // reason, or unanswered.
        if (!cert.status.empty()) out << cert.status << "\n";
        else if (cert.notRequired) out << "not required (" << cert.notRequiredReason << ")\n";
        else out << "no answer\n";
        for (const RevocationAnswer& answer : cert.answers) {
            out << "    " << describeRevocationAnswer(answer) << "\n";
            // The delta line appears only when there is a delta URL or a delta problem.
            if (!answer.delta.url.empty() || !answer.delta.problem.empty())
                out << "      " << describeDelta(answer.delta) << "\n";
        }
    }
    // The Must-Staple line appears only when the certificate demands stapling; an empty problem
    // means the demand was met.
    if (report.mustStaple)
        out << "Must-Staple: " << (report.mustStapleProblem.empty() ? "a stapled OCSP response was sent as required"
                                                                    : shown(report.mustStapleProblem))
            << "\n";
}

std::string chainProblems(const ChainAnalysis& chain, bool file) {

    std::string problems;
    // Each problem is joined to the one before it by a semicolon.
    const auto add = [&problems](const std::string& text) { problems += (problems.empty() ? "" : "; ") + text; };
    // The missing issuer is named by the subject that verification could not climb above, as set
    // by the chain builder.
    if (chain.missingIntermediate)
        add("the issuer of " + shown(chain.missingIssuerOf) +
            (file ? " is not in the file" : " was not sent") +
            " and is not in the trust store (a missing intermediate, or an untrusted root)");
    if (chain.wrongOrder) add(file ? "the certificates are in the wrong order" : "the certificates were sent in the wrong order");
    if (!chain.unused.empty()) {
        std::string positions;
        for (const int index : chain.unused) positions += (positions.empty() ? "" : ", ") + std::to_string(index);
        add((file ? "in the file but not used: " : "sent but not used: ") + positions);
    }
    for (const int again : chain.repeated) {
        // For each repeated position, the loop finds the first earlier certificate with the same
        // SHA-256; e.g. position 3 matching position 1 gives "(at 1 and 3)". If none matches,
        // first ends up equal to the repeat.
        const ChainCertificate& cert = chain.presented.at(static_cast<std::size_t>(again));
        int first = 0;
        while (first < again && chain.presented[static_cast<std::size_t>(first)].sha256 != cert.sha256) ++first;
        add((file ? "in the file twice: " : "sent twice: ") + cert.subject + " (at " + std::to_string(first) + " and " + std::to_string(again) + ")");
    }
    if (chain.rootSent) add(file ? "the file holds a root certificate" : "the server sends a root certificate");
    return problems;
}

std::string bracketed(const std::string& address) {
    // Any colon marks an IPv6 address, which is bracketed so that the port after it reads clearly;
    // "::1" becomes "[::1]".
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::string listed(const std::vector<std::string>& addresses) {
    std::string text;
    for (const std::string& address : addresses) text += (text.empty() ? "" : ", ") + address;
    return text;
}

// Which addresses the check had, which it tried and which it used, and the proxy.
void describeRoute(std::ostringstream& out, const ConnectionRoute& r) {
    // A proxy with no chosen address means the proxy did the lookup, so no local addresses are
    // listed.
    if (!r.proxy.empty() && r.connectTo.empty()) {
        out << "Addresses: looked up by the proxy\n";
    } else if (!r.connectTo.empty()) {
        out << "Address: " << r.connectTo << ", chosen instead of the host's own\n";
    } else if (!r.lookedUp.empty() && r.addressCount > 0) {
        // The address line needs both the looked-up name and at least one found address; otherwise
        // nothing is written.
        out << "Addresses: " << shown(r.lookedUp) << " has " << r.addressCount
            << (r.addressCount == 1 ? " address: " : " addresses: ") << listed(r.addresses);
        // When fewer addresses were kept than found, only the kept ones are listed and the note
        // names the cap.
        if (r.addressCount > r.addresses.size())
            out << " (the first " << r.addresses.size() << " in the order tried; at most " << r.addressCap
                << " are tried)";
        out << "\n";
    }
    // One attempt that connected says no more than the address used.
    const bool onlyTheOneUsed = r.attempts.size() == 1 && r.attempts.front().connected;
    // Several attempts, or a single one that failed, are listed with their outcomes and separated
    // by semicolons.
    if (!r.attempts.empty() && !onlyTheOneUsed) {
        out << (r.proxy.empty() ? "Attempts:" : "Attempts to the proxy:");
        for (std::size_t i = 0; i < r.attempts.size(); ++i) {
            const AddressAttempt& a = r.attempts[i];
            out << (i ? ";" : "") << " " << bracketed(a.address) << " port " << a.port << " " << shown(a.outcome);
        }
        out << "\n";
    }
    // Behind a proxy the used address is the proxy's, not the host's.
    if (!r.usedAddress.empty())
        out << "Address used: " << (r.proxy.empty() ? "" : "the proxy's, ") << r.usedAddress << " port " << r.usedPort
            << "\n";
    if (!r.proxy.empty()) {
        out << "Proxy: " << r.proxy << " (from " << r.proxySource << ")";
        if (r.proxyAuthentication) out << ", with authentication";
        if (!r.proxyAnswer.empty()) out << ", answered: " << shown(r.proxyAnswer);
        out << "\n";
    } else if (!r.noProxyEntry.empty()) {
        out << "Proxy: none, the host matches " << r.noProxyEntry << " in " << r.noProxyVariable << "\n";
    }
}

// Who gives each answer, as the diagnosis names them.
const char* answererName(TrustProfile profile) {
    // Any value outside the three profiles falls through to "browsers".
    switch (profile) {
    case TrustProfile::Library: return "the TLS library";
    case TrustProfile::Browser: return "browsers";
    case TrustProfile::Strict: return "strict validators";
    }
    return "browsers";
}

std::string joinedNames(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// "Trusted by the TLS library, refused by browsers and strict validators: the leaf's key is DSA".
std::string answersText(const TrustJudgement& j) {
    struct Group {
        bool trusted;
        std::string reason;
        std::vector<std::string> names;
    };
    std::vector<Group> groups;
    // Profiles go in a fixed order (library, browser, strict), and neighbours with the same
    // verdict and reason share a group; e.g. a trusting library with browser and strict refusing
    // for one reason gives two groups.
    for (const TrustProfile profile : {TrustProfile::Library, TrustProfile::Browser, TrustProfile::Strict}) {
        const ProfileAnswer& a = j.answer(profile);
        if (!groups.empty() && groups.back().trusted == a.trusted && groups.back().reason == a.reason)
            groups.back().names.push_back(answererName(profile));
        else
            groups.push_back(Group{a.trusted, a.reason, {answererName(profile)}});
    }
    std::string text;
    for (const Group& group : groups) {
        // A refusal ends with its reason: what follows it is set apart more clearly.
        if (&group != &groups.front()) text += (&group)[-1].trusted ? ", " : "; ";
        text += (group.trusted ? "trusted by " : "refused by ") + joinedNames(group.names);
        if (!group.trusted) text += ": " + shown(group.reason);
    }
    // The first letter is raised to upper case, so "trusted by" becomes "Trusted by".
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

std::string pathText(const std::vector<std::string>& subjects) {
    std::string text;
    // Subjects run from first to last joined by " > ", each one escaped.
    for (const std::string& subject : subjects) text += (text.empty() ? "" : " > ") + shown(subject);
    return text;
}

std::string violationText(const RuleViolation& v) {
    std::string text = shown(v.text);
    if (!v.found.empty()) text += " (" + shown(v.found) + ")";
    // The rule, its source and its depth are always in the brackets; the subject is added only
    // when it is known.
    text += " [" + v.rule + "; " + v.source + "; depth " + std::to_string(v.depth);
    if (!v.subject.empty()) text += ", " + shown(v.subject);
    return text + "]";
}

bool samePaths(const ProfileAnswer& a, const ProfileAnswer& b) {
    // Two answers count as the same only with an equal chosen path hash, verdict and stop reason,
    // and the same refused paths in the same order, compared by hash and reason.
    if (a.pathSha256 != b.pathSha256 || a.trusted != b.trusted || a.refused.size() != b.refused.size() ||
        a.searchStopped != b.searchStopped)
        return false;
    for (std::size_t i = 0; i < a.refused.size(); ++i)
        if (a.refused[i].sha256 != b.refused[i].sha256 || a.refused[i].reason != b.refused[i].reason) return false;
    return true;
}

// The paths each profile chose and refused, the rules they break, and the findings.
void listJudgement(std::ostringstream& out, const TrustJudgement& j) {
    // The selected profile decides the verdict; the "as of" time is shown only when the judgement
    // carries one.
    out << "Profile: " << trustProfileName(j.selected) << " (the verdict follows it)";
    if (!j.at.empty()) out << "; judged as of " << j.at << " UTC";
    out << "\n";
    // Only the browser and strict profiles list their paths here; the library's error goes on the
    // trust line.
    for (const TrustProfile profile : {TrustProfile::Browser, TrustProfile::Strict}) {
        const ProfileAnswer& a = j.answer(profile);
        out << "Paths for " << answererName(profile) << ":";
        // A strict answer that matches the browser's is not repeated, but its broken rules are
        // still listed.
        if (profile == TrustProfile::Strict && samePaths(a, j.browser)) {
            out << " as for browsers\n";
        } else {
            out << "\n";
            if (a.trusted)
                out << "  chosen: " << pathText(a.pathSubjects)
                    << (a.otherPath ? " (another path than the library's)" : "") << "\n";
            for (const RefusedPath& refused : a.refused)
                out << "  refused: " << pathText(refused.subjects) << ": " << shown(refused.reason) << "\n";
            // Refused paths beyond those kept are given only as a count.
            if (a.refusedNotKept > 0) out << "  ... and " << a.refusedNotKept << " more refused paths\n";
            if (!a.searchStopped.empty()) out << "  search ended " << shown(a.searchStopped) << "\n";
        }
        for (const RuleViolation& v : a.violations)
            out << "  rule broken: " << violationText(v) << "\n";
    }
    out << "Findings:";
    if (j.findings.empty()) out << " none";
    out << "\n";
    for (const RuleViolation& v : j.findings) out << "  " << violationText(v) << "\n";
}

void listHostName(std::ostringstream& out, const HostNameCheck& h) {
    out << "Host name: ";
    switch (h.result) {
    case HostMatch::NotChecked: out << "not checked\n"; break;
    case HostMatch::Matches:
        out << shown(h.checkedName) << " matches the certificate's " << alternativeNameKindText(h.matchedBy.kind)
            << (h.matchedBy.kind == AlternativeName::Kind::Dns ? " name " : " entry ") << shown(h.matchedBy.value)
            << "\n";
        break;
    case HostMatch::DoesNotMatch:
        out << shown(h.checkedName) << " does not match the certificate";
        if (!h.reason.empty()) out << ": " << shown(h.reason);
        out << "\n";
        break;
    }
}

}  // namespace

// The selected profile's answer decides when it was judged; otherwise the library verdict decides,
// and a success after fetching a missing intermediate also counts.
bool isTrusted(const CheckDiagnosis& d) {
    const ProfileAnswer& answer = d.judgement.selectedAnswer();
    if (answer.judged) return answer.trusted;
    return d.trust.trusted || d.trust.trustedAfterFetch;
}

const char* failureStageName(FailureStage stage) {
    switch (stage) {
    case FailureStage::None: return "none";
    case FailureStage::Input: return "input";
    case FailureStage::NameLookup: return "name lookup";
    case FailureStage::Connect: return "connect";
    case FailureStage::Proxy: return "proxy";
    case FailureStage::Protocol: return "protocol";
    case FailureStage::TlsHandshake: return "TLS handshake";
    case FailureStage::CertificateChain: return "certificate chain";
    case FailureStage::Internal: return "internal";
    }
    return "unknown";
}

// The first verified revoked answer in report order is returned; an empty finding has a null
// certificate and answer.
RevokedFinding findRevoked(const RevocationReport& report) {
    for (const CertificateRevocation& cert : report.certificates)
        for (const RevocationAnswer& answer : cert.answers)
            if (answer.verified && answer.status == "revoked") return RevokedFinding{&cert, &answer};
    return {};
}

std::string diagnosisVerdict(const CheckDiagnosis& d) {
    // A failed check gives its failure reason as the whole verdict.
    if (!d.succeeded()) return shown(d.failure.reason);
    // A verified revocation of any certificate of the chain outranks everything else.
    if (const RevokedFinding found = findRevoked(d.revocation); found.certificate) {
        std::string text = "Revoked: " + shown(found.certificate->subject) + " (" + found.answer->source;
        if (!found.answer->revocationReason.empty()) text += ", " + shown(found.answer->revocationReason);
        return text + ")";
    }
    if (revoked(d.queried) || revoked(d.stapled)) {
        // When both OCSP answers are revoked, the stapled one is cited.
        const OcspAnswer& answer = revoked(d.stapled) ? d.stapled : d.queried;
        std::string text = std::string("Revoked: ") +
                           (d.chain.presented.empty() ? "the server certificate" : shown(d.chain.presented.front().subject)) +
                           " (" + (revoked(d.stapled) ? "stapled OCSP" : "OCSP");
        if (!answer.revocationReason.empty()) text += ", " + shown(answer.revocationReason);
        return text + ")";
    }
    if (!isTrusted(d)) {
        const ProfileAnswer& answer = d.judgement.selectedAnswer();
        // A judged profile gives its own reason; otherwise the library's error text is used.
        return "Not trusted: " + (answer.judged ? shown(answer.reason) : d.trust.text);
    }
    // A host mismatch ranks after distrust, so an untrusted chain with a wrong name reads as not
    // trusted.
    if (d.hostName.result == HostMatch::DoesNotMatch) return "Host name does not match";
    if (d.clientCertificateRequired) return "The server requires a client certificate";
    if (d.trust.trustedAfterFetch) return "Trusted after fetching the missing intermediate";
    return "Trusted";
}

std::string dialogueText(const CheckDiagnosis& d) {
    // An empty protocol means no dialogue took place, and nothing is written.
    if (d.dialogue.protocol.empty()) return {};
    std::ostringstream out;
    out << "Before TLS: " << d.dialogue.protocol << " dialogue (" << d.timings.dialogueMs << " ms)\n";
    for (const DialogueLine& line : d.dialogue.lines)
        out << "  " << line.atMs << " ms " << (line.fromServer ? "S: " : "C: ") << shown(line.text) << "\n";
    // Lines beyond those kept are given only as a count.
    if (d.dialogue.linesNotKept > 0) out << "  ... and " << d.dialogue.linesNotKept << " lines more\n";
    return out.str();
}

std::string diagnosisText(const CheckDiagnosis& d) {
    std::ostringstream out;
    out << "Verdict: " << diagnosisVerdict(d) << "\n";
    if (d.ofFile()) out << "File: " << d.file << "\n";
    if (!d.succeeded()) {
        out << "Failed at: " << failureStageName(d.failure.stage) << "\n";
        out << "Reason: " << shown(d.failure.reason) << "\n";
    } else {
        if (d.clientCertificateRequired)
            out << "Handshake: not completed: the server requires a client certificate (it sent its chain first)\n";
        // A name that does not match is what a browser would refuse first.
        const bool hostMismatch = d.hostName.result == HostMatch::DoesNotMatch;
        // A mismatched name is written before trust; a matching or unchecked name comes after the
        // judgement.
        if (hostMismatch) listHostName(out, d.hostName);
        const bool judged = d.judgement.selectedAnswer().judged;
        if (judged) {
            out << "Trust: " << answersText(d.judgement) << "\n";
            const ProfileAnswer& library = d.judgement.library;
            // The library's error details are added whenever the library refused, whatever the
            // other profiles said.
            if (!library.trusted) {
                out << "  the TLS library: error " << library.libraryCode << ": " << shown(library.reason);
                if (library.errorDepth >= 0) out << ", at depth " << library.errorDepth;
                out << "\n";
            }
        } else {
            out << "Trust: " << (d.trust.trusted ? "trusted" : "not trusted");
            if (!d.trust.trusted) {
                out << " (error " << d.trust.code << ": " << d.trust.text;
                if (d.trust.errorDepth >= 0) out << ", at depth " << d.trust.errorDepth;
                out << ")";
            }
            out << "\n";
        }
        // A fetch that made the chain trusted and a fetch that did not help are each reported with
        // the place fetched from.
        if (d.trust.trustedAfterFetch)
            out << "  trusted after fetching the missing intermediate from " << shown(d.trust.fetchedFrom) << "\n";
        else if (!d.trust.fetchedFrom.empty())
            out << "  fetching the missing intermediate from " << shown(d.trust.fetchedFrom)
                << " did not help: " << shown(d.trust.fetchFailure) << "\n";
        if (judged) listJudgement(out, d.judgement);
        if (!hostMismatch) listHostName(out, d.hostName);

        const ValiditySummary& v = d.validity;
        std::vector<std::string> validity;
        if (v.leafExpired) validity.push_back("the server certificate has expired");
        if (v.leafNotYetValid) validity.push_back("the server certificate is not yet valid");
        // Chain-wide expiry or early validity is mentioned only when the leaf is not already the
        // one named, so the same fact is not written twice.
        if (v.anyExpired && !v.leafExpired) validity.push_back("a certificate of the chain as built has expired");
        if (v.anyNotYetValid && !v.leafNotYetValid)
            validity.push_back("a certificate of the chain as built is not yet valid");
        if (v.fewestDaysLeft)
            validity.push_back("fewest days left in the chain as built: " + timeLeftText(v.fewestSecondsLeft) + " (" +
                               shown(v.fewestDaysSubject) + ")");
        // Positions come from the analysis; at() throws if one falls outside the presented chain.
        for (const int position : v.unusedExpired)
            validity.push_back("sent but not used, and expired: " +
                               shown(d.chain.presented.at(static_cast<std::size_t>(position)).subject) + " (at " +
                               std::to_string(position) + ")");
        out << "Validity:";
        // With nothing to report, "Validity:" stands alone on its line.
        for (std::size_t i = 0; i < validity.size(); ++i) out << (i == 0 ? " " : "; ") << validity[i];
        out << "\n";

        out << (d.ofFile() ? "Chain as in the file:\n" : "Chain as presented:\n");
        listChain(out, d.chain.presented, false, d.ofFile());
        out << "Chain as built:\n";
        listChain(out, d.chain.built, true, d.ofFile());
        const std::string problems = chainProblems(d.chain, d.ofFile());
        out << "Chain problems: " << (problems.empty() ? "none" : problems) << "\n";
        // Trust anchors of the program's own, when its folder holds any file.
        if (!d.trustFolder.files.empty()) out << "Program's CA folder: " << shown(trustFolderText(d.trustFolder)) << "\n";
        // A file was read without any network: no connection, nothing asked.
        if (d.ofFile()) {
            out << "Connection: none, read from a file\n";
            out << "OCSP responder: not asked\n";
            // A file report stops here, before connection facts, revocation, route, dialogue and
            // timings.
            return out.str();
        }

        const ConnectionFacts& c = d.connection;
        out << "Connection: " << c.protocol << ", " << c.cipher;
        if (!c.group.empty()) out << ", key exchange " << c.group;
        if (!c.signatureAlgorithm.empty()) out << ", signature " << c.signatureAlgorithm;
        if (!c.signatureScheme.empty()) out << " (" << c.signatureScheme << ")";
        // An IPv6 address is bracketed as in bracketed(), so the port stays readable.
        out << ", to " << (c.address.find(':') != std::string::npos ? "[" + c.address + "]" : c.address) << " port "
            << c.port << "\n";

        out << "OCSP stapling: " << (d.stapled.present ? describeAnswer(d.stapled) : "not stapled") << "\n";
        out << "OCSP responder: ";
        // An empty responder URL means no OCSP responder was asked.
        if (d.ocspResponder.empty())
            out << "not asked\n";
        else
            out << shown(d.ocspResponder) << ": " << describeAnswer(d.queried) << "\n";
        listRevocation(out, d.revocation);
        out << transparencyText(d.transparency);
    }
    // A failed file check also ends here, without route or timings.
    if (d.ofFile()) return out.str();
    describeRoute(out, d.route);
    out << dialogueText(d);
    const Timings& t = d.timings;
    out << "Timings: lookup " << t.lookupMs << " ms, connect " << t.connectMs << " ms, ";
    // The tunnel and dialogue times are listed only when a proxy or a dialogue was used.
    if (!d.route.proxy.empty()) out << "tunnel " << t.tunnelMs << " ms, ";
    if (!d.dialogue.protocol.empty()) out << d.dialogue.protocol << " dialogue " << t.dialogueMs << " ms, ";
    out << "handshake " << t.handshakeMs << " ms, OCSP " << t.ocspMs << " ms, revocation " << t.revocationMs
        << " ms, total " << t.totalMs << " ms\n";
    // Each peer text above is escaped where it is written; this catches
    // whatever a later line forgets. Escaping escaped text changes nothing.
    return escapeForDisplay(out.str(), true);
}

std::string percentText(double percent) {
    // Rounded down, so that a certificate never looks fresher than it is.
    const auto tenths = static_cast<long long>(std::floor(percent * 10 + 1e-9));
    return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + "%";
}

// One day forward or back takes the singular.
std::string daysText(long days) { return std::to_string(days) + (days == 1 || days == -1 ? " day" : " days"); }

std::string timeLeftText(long long secondsLeft) {
    // Negative seconds are written as time since expiry; e.g. -90000 gives "expired 1 day 1 hour
    // ago".
    if (secondsLeft < 0) return "expired " + durationText(-secondsLeft) + " ago";
    return durationText(secondsLeft) + " left";
}
