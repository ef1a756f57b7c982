#pragma once

// What the diagnosis and the JSON output tell of a certificate beyond the
// texts of the result pages: every alternative name with its kind, the key
// by its real type, the signature algorithm with its hash.

#include <string>
#include <vector>

#include <openssl/x509.h>

/// One entry of the subject alternative name extension.
struct AlternativeName {
    enum class Kind { Dns, IpAddress, Email, Uri, DirectoryName, OtherName, RegisteredId, X400Address, EdiPartyName };
    Kind kind = Kind::Dns;
    std::string value;  // control characters escaped; empty for the kinds shown without a value
};

/// "DNS", "IP address", "e-mail", "URI", "directory name", "other name", "registered ID", ...
const char* alternativeNameKindText(AlternativeName::Kind kind);

struct CertificateFacts {
    std::vector<AlternativeName> alternativeNames;  // every entry, in certificate order
    std::string keyType;   // "RSA", "RSA-PSS", "DSA", "EC", "Ed25519", "Ed448", ...; "unknown (OID)" otherwise
    std::string keyCurve;  // for EC keys: "P-256", "brainpoolP256r1", "secp256k1"; empty otherwise
    int keyBits = 0;
    std::string signatureAlgorithm;  // "sha256WithRSAEncryption", "RSASSA-PSS with SHA256", ...
};

/// The facts of `cert`; empty ones for a null certificate.
CertificateFacts certificateFacts(const X509* cert);

/// "EC P-256, 256 bits", "RSA-PSS, 2048 bits", "Ed25519, 256 bits".
std::string keyText(const CertificateFacts& facts);
