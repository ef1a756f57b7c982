#pragma once

// Revocation of every certificate of a path that verified to a trust anchor
// but that anchor: the stapled response, the OCSP responders each
// certificate names, and its CRLs with their delta CRLs, each answer judged
// against the certificate's own issuer. A chain that does not verify names
// nothing the check will ask: its certificates could be anyone's, and their
// URLs anything.

#include <functional>
#include <string>

#include <openssl/x509.h>

#include "net/http_client.h"
#include "net/network_wait.h"
#include "revocation/crl_fetch.h"
#include "velkor/check_diagnosis.h"

/// What the check already knows when revocation is looked at.
struct ChainRevocationInput {
    STACK_OF(X509)* built = nullptr;  // leaf first, as verification built it
    bool topIsTrustAnchor = false;    // the chain verified, up to the trust anchor it ends with
    const OcspAnswer* stapled = nullptr;        // the server's stapled response about the leaf
    const OcspAnswer* leafQueried = nullptr;    // the OCSP page's query of the leaf
    std::string leafResponder;                  // the URL it asked, empty when none
    long leafOcspMs = 0;
};

struct ChainRevocationSettings {
    bool askSources = true;  // CRLs and the intermediates' responders; off: only what the check has
    netwait::WaitLimit limit;
    http::Proxy proxy;
    std::size_t maxCrlBytes = kDefaultMaxCrlBytes;
    std::string diskDirectory;  // empty: no disk cache
    std::size_t maxDiskBytes = kDefaultCrlCacheBytes;
    std::function<void(const std::string& url)> onCrlDownload;
    std::function<void(const std::string& url)> onOcspQuery;
};

/// One check asks at most this many URLs about revocation besides the OCSP
/// page's own query: a path of three certificates with a responder, a CRL
/// and a delta CRL each needs nine.
constexpr int kMaxRevocationRequestsPerCheck = 12;

/// The answers about each certificate, and whether a Must-Staple leaf got its stapled response.
RevocationReport checkChainRevocation(const ChainRevocationInput& input, const ChainRevocationSettings& settings);

/// Whether the certificate's TLS feature extension asks for status_request (Must-Staple).
bool requiresStapledOcsp(const X509* cert);
