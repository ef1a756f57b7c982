#pragma once

// The trust anchors the operating system keeps in a store of its own, beside
// the TLS library's default files.

#include <openssl/x509.h>

namespace os {

/// Adds the system store's root certificates to `store` and returns how many
/// were added. Where the system keeps them as files that the TLS library's
/// default paths already name, it adds none.
int addSystemTrustAnchors(X509_STORE* store);

}  // namespace os
