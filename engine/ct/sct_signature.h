#pragma once

// Verifying an SCT's signature: the log signs RFC 6962 3.2's
// digitally-signed struct over the timestamp, the entry and the SCT's
// extensions. The entry is the certificate itself for SCTs given in the
// handshake or in OCSP (x509_entry), and for SCTs embedded in it the
// precertificate the log saw (precert_entry): the issuer's key hash and the
// TBSCertificate without the SCT list extension.

#include <optional>
#include <string>

#include <openssl/x509.h>

#include "ct/sct_list.h"
#include "velkor/certificate_transparency.h"

/// The signed entry of an SCT: its type and its bytes as the struct holds them.
struct SctEntry {
    int type = 0;       // 0 x509_entry, 1 precert_entry
    std::string bytes;  // ASN.1Cert, or issuer_key_hash and the TBSCertificate
};

/// The x509_entry of `cert`; nothing when it cannot be encoded.
std::optional<SctEntry> certificateEntry(const X509* cert);

/// The precert_entry a log signed for the embedded SCTs of `cert`, issued by
/// `issuer`; nothing when either cannot be encoded.
std::optional<SctEntry> precertificateEntry(const X509* cert, const X509* issuer);

/// The bytes the log signed for `sct` over `entry`.
std::string signedBytes(const ParsedSct& sct, const SctEntry& entry);

/// "ECDSA with SHA-256", "RSA with SHA-256", "an algorithm the logs do not use".
std::string sctAlgorithmText(const ParsedSct& sct);

/// Whether the log key `logKeyDer` (a DER SubjectPublicKeyInfo) verifies
/// `sct` over `entry`; `problem` says why not.
SctSignature verifySctSignature(const ParsedSct& sct, const SctEntry& entry, const std::string& logKeyDer,
                                std::string& problem);
