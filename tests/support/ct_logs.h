#pragma once

// Certificate Transparency logs made by the test: each has its own key,
// signs SCTs over certificates and over precertificates as RFC 6962 has a
// log do, and is listed in a v3 log list the test writes. Nothing here uses
// the engine's own CT code, so that the two can be held against each other.
//
//     testct::TestLog argon("Test Argon", "Test Google");
//     testct::TestLog nimbus("Test Nimbus", "Test Cloudflare", testpki::KeyType::Rsa2048);
//     X509Ptr leaf = testct::issueWithEmbeddedScts(profile, key, issuer, {&argon, &nimbus});
//     std::string list = testct::logListJson({&argon, &nimbus});

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cert_factory.h"

namespace testct {

/// The OIDs RFC 6962 gives the SCT list extensions and the precertificate poison.
constexpr const char* kSctListOid = "1.3.6.1.4.1.11129.2.4.2";
constexpr const char* kPoisonOid = "1.3.6.1.4.1.11129.2.4.3";
constexpr const char* kOcspSctListOid = "1.3.6.1.4.1.11129.2.4.5";

/// Milliseconds since the epoch, `seconds` from now.
std::uint64_t msFromNow(long long seconds);

class TestLog {
public:
    /// A log with a shared key of `keyType` (slot 900 + `slot`), usable for 30 days.
    TestLog(std::string description, std::string operatorName, testpki::KeyType keyType = testpki::KeyType::EcP256,
            int slot = 0);
    /// A log with this key.
    TestLog(std::string description, std::string operatorName, EvpPkeyPtr key);

    std::string description;
    std::string operatorName;
    std::string state = "usable";  // as the list names it: pending, qualified, usable, readonly, retired, rejected
    std::time_t stateSince = 0;    // when it entered the state
    /// temporal_interval, when it has one: the certificates whose notAfter falls in [first, second).
    std::optional<std::pair<std::time_t, std::time_t>> interval;

    /// The DER SubjectPublicKeyInfo, its SHA-256 (the log id), both in base64 as the list writes them.
    std::string keyDer() const;
    std::string id() const;
    std::string keyBase64() const;
    std::string idBase64() const;

    /// One serialized SCT (RFC 6962 3.2) over the certificate itself, as given
    /// in the TLS extension or in OCSP.
    std::string sctOverCertificate(const X509* cert, std::uint64_t timestampMs) const;
    /// One serialized SCT over a precertificate (with its poison) issued by
    /// `issuer`, as embedded in the final certificate.
    std::string sctOverPrecertificate(const X509* precertificate, const X509* issuer, std::uint64_t timestampMs) const;

private:
    std::string sign(int entryType, const std::string& entry, std::uint64_t timestampMs) const;

    EvpPkeyPtr m_key;
};

/// A SignedCertificateTimestampList holding these SCTs.
std::string sctList(const std::vector<std::string>& scts);

/// The DER of an OCTET STRING holding `list`: an SCT list extension's value.
std::string sctListExtensionValue(const std::string& list);

/// The profile with its relative times fixed, so that certificates made
/// from it at different moments share their validity.
testpki::CertProfile withFixedTimes(const testpki::CertProfile& profile);
/// The precertificate of a profile (with fixed times): the profile with the poison extension.
X509Ptr makePrecertificate(const testpki::CertProfile& profile, EVP_PKEY* subjectKey, const testpki::Issued& issuer);
/// The certificate of a profile (with fixed times) with this SCT list embedded.
X509Ptr withEmbeddedScts(const testpki::CertProfile& profile, EVP_PKEY* subjectKey, const testpki::Issued& issuer,
                         const std::string& list);

/// The real flow: a precertificate (the profile with the poison extension)
/// signed by `issuer`, an SCT from each log over it, then the final
/// certificate: the same profile with the SCT list instead of the poison.
/// Relative times are fixed once, so that both have the same TBSCertificate.
/// `precertificate`, when given, receives the precertificate.
X509Ptr issueWithEmbeddedScts(const testpki::CertProfile& profile, EVP_PKEY* subjectKey, const testpki::Issued& issuer,
                              const std::vector<const TestLog*>& logs, std::uint64_t timestampMs,
                              X509Ptr* precertificate = nullptr);

/// A v3 log list naming these logs under their operators, published
/// `publishedSecondsAgo` ago.
std::string logListJson(const std::vector<const TestLog*>& logs, long long publishedSecondsAgo = 3600,
                        const std::string& version = "7.1");

/// What `openssl s_server -serverinfo` reads to send `list` in the TLS
/// extension: in the ServerHello of TLS 1.2 and with the certificate in TLS 1.3.
std::string serverInfoPem(const std::string& list);

/// Signs `bytes` as the published log list is signed (SHA-256 with the key's own scheme).
std::string signBytes(const std::string& bytes, EVP_PKEY* key);
/// The PEM of the public half of `key`.
std::string publicKeyPem(EVP_PKEY* key);

}  // namespace testct
