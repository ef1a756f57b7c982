#pragma once

// OCSP answers about the chain's certificates, asked once per process while
// they are current (the OCSP page's own query is not among them: it asks
// every time, as that page reports).

#include <ctime>
#include <memory>
#include <string>

#include <openssl/x509.h>

#include "net/http_client.h"
#include "net/network_wait.h"
#include "velkor/check_diagnosis.h"

struct CachedOcspAnswer {
    OcspAnswer answer;
    std::time_t expires = 0;  // the answer's nextUpdate; 0 when it is not kept
    std::size_t cost = 0;
    long elapsedMs = 0;
};

/// The answer of the responder at `url` about `cert`; `*reused` tells
/// whether the process had it already. Never throws for a failed exchange:
/// the answer's problem says what went wrong.
std::shared_ptr<const CachedOcspAnswer> obtainOcspAnswer(X509* cert, X509* issuer, const std::string& url,
                                                         const netwait::WaitLimit& limit, const http::Proxy& proxy,
                                                         bool* reused);

void clearOcspCache();
