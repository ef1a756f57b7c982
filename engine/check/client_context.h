#pragma once

// The TLS client context every check's connection is made from. Building one
// costs the library more than a local handshake (it fetches every cipher,
// group and signature algorithm from the providers), and its settings are
// the same for every check: one context is kept per trust store and shared by
// every check on every thread. A check changes nothing on it; what differs
// per check (the name sent, the stapling request, the callbacks' data) is
// set on the connection.

#include "velkor/openssl_handles.h"

/// The shared context for checks that verify against `trusted` (a new
/// reference), or null when the library cannot make one. A new trust store
/// (its files changed) gets a context of its own; the old one lives on as
/// long as a check still uses it.
SslCtxPtr sharedClientContext(X509_STORE* trusted);
