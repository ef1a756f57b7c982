// A DER certificate from a peer, through everything that reads its fields:
// the Details page, the Chain rows, the diagnosis (alternative names of
// every kind, the key, the host name match), the AIA URLs, and the
// profiles' rules and findings (the certificate alone, and as a path it
// issues and ends in).
#include <cstddef>
#include <cstdint>

#include <openssl/err.h>

#include "fuzz_check.h"
#include "trust/profile_rules.h"
#include "velkor/openssl_handles.h"
#include "velkor/page_text.h"
#include "velkor/ssl_checker.h"
#include "x509/authority_info_access.h"
#include "x509/chain_analysis.h"
#include "x509/issuer_fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned char* cursor = data;
    // d2i_X509 advances the cursor and ignores any trailing bytes. The size is narrowed to long as
    // the call requires.
    const X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(size)));
    // Parse errors are cleared so that the later check for an empty error queue tests only the
    // rules.
    ERR_clear_error();
    if (!cert) return 0;

    const CertificateInfo info = SSLChecker::extractCertificateInfo(cert.get());
    fuzzcheck::require(fuzzcheck::freeOfControlBytes(info.subject), "the subject shows no control byte");
    fuzzcheck::require(fuzzcheck::freeOfControlBytes(info.issuer), "the issuer shows no control byte");
    for (const std::string& name : info.subjectAltNames)
        fuzzcheck::require(fuzzcheck::freeOfControlBytes(name), "an alternative name shows no control byte");
    // 40 hex digits are the 20 bytes of a SHA-1 digest.
    fuzzcheck::require(info.thumbprint.size() == 40, "the SHA-1 thumbprint has 40 hex digits");
    fuzzcheck::require(fuzzcheck::displaySafe(certificateDetailsText(info).text, true),
                       "the Details page shows nothing raw that could drive a terminal");
    // A one-certificate chain is enough to render row 0 through chainRow.
    CertificateChain chain;
    chain.certificates.push_back(info);
    for (const std::string& cell : chainRow(chain, 0))
        fuzzcheck::require(fuzzcheck::displaySafe(cell, false), "a Chain cell shows nothing raw");

    const ChainCertificate described = describeChainCertificate(cert.get());
    // 64 hex digits are the 32 bytes of a SHA-256 digest.
    fuzzcheck::require(described.sha256.size() == 64, "the SHA-256 fingerprint has 64 hex digits");
    for (const AlternativeName& name : described.facts.alternativeNames)
        fuzzcheck::require(fuzzcheck::freeOfControlBytes(name.value), "an alternative name shows no control byte");
    fuzzcheck::require(fuzzcheck::freeOfControlBytes(keyText(described.facts)), "the key shows no control byte");
    fuzzcheck::require(fuzzcheck::freeOfControlBytes(described.facts.signatureAlgorithm),
                       "the signature algorithm shows no control byte");

    // A DNS name and a bracketed IPv6 literal, so that both the name and the address matching
    // paths run.
    for (const char* host : {"fuzz.test", "[::1]"}) {
        const HostNameCheck check = checkHostName(cert.get(), host);
        fuzzcheck::require(fuzzcheck::freeOfControlBytes(check.matchedBy.value),
                           "the matching entry shows no control byte");
    }
    X509* raw = cert.get();
    for (const bool anchored : {false, true}) {
        // The anchored path lists the certificate twice, as the leaf and as the anchor that issues
        // it.
        const std::vector<X509*> path = anchored ? std::vector<X509*>{raw, raw} : std::vector<X509*>{raw};
        // Findings and the Browser and Strict profile results are gathered into one list, so the
        // checks below cover every violation.
        std::vector<RuleViolation> told = checkFindings(path, anchored, RuleContext{});
        for (const TrustProfile profile : {TrustProfile::Browser, TrustProfile::Strict}) {
            const std::vector<RuleViolation> violations = checkProfile(profile, path, anchored, RuleContext{});
            told.insert(told.end(), violations.begin(), violations.end());
        }
        for (const RuleViolation& violation : told) {
            fuzzcheck::require(!violation.rule.empty() && !violation.text.empty(), "a violation names its rule");
            fuzzcheck::require(fuzzcheck::displaySafe(violation.text, false) &&
                                   fuzzcheck::displaySafe(violation.found, false) &&
                                   fuzzcheck::displaySafe(violation.subject, false),
                               "a violation shows nothing raw");
        }
        // This is checked after each path shape, so a rule that leaves an error behind is caught
        // for the shape that caused it.
        fuzzcheck::require(ERR_peek_error() == 0, "the rules leave the error queue empty");
    }
    // The AIA results are discarded. These calls only have to run through the parsed certificate.
    // The error queue is then cleared for the next input.
    SSLChecker::getOcspResponderUrl(cert.get());
    caIssuersUrl(cert.get());
    ERR_clear_error();
    return 0;
}
