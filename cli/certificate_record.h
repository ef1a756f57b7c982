#pragma once

// One certificate as velkor-cli shows it: the window's record and its SHA-256.

#include <string>

#include <openssl/x509.h>

#include "velkor/certificate_info.h"

struct CertificateRecord {
    CertificateInfo info;
    std::string sha256;  // 64 lower-case hex digits
};

/// The record of `cert`, as the engine extracts it for the window.
CertificateRecord certificateRecord(X509* cert);

/// SHA-256 of the DER encoding, lower-case hex; empty when it cannot be computed.
std::string sha256Hex(const X509* cert);

/// The certificate in PEM, ending with a line break; empty when it cannot be encoded.
std::string pemText(X509* cert);
