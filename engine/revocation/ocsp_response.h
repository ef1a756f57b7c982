#pragma once

// Judging an OCSP response about the leaf, whether a responder sent it or the
// server stapled it to the handshake: one set of rules for both.

#include <ctime>
#include <stdexcept>
#include <string>

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "velkor/check_diagnosis.h"

/// Why a response cannot be relied on, in plain words.
class OcspProblem : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What a verified single response says.
struct OcspStatusFound {
    int certStatus = -1;           // V_OCSP_CERTSTATUS_*
    int reason = -1;               // revocation reason code, -1 when none
    std::string revocationTime;    // "YYYY-MM-DD HH:MM:SS" for a revoked certificate
    std::string thisUpdate;        // "YYYY-MM-DD HH:MM:SS"
    std::string nextUpdate;        // empty when the response names none
    std::time_t nextUpdateTime = 0;  // 0 when none
    long clockSkewSeconds = 0;       // used outside its period, within the allowance
};

/// Verifies the response about `id` and returns what it says. It must be
/// successful, signed by `issuer` or by a responder `issuer` authorised, and
/// current within the allowance for clock skew (and, without a nextUpdate,
/// produced within the last day). Throws OcspProblem otherwise.
OcspStatusFound verifyOcspResponse(OCSP_RESPONSE* response, const OCSP_CERTID* id, X509* issuer);

/// Judges a DER response the server stapled, about `leaf` issued by `issuer`
/// (null when no issuer could be relied on).
OcspAnswer evaluateStapledResponse(const unsigned char* der, long length, X509* leaf, X509* issuer);

/// "good", "revoked", "unknown" for the diagnosis.
std::string ocspStatusName(int certStatus);

/// The answer a verified status gives.
OcspAnswer answerFrom(const OcspStatusFound& found);
