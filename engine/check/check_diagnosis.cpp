#include "velkor/check_diagnosis.h"

#include <sstream>

#include "velkor/display_text.h"

namespace {

// Names, URLs and reasons may come from the server, its certificates or its responders.
std::string shown(const std::string& text) { return escapeForDisplay(text); }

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

void listChain(std::ostringstream& out, const std::vector<ChainCertificate>& chain, bool built) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const ChainCertificate& cert = chain[i];
        out << "  " << i << " " << shown(cert.subject);
        if (built) {
            if (cert.presentedIndex >= 0)
                out << " [sent as " << cert.presentedIndex << "]";
            else
                out << (cert.fetched ? " [fetched]" : " [trust store]");
        }
        out << "\n    valid until " << cert.notAfter << " (" << cert.daysLeft << " days)";
        if (cert.expired) out << ", EXPIRED";
        if (cert.notYetValid) out << ", NOT YET VALID";
        out << "\n    SHA-256 " << cert.sha256 << "\n";
    }
}

std::string chainProblems(const ChainAnalysis& chain) {
    std::string problems;
    const auto add = [&problems](const std::string& text) { problems += (problems.empty() ? "" : "; ") + text; };
    if (chain.missingIntermediate)
        add("the issuer of " + shown(chain.missingIssuerOf) +
            " was not sent and is not in the trust store (a missing intermediate, or an untrusted root)");
    if (chain.wrongOrder) add("the certificates were sent in the wrong order");
    if (!chain.unused.empty()) {
        std::string positions;
        for (const int index : chain.unused) positions += (positions.empty() ? "" : ", ") + std::to_string(index);
        add("sent but not used: " + positions);
    }
    if (chain.rootSent) add("the server sends a root certificate");
    return problems;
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

std::string diagnosisVerdict(const CheckDiagnosis& d) {
    if (!d.succeeded()) return shown(d.failure.reason);
    if (revoked(d.queried) || revoked(d.stapled)) return "Not trusted: the certificate is revoked";
    if (!d.trust.trusted && !d.trust.trustedAfterFetch) return "Not trusted: " + d.trust.text;
    if (d.hostName.result == HostMatch::DoesNotMatch) return "Host name does not match";
    if (d.clientCertificateRequired) return "The server requires a client certificate";
    if (d.trust.trustedAfterFetch) return "Trusted after fetching the missing intermediate";
    return "Trusted";
}

std::string diagnosisText(const CheckDiagnosis& d) {
    std::ostringstream out;
    out << "Verdict: " << diagnosisVerdict(d) << "\n";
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
        case HostMatch::Matches: out << shown(d.hostName.checkedName) << " matches the certificate\n"; break;
        case HostMatch::DoesNotMatch: out << shown(d.hostName.checkedName) << " does not match the certificate\n"; break;
        }

        out << "Validity:";
        if (d.validity.leafExpired) out << " the server certificate has expired;";
        if (d.validity.leafNotYetValid) out << " the server certificate is not yet valid;";
        if (d.validity.anyExpired && !d.validity.leafExpired) out << " a certificate of the chain has expired;";
        if (d.validity.anyNotYetValid && !d.validity.leafNotYetValid) out << " a certificate of the chain is not yet valid;";
        if (d.validity.fewestDaysLeft)
            out << " fewest days left " << *d.validity.fewestDaysLeft << " (" << shown(d.validity.fewestDaysSubject) << ")";
        out << "\n";

        out << "Chain as presented:\n";
        listChain(out, d.chain.presented, false);
        out << "Chain as built:\n";
        listChain(out, d.chain.built, true);
        const std::string problems = chainProblems(d.chain);
        out << "Chain problems: " << (problems.empty() ? "none" : problems) << "\n";

        const ConnectionFacts& c = d.connection;
        out << "Connection: " << c.protocol << ", " << c.cipher;
        if (!c.group.empty()) out << ", key exchange " << c.group;
        if (!c.signatureAlgorithm.empty()) out << ", signature " << c.signatureAlgorithm;
        out << ", to " << (c.address.find(':') != std::string::npos ? "[" + c.address + "]" : c.address) << " port "
            << c.port << "\n";

        out << "OCSP stapling: " << (d.stapled.present ? describeAnswer(d.stapled) : "not stapled") << "\n";
        out << "OCSP responder: ";
        if (d.ocspResponder.empty())
            out << "not asked\n";
        else
            out << shown(d.ocspResponder) << ": " << describeAnswer(d.queried) << "\n";
    }
    const Timings& t = d.timings;
    out << "Timings: lookup " << t.lookupMs << " ms, connect " << t.connectMs << " ms, handshake " << t.handshakeMs
        << " ms, OCSP " << t.ocspMs << " ms, total " << t.totalMs << " ms\n";
    return out.str();
}
