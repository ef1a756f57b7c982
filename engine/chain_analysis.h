#pragma once

// What the presented chain and the chain that verification built say about
// each other.

#include <openssl/ssl.h>
#include <openssl/x509.h>

/// Whether `issuer` really issued `cert`: its name and key identifiers match
/// and its key verifies the certificate's signature.
bool isIssuerOf(const X509* issuer, const X509* cert);

/// The certificate that issued the presented leaf, borrowed from the
/// connection; null when there is none to rely on. When verification
/// succeeded it is the leaf's issuer in the verified chain; otherwise the
/// second presented certificate, and only when it really issued the leaf.
X509* findLeafIssuer(const SSL* ssl);
