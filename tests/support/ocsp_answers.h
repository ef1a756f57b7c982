#pragma once

// OCSP responses made in the test, for what no real responder answers on
// purpose (wrong signer, stale, corrupt) and for servers that staple.
//
//     testocsp::Answer answer;
//     answer.certStatus = V_OCSP_CERTSTATUS_REVOKED;
//     std::string der = testocsp::der(answer, leaf, issuer, issuerCert, issuerKey);

#include <string>

#include <openssl/ocsp.h>

#include "velkor/openssl_handles.h"

namespace testocsp {

struct Answer {
    int responseStatus = OCSP_RESPONSE_STATUS_SUCCESSFUL;  // anything else: no basic response at all
    int certStatus = V_OCSP_CERTSTATUS_GOOD;
    int revocationReason = OCSP_REVOKED_STATUS_KEYCOMPROMISE;  // for a revoked status
    long revokedOffset = -86400;                               // seconds from now
    long thisUpdateOffset = -60;
    long nextUpdateOffset = 3600;
    bool hasNextUpdate = true;  // false: no nextUpdate at all, as `openssl ocsp` answers without -ndays
    const EVP_MD* idDigest = nullptr;  // hash of the certificate identifier; null: SHA-1
    bool corruptSignature = false;
    const X509* padding = nullptr;  // sent along `paddingCount` times, to make the answer big
    int paddingCount = 0;
    /// A SignedCertificateTimestampList for the single response's SCT list extension; empty for none.
    std::string sctList;
};

/// The DER OCSPResponse about `subject` (issued by `issuer`), signed by `signer`.
std::string der(const Answer& answer, const X509* subject, const X509* issuer, const X509* signer, EVP_PKEY* signerKey);

}  // namespace testocsp
