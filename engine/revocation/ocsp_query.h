#pragma once

// Asking the OCSP responder a certificate names for its status.

#include <ctime>
#include <string>

#include <openssl/x509.h>

#include "net/http_client.h"
#include "net/network_wait.h"
#include "velkor/check_diagnosis.h"

/// The first OCSP responder URL of the certificate's AIA extension, up to
/// its first zero byte, or empty.
std::string ocspResponderUrl(const X509* cert);

/// Asks the leaf's OCSP responder for its status within the limit, through the proxy. True only
/// when a status was obtained; `status`, `responderUrl` and `responseTime`
/// are set as the OCSP page reports them, and `answer` (when given) tells
/// the diagnosis what the responder said.
bool queryOcspStatus(X509* leaf, X509* issuer, const netwait::WaitLimit& limit, const http::Proxy& proxy,
                     std::string& status, std::string& responderUrl, std::string& responseTime, OcspAnswer* answer);

/// Asks `url` about `cert` issued by `issuer` within the limit, without the
/// OCSP page's bookkeeping or lines: the answer, judged as a queried one is,
/// and when it stops being current (0 when it names no nextUpdate).
OcspAnswer askOcspResponder(X509* cert, X509* issuer, const std::string& url, const netwait::WaitLimit& limit,
                            const http::Proxy& proxy, std::time_t* nextUpdate);
