#pragma once

// The displayable facts of a certificate, as the result pages show them.

#include <string>
#include <vector>

#include <openssl/x509.h>

#include "velkor/certificate_info.h"

namespace certfields {

/// The displayable facts of one certificate; the OCSP fields stay at their defaults.
CertificateInfo extractCertificateInfo(X509* cert);
/// RFC 2253 text of a name with hex escapes decoded back to bytes; empty for none.
std::string x509NameToString(const X509_NAME* name);
/// Upper-case hex of the serial number as BN_bn2hex writes it; empty when it cannot be read.
std::string serialNumberText(const X509* cert);
/// "YYYY-MM-DD HH:MM:SS" in UTC, or one of the fixed error texts.
std::string asn1TimeToString(const ASN1_TIME* time);
/// Time left until notAfter ("89 days", "1 years 2 months 3 days", "Expired", ...).
std::string calculateRemainingValidity(const ASN1_TIME* notAfter);
/// DNS names and URIs of the subject alternative names, in certificate order.
std::vector<std::string> getSubjectAltNames(const X509* cert);
/// Alternative names are printed unescaped: their control characters are
/// shown as "\XX", the way names show theirs.
std::string escapeControlBytes(const std::string& text);

}  // namespace certfields
