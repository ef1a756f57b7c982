#pragma once

// The trust anchors the operating system keeps in a store of its own, beside
// the TLS library's default files.

#include <string>

#include <openssl/x509.h>

namespace os {

/// Adds the system store's root certificates to `store` and returns how many
/// were added. Where the system keeps them as files that the TLS library's
/// default paths already name, it adds none.
int addSystemTrustAnchors(X509_STORE* store);

/// Makes the TLS library read the variables that name its trust files
/// (SSL_CERT_FILE, SSL_CERT_DIR) as UTF-8, so that a path in any script
/// reaches it whole; where the environment is UTF-8 already it does nothing.
/// Idempotent and thread-safe.
void tlsLibraryReadsUtf8Environment();

/// A text that changes when the roots of the system's store change (one
/// added or removed by the user, an administrator or a policy), cheap
/// enough to take before every check; empty where the roots are the files
/// the TLS library's default paths name, whose own signatures tell.
std::string systemTrustSignature();

}  // namespace os
