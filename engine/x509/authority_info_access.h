#pragma once

// Reading a certificate's authority information access extension.

#include <string>
#include <vector>

#include <openssl/x509.h>

/// The URIs the extension names for one access method (NID_ad_OCSP or
/// NID_ad_ca_issuers), in certificate order and with every byte as encoded,
/// zero bytes included; entries whose location is not a URI are skipped.
std::vector<std::string> accessMethodUris(const X509* cert, int methodNid);
