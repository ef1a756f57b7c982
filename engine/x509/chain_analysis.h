#pragma once

// What the presented chain and the chain that verification built say about
// each other, and about the certificates in them.

#include <ctime>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "velkor/check_diagnosis.h"
#include "velkor/openssl_handles.h"

/// Whether `issuer` really issued `cert`: its name and key identifiers match
/// and its key verifies the certificate's signature.
bool isIssuerOf(const X509* issuer, const X509* cert);

/// The certificate that issued the presented leaf, borrowed; null when there
/// is none to rely on. When a verified chain is known (the connection's, or
/// `verified` when given) it is the leaf's issuer in it; otherwise the second
/// presented certificate, and only when it really issued the leaf.
X509* findLeafIssuer(const SSL* ssl, STACK_OF(X509)* verified = nullptr);

/// One verification of a chain, as the TLS client ran it.
struct ChainVerification {
    long code = X509_V_ERR_UNSPECIFIED;
    int errorDepth = -1;
    X509StackPtr chain;  // as far as it was built, leaf first
    int resourceError = 0;  // errno when a failed verification ran short of descriptors or memory
};

/// Verifies `leaf` against `store` with the connection's verification
/// parameters, taking intermediates from `untrusted`.
ChainVerification verifyAsTheClientDid(X509_STORE* store, const SSL* ssl, X509* leaf, STACK_OF(X509)* untrusted);

/// Verifies `leaf` against `store` as a TLS client verifies a server's
/// certificate, with the library's default parameters, taking intermediates
/// from `untrusted`: for certificates that come from a file, not a connection.
ChainVerification verifyAsServerCertificate(X509_STORE* store, X509* leaf, STACK_OF(X509)* untrusted,
                                            const X509_VERIFY_PARAM* param = nullptr);

/// Readies a verification as every one the engine runs: purpose ssl_server,
/// `param` (when given) on top, and a certificate valid through its notAfter second.
void prepareVerification(X509_STORE_CTX* context, const X509_VERIFY_PARAM* param);

/// The facts of one certificate the diagnosis lists, its validity as of
/// `at` (0 for now).
ChainCertificate describeChainCertificate(X509* cert, std::time_t at = 0);

/// Compares the presented chain with the built one: what is unused, out of
/// order, or sent needlessly. `fetched` are certificates the caIssuers fetch
/// added (may be null). Validity is judged as of `at` (0 for now).
ChainAnalysis analyseChains(STACK_OF(X509)* presented, STACK_OF(X509)* built, STACK_OF(X509)* fetched,
                            std::time_t at = 0);

/// Expiry over every certificate of both chains.
ValiditySummary summariseValidity(const ChainAnalysis& chains);

/// Whether the leaf names the checked host (a DNS name or an IP address;
/// brackets and a zone around an IPv6 address are ignored).
HostNameCheck checkHostName(X509* leaf, const std::string& host);
