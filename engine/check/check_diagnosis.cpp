#include "velkor/check_diagnosis.h"

#include <sstream>

#include "trust/trust_directory.h"
#include "velkor/display_text.h"

namespace {

// Names, URLs and reasons may come from the server, its certificates or its responders.
std::string shown(const std::string& text) { return escapeForDisplay(text); }
constexpr long long kSecondsPerDay = 86400;
constexpr long long kSecondsPerHour = 3600;
// A certificate may carry thousands of names; the text lists this many.
constexpr std::size_t kNamesListed = 100;

// Whole days rounded down, and under two days the hours too: "1 day 5 hours".
std::string durationText(long long seconds) {
    const long days = static_cast<long>(seconds / kSecondsPerDay);
    if (days >= 2) return daysText(days);
    const long long hours = (seconds % kSecondsPerDay) / kSecondsPerHour;
    return daysText(days) + " " + std::to_string(hours) + (hours == 1 ? " hour" : " hours");
}

std::string namesText(const std::vector<AlternativeName>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < kNamesListed; ++i) {
        text += i == 0 ? "" : ", ";
        text += alternativeNameKindText(names[i].kind);
        if (!names[i].value.empty()) text += " " + shown(names[i].value);
    }
    if (names.size() > kNamesListed) text += " and " + std::to_string(names.size() - kNamesListed) + " more";
    return text;
}

void listFacts(std::ostringstream& out, const CertificateFacts& facts) {
    out << "    key " << keyText(facts) << "; signature " << shown(facts.signatureAlgorithm) << "\n";
    if (!facts.alternativeNames.empty()) out << "    alternative names: " << namesText(facts.alternativeNames) << "\n";
}

bool revoked(const OcspAnswer& answer) { return answer.signerVerified && answer.status == "revoked"; }

std::string describeAnswer(const OcspAnswer& answer) {
    if (!answer.problem.empty()) return "not usable: " + shown(answer.problem);
    if (!answer.present) return "none";
    std::string text = answer.status;
    if (answer.status == "revoked") {
        if (!answer.revocationTime.empty()) text += " since " + answer.revocationTime;
        if (!answer.revocationReason.empty()) text += " (" + answer.revocationReason + ")";
    }
    return text + ", signature verified";
}

// A file's certificates are listed where a server sends them: say which.
void listChain(std::ostringstream& out, const std::vector<ChainCertificate>& chain, bool built, bool file) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const ChainCertificate& cert = chain[i];
        out << "  " << i << " " << shown(cert.subject);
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
        // The built chain repeats what was sent; only its other certificates get their facts.
        if (!built || cert.presentedIndex < 0) listFacts(out, cert.facts);
        out << "    SHA-256 " << cert.sha256 << "\n";
    }
}

std::string describeRevocationAnswer(const RevocationAnswer& a) {
    std::string text = a.source;
    if (!a.url.empty()) text += " " + shown(a.url);
    text += ": ";
    if (a.status.empty()) {
        text += "no answer (" + (a.problem.empty() ? std::string("none") : shown(a.problem)) + ")";
    } else {
        text += a.status;
        if (a.status == "revoked") {
            if (!a.revocationTime.empty()) text += " since " + a.revocationTime;
            if (!a.revocationReason.empty()) text += " (" + a.revocationReason + ")";
        }
        text += ", signature verified";
        if (!a.thisUpdate.empty()) text += ", issued " + a.thisUpdate;
        if (!a.nextUpdate.empty()) text += ", next update " + a.nextUpdate;
    }
    if (!a.url.empty()) text += ", " + std::to_string(a.elapsedMs) + " ms";
    if (!a.cache.empty()) text += " [" + a.cache + "]";
    return text;
}

void listRevocation(std::ostringstream& out, const RevocationReport& report) {
    out << "Revocation:";
    if (!report.checked) out << " CRLs and the chain's responders not asked (turned off)";
    if (report.certificates.empty()) out << " no certificate to ask about";
    out << "\n";
    for (const CertificateRevocation& cert : report.certificates) {
        out << "  " << cert.depth << " " << shown(cert.subject) << ": "
            << (cert.status.empty() ? std::string("no answer") : cert.status) << "\n";
        for (const RevocationAnswer& answer : cert.answers) out << "    " << describeRevocationAnswer(answer) << "\n";
    }
    if (report.mustStaple)
        out << "Must-Staple: " << (report.mustStapleProblem.empty() ? "a stapled OCSP response was sent as required"
                                                                    : report.mustStapleProblem)
            << "\n";
}

