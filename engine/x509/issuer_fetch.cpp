#include "x509/issuer_fetch.h"

#include <openssl/x509v3.h>

#include "net/http_client.h"
#include "velkor/certificate_parsing.h"
#include "x509/authority_info_access.h"

namespace {

// An intermediate is about 1 to 2 KB; a bundle of a few of them stays far below this.
constexpr std::size_t kMaxIssuerBytes = 256 * 1024;
// Browsers follow a few redirects for caIssuers; more than this is a loop or a trap.
constexpr int kMaxRedirects = 3;

}  // namespace

std::string caIssuersUrl(const X509* cert) {
    for (const std::string& uri : accessMethodUris(cert, NID_ad_ca_issuers)) {
        if (uri.size() > 7 && (uri.compare(0, 7, "http://") == 0 || uri.compare(0, 7, "HTTP://") == 0)) return uri;
    }
    return {};
}

IssuerFetch fetchIssuerCertificates(const X509* cert, const netwait::WaitLimit& limit, const http::Proxy& proxy) {
    IssuerFetch fetch;
    fetch.url = caIssuersUrl(cert);
    if (fetch.url.empty()) {
        fetch.problem = "the certificate names no http URL for its issuer";
        return fetch;
    }
    try {
        http::Limits limits;
        limits.wait = limit;
        limits.maxBodyBytes = kMaxIssuerBytes;
        const http::Response response = http::get(fetch.url, kMaxRedirects, limits, proxy);
        if (response.status != 200) {
            fetch.problem = "the server answered HTTP " + std::to_string(response.status);
            return fetch;
        }
        fetch.certificates = parseCertificates(response.body);
        if (fetch.certificates.empty()) fetch.problem = "the answer holds no certificate";
    } catch (const http::Error& e) {
        fetch.problem = e.what();
    }
    return fetch;
}
