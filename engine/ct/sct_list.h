#pragma once

// Reading signed certificate timestamps from where a server puts them: the
// certificate's SCT list extension, the TLS extension and a stapled OCSP
// response's single responses. Each holds the same TLS-encoded
// SignedCertificateTimestampList (RFC 6962 3.3).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "velkor/certificate_transparency.h"

/// One SCT as it was read, before it is judged.
struct ParsedSct {
    SctSource source = SctSource::Embedded;
    int version = 0;             // 0 for v1; a later version is kept unread
    std::string logId;           // the log's id, 32 bytes for v1
    std::uint64_t timestampMs = 0;
    std::string extensions;      // the CtExtensions bytes as signed
    int signatureNid = 0;        // NID_sha256WithRSAEncryption, NID_ecdsa_with_SHA256, or NID_undef
    std::string signature;       // the signature bytes
};

/// The SCTs of one list, or why it could not be read (empty when it could).
struct SctListReading {
    std::vector<ParsedSct> scts;
    std::string problem;
};

/// A list holds at most this many SCTs worth judging: a certificate carries
/// two to five; the rest of a longer list is not read.
constexpr std::size_t kMaxSctsPerList = 32;

/// Reads a TLS-encoded SignedCertificateTimestampList.
SctListReading readSctList(const unsigned char* data, std::size_t size, SctSource source);

/// The SCTs of the certificate's SCT list extension; none (and no problem)
/// when it has none.
SctListReading embeddedScts(const X509* cert);

/// The SCTs that a stapled OCSP response (DER) gives in the single
/// responses' SCT list extensions; none (and no problem) when it gives none
/// or is no OCSP response at all, which its own judgement reports.
SctListReading stapledScts(const unsigned char* der, long length);

/// The SCTs the server sent in the TLS extension of the connection, which
/// must have asked for them with SSL_enable_ct.
SctListReading tlsExtensionScts(SSL* ssl);