std::string chainProblems(const ChainAnalysis& chain, bool file) {

    std::string problems;
    const auto add = [&problems](const std::string& text) { problems += (problems.empty() ? "" : "; ") + text; };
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
        const ChainCertificate& cert = chain.presented.at(static_cast<std::size_t>(again));
        int first = 0;
        while (first < again && chain.presented[static_cast<std::size_t>(first)].sha256 != cert.sha256) ++first;
        add((file ? "in the file twice: " : "sent twice: ") + cert.subject + " (at " + std::to_string(first) + " and " + std::to_string(again) + ")");
    }
    if (chain.rootSent) add(file ? "the file holds a root certificate" : "the server sends a root certificate");
    return problems;
}

std::string bracketed(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::string listed(const std::vector<std::string>& addresses) {
    std::string text;
    for (const std::string& address : addresses) text += (text.empty() ? "" : ", ") + address;
    return text;
}

// Which addresses the check had, which it tried and which it used, and the proxy.
void describeRoute(std::ostringstream& out, const ConnectionRoute& r) {
    if (!r.proxy.empty() && r.connectTo.empty()) {
        out << "Addresses: looked up by the proxy\n";
    } else if (!r.connectTo.empty()) {
        out << "Address: " << r.connectTo << ", chosen instead of the host's own\n";
    } else if (!r.lookedUp.empty() && r.addressCount > 0) {
        out << "Addresses: " << shown(r.lookedUp) << " has " << r.addressCount
            << (r.addressCount == 1 ? " address: " : " addresses: ") << listed(r.addresses);
        if (r.addressCount > r.addresses.size())
            out << " (the first " << r.addresses.size() << " in the order tried; at most " << r.addressCap
                << " are tried)";
        out << "\n";
    }
    // One attempt that connected says no more than the address used.
    const bool onlyTheOneUsed = r.attempts.size() == 1 && r.attempts.front().connected;
    if (!r.attempts.empty() && !onlyTheOneUsed) {
        out << (r.proxy.empty() ? "Attempts:" : "Attempts to the proxy:");
        for (std::size_t i = 0; i < r.attempts.size(); ++i) {
            const AddressAttempt& a = r.attempts[i];
            out << (i ? ";" : "") << " " << bracketed(a.address) << " port " << a.port << " " << shown(a.outcome);
        }
        out << "\n";
    }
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

}  // namespace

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

RevokedFinding findRevoked(const RevocationReport& report) {
    for (const CertificateRevocation& cert : report.certificates)
        for (const RevocationAnswer& answer : cert.answers)
            if (answer.verified && answer.status == "revoked") return RevokedFinding{&cert, &answer};
    return {};
}

std::string diagnosisVerdict(const CheckDiagnosis& d) {
    if (!d.succeeded()) return shown(d.failure.reason);
    // A verified revocation of any certificate of the chain outranks everything else.
    if (const RevokedFinding found = findRevoked(d.revocation); found.certificate) {
        std::string text = "Revoked: " + shown(found.certificate->subject) + " (" + found.answer->source;
        if (!found.answer->revocationReason.empty()) text += ", " + shown(found.answer->revocationReason);
        return text + ")";
    }
    if (revoked(d.queried) || revoked(d.stapled)) {
        const OcspAnswer& answer = revoked(d.stapled) ? d.stapled : d.queried;
        std::string text = std::string("Revoked: ") +
                           (d.chain.presented.empty() ? "the server certificate" : shown(d.chain.presented.front().subject)) +
                           " (" + (revoked(d.stapled) ? "stapled OCSP" : "OCSP");
        if (!answer.revocationReason.empty()) text += ", " + shown(answer.revocationReason);
        return text + ")";
    }
    if (!d.trust.trusted && !d.trust.trustedAfterFetch) return "Not trusted: " + d.trust.text;
    if (d.hostName.result == HostMatch::DoesNotMatch) return "Host name does not match";
    if (d.clientCertificateRequired) return "The server requires a client certificate";
    if (d.trust.trustedAfterFetch) return "Trusted after fetching the missing intermediate";
    return "Trusted";
}

std::string dialogueText(const CheckDiagnosis& d) {
    if (d.dialogue.protocol.empty()) return {};
    std::ostringstream out;
    out << "Before TLS: " << d.dialogue.protocol << " dialogue (" << d.timings.dialogueMs << " ms)\n";
    for (const DialogueLine& line : d.dialogue.lines)
        out << "  " << line.atMs << " ms " << (line.fromServer ? "S: " : "C: ") << shown(line.text) << "\n";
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
        out << "Trust: " << (d.trust.trusted ? "trusted" : "not trusted");
        if (!d.trust.trusted) {
            out << " (error " << d.trust.code << ": " << d.trust.text;
            if (d.trust.errorDepth >= 0) out << ", at depth " << d.trust.errorDepth;
            out << ")";
        }
        out << "\n";
        if (d.trust.trustedAfterFetch)
            out << "  trusted after fetching the missing intermediate from " << shown(d.trust.fetchedFrom) << "\n";
        else if (!d.trust.fetchedFrom.empty())
            out << "  fetching the missing intermediate from " << shown(d.trust.fetchedFrom)
                << " did not help: " << shown(d.trust.fetchFailure) << "\n";

        out << "Host name: ";
        switch (d.hostName.result) {
        case HostMatch::NotChecked: out << "not checked\n"; break;
        case HostMatch::Matches:
            out << shown(d.hostName.checkedName) << " matches the certificate's "
                << alternativeNameKindText(d.hostName.matchedBy.kind)
                << (d.hostName.matchedBy.kind == AlternativeName::Kind::Dns ? " name " : " entry ")
                << shown(d.hostName.matchedBy.value) << "\n";
            break;
        case HostMatch::DoesNotMatch:
            out << shown(d.hostName.checkedName) << " does not match the certificate";
            if (!d.hostName.reason.empty()) out << ": " << shown(d.hostName.reason);
            out << "\n";
            break;
        }

        const ValiditySummary& v = d.validity;
        std::vector<std::string> validity;
        if (v.leafExpired) validity.push_back("the server certificate has expired");
        if (v.leafNotYetValid) validity.push_back("the server certificate is not yet valid");
        if (v.anyExpired && !v.leafExpired) validity.push_back("a certificate of the chain as built has expired");
        if (v.anyNotYetValid && !v.leafNotYetValid)
            validity.push_back("a certificate of the chain as built is not yet valid");
        if (v.fewestDaysLeft)
            validity.push_back("fewest days left in the chain as built: " + timeLeftText(v.fewestSecondsLeft) + " (" +
                               shown(v.fewestDaysSubject) + ")");
        for (const int position : v.unusedExpired)
            validity.push_back("sent but not used, and expired: " +
                               shown(d.chain.presented.at(static_cast<std::size_t>(position)).subject) + " (at " +
                               std::to_string(position) + ")");
        out << "Validity:";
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
            return out.str();
        }

        const ConnectionFacts& c = d.connection;
        out << "Connection: " << c.protocol << ", " << c.cipher;
        if (!c.group.empty()) out << ", key exchange " << c.group;
        if (!c.signatureAlgorithm.empty()) out << ", signature " << c.signatureAlgorithm;
        if (!c.signatureScheme.empty()) out << " (" << c.signatureScheme << ")";
        out << ", to " << (c.address.find(':') != std::string::npos ? "[" + c.address + "]" : c.address) << " port "
            << c.port << "\n";

        out << "OCSP stapling: " << (d.stapled.present ? describeAnswer(d.stapled) : "not stapled") << "\n";
        out << "OCSP responder: ";
        if (d.ocspResponder.empty())
            out << "not asked\n";
        else
            out << shown(d.ocspResponder) << ": " << describeAnswer(d.queried) << "\n";
        listRevocation(out, d.revocation);
    }
    if (d.ofFile()) return out.str();
    describeRoute(out, d.route);
    out << dialogueText(d);
    const Timings& t = d.timings;
    out << "Timings: lookup " << t.lookupMs << " ms, connect " << t.connectMs << " ms, ";
    if (!d.route.proxy.empty()) out << "tunnel " << t.tunnelMs << " ms, ";
    if (!d.dialogue.protocol.empty()) out << d.dialogue.protocol << " dialogue " << t.dialogueMs << " ms, ";
    out << "handshake " << t.handshakeMs << " ms, OCSP " << t.ocspMs << " ms, revocation " << t.revocationMs
        << " ms, total " << t.totalMs << " ms\n";
    // Each peer text above is escaped where it is written; this catches
    // whatever a later line forgets. Escaping escaped text changes nothing.
    return escapeForDisplay(out.str(), true);
}

std::string daysText(long days) { return std::to_string(days) + (days == 1 || days == -1 ? " day" : " days"); }

std::string timeLeftText(long long secondsLeft) {
    if (secondsLeft < 0) return "expired " + durationText(-secondsLeft) + " ago";
    return durationText(secondsLeft) + " left";
}
