#pragma once

// The transparency of a server certificate: its SCTs from all three sources,
// each judged against the log list, and the policy over them.

#include <cstdint>
#include <optional>
#include <string>

#include <openssl/x509.h>

#include "ct/log_list.h"
#include "ct/sct_list.h"
#include "velkor/certificate_transparency.h"
#include "velkor/trust_judgement.h"

/// What a check gives the judgement.
struct TransparencyInput {
    const X509* leaf = nullptr;
    const X509* issuer = nullptr;             // the leaf's issuer, for embedded SCTs; null when unknown
    bool requested = false;                   // the handshake asked for SCTs
    SctListReading tlsExtension;              // what the handshake gave
    const unsigned char* stapled = nullptr;   // the stapled OCSP response, DER; null for none
    long stapledLength = 0;
    const CtLogList* logs = nullptr;          // null: no list
    std::string logListProblem;               // why there is no list, when one was asked for
    std::int64_t nowMs = 0;                   // the moment judged, milliseconds since the epoch
};

/// A log list older than this is stale: Chrome stops enforcing CT with it.
constexpr std::int64_t kStaleLogListSeconds = 70 * 86400;

/// Reads, verifies and counts the leaf's SCTs.
CertificateTransparency assessTransparency(const TransparencyInput& input);

/// The finding about the server certificate `leafSubject` when the policy
/// was evaluated and is not met: told like the other findings, never
/// refusing a path.
std::optional<RuleViolation> transparencyFinding(const CertificateTransparency& transparency,
                                                 const std::string& leafSubject);
