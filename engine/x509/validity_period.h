#pragma once

// When a certificate is valid. The TLS library counts a certificate's
// notAfter second as already expired; RFC 5280 4.1.2.5 makes the bound
// inclusive, so every verification the engine runs forgives that one second.

#include <ctime>

#include <openssl/x509.h>

/// The verification callback of every verification the engine runs: it
/// accepts what the library accepts, and a certificate the library calls
/// expired when the verification time is exactly its notAfter second.
int verifyThroughNotAfter(int ok, X509_STORE_CTX* context);

/// Whether `cert` has expired at `at` (valid through its notAfter second).
bool expiredAt(const X509* cert, std::time_t at);
/// Whether `cert` is not yet valid at `at`.
bool notYetValidAt(const X509* cert, std::time_t at);
/// Seconds from `at` until `cert`'s notAfter, negative once it has passed.
long long secondsLeftAt(const X509* cert, std::time_t at);

/// `at`, or the clock's time when `at` is 0.
std::time_t momentOr(std::time_t at);
