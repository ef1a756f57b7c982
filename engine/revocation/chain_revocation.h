#pragma once

// Revocation of every certificate of the chain as built but its trust
// anchor: the stapled response, the OCSP responder each certificate names,
// and its CRLs, each answer judged against the certificate's own issuer.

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
    std::function<void(const std::string& url)> onCrlDownload;
    std::function<void(const std::string& url)> onOcspQuery;
};

/// The answers about each certificate, and whether a Must-Staple leaf got its stapled response.
RevocationReport checkChainRevocation(const ChainRevocationInput& input, const ChainRevocationSettings& settings);

/// Whether the certificate's TLS feature extension asks for status_request (Must-Staple).
bool requiresStapledOcsp(const X509* cert);
