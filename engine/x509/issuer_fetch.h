#pragma once

// Fetching a missing intermediate from the URL a certificate names for its
// issuer (caIssuers), as browsers do.

#include <string>
#include <vector>

#include <openssl/x509.h>

#include "net/http_client.h"
#include "net/network_wait.h"
#include "velkor/openssl_handles.h"

struct IssuerFetch {
    std::string url;                    // the URL asked, empty when the certificate names none
    std::vector<X509Ptr> certificates;  // what it served
    std::string problem;                // why nothing usable came back
};

/// The first http caIssuers URL of `cert`, or empty.
std::string caIssuersUrl(const X509* cert);

/// Fetches the certificates at `cert`'s caIssuers URL within the limit:
/// DER or PEM, PKCS#7 bundles too, at most 3 redirects, size capped,
/// through the proxy.
IssuerFetch fetchIssuerCertificates(const X509* cert, const netwait::WaitLimit& limit, const http::Proxy& proxy);
