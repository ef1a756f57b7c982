#pragma once

// The trust anchors checks verify against, loaded once and shared by every
// check while nothing they come from changes: OpenSSL's default CA file and
// directory (or the ones SSL_CERT_FILE and SSL_CERT_DIR name), the system's
// own store where it keeps one apart (Windows' ROOT store, whose changes are
// seen at the next check) and the program's own CA folder. Loading the
// system's CA file costs tens of milliseconds, more than the rest of a local
// check.

#include <string>

#include "velkor/check_diagnosis.h"
#include "velkor/openssl_handles.h"

/// The shared store (a new reference), or null when it could not be loaded:
/// `resourceError` (when given) then holds the errno of a shortage of
/// descriptors or memory, or 0.
X509StorePtr sharedTrustStore(const std::string& trustDirectory, int* resourceError = nullptr);

/// What the program's own CA folder gave `store`, when it is the shared
/// store; empty for any other store.
TrustFolder trustFolderOf(const X509_STORE* store);
