#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "authority_info_access.h"
#include "debug_log.h"
#include "http_client.h"
#include "network_wait.h"
#include "openssl_handles.h"
#include "ssl_checker.h"

namespace {

// Responder and client clocks differ; RFC 6960 leaves the tolerance to the
// client and five minutes is the common choice (as curl and OpenSSL's tools use).
constexpr long kOcspClockLeewaySeconds = 300;
// A single-certificate answer, even with the responder's chain, is a few
// kilobytes; never hold more than this from a peer.
constexpr unsigned long kMaxOcspResponseBytes = 100 * 1024;

[[noreturn]] void fail(const char* reason) { throw std::runtime_error(reason); }

// The first OCSP URI of the certificate with every encoded byte, or empty.
std::string ocspResponderUrlBytes(const X509* cert) {
    const std::vector<std::string> uris = accessMethodUris(cert, NID_ad_OCSP);
    return uris.empty() ? std::string() : uris.front();
}

const char* statusWord(int certStatus) {
    switch (certStatus) {
    case V_OCSP_CERTSTATUS_GOOD:
        return "Good";
    case V_OCSP_CERTSTATUS_REVOKED:
        return "Revoked";
    case V_OCSP_CERTSTATUS_UNKNOWN:
        return "Unknown";
    default:
        return "Invalid";
    }
}

// Posts the request to the responder and parses its answer, all within the limit.
OcspResponsePtr exchange(const http::Url& url, OCSP_REQUEST* request, const netwait::WaitLimit& limit) {
    unsigned char* der = nullptr;
    const int length = i2d_OCSP_REQUEST(request, &der);
    const OpenSslBytesPtr ownDer(der);
    if (length <= 0) fail("Failed to create OCSP request");

    http::Request post;
    post.method = "POST";
    post.contentType = "application/ocsp-request";
    post.body.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    http::Limits limits;
    limits.wait = limit;
    limits.maxBodyBytes = kMaxOcspResponseBytes;
    http::Response answer;
    try {
        answer = http::exchange(url, post, limits);
    } catch (const http::Error&) {
        fail("Failed to get OCSP response");
    }
    if (answer.status != 200) fail("Failed to get OCSP response");
    const auto* cursor = reinterpret_cast<const unsigned char*>(answer.body.data());
    OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(answer.body.size())));
    if (!response) fail("Failed to get OCSP response");
    return response;
}

// Accepts a response signed by the issuer itself or by a responder that the
// issuer authorised (issued by it, with the OCSP signing key usage), and
// nothing else, whatever the trust of the server's own chain: the issuer is
// the only trust anchor, and no signer is trusted merely for being listed.
void verifyResponseSigner(OCSP_BASICRESP* basic, X509* issuer) {
    const X509StorePtr store(X509_STORE_new());
    if (!store || !X509_STORE_add_cert(store.get(), issuer)) fail("Failed to verify OCSP response");
    // The issuer is usually an intermediate: let it anchor a chain on its own.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    const X509StackPtr extra(sk_X509_new_null());
    if (!extra || !X509_add_cert(extra.get(), issuer, X509_ADD_FLAG_UP_REF))
        fail("Failed to verify OCSP response");
    // OCSP_NOEXPLICIT: without it a signer the issuer never authorised would
    // pass whenever the issuer is a self-signed root.
    if (OCSP_basic_verify(basic, extra.get(), store.get(), OCSP_NOEXPLICIT) <= 0)
        fail("OCSP response signature not valid");
}

}  // namespace

std::string SSLChecker::getOcspResponderUrl(const X509* cert) {
    const std::string bytes = ocspResponderUrlBytes(cert);
    // The URL ends at its first zero byte.
    std::string url = bytes.substr(0, bytes.find('\0'));
    debugLog("OCSP responder URL: " + url);
    return url;
}

bool SSLChecker::checkOcspStatus(X509* leaf, X509* issuer, std::string& status, std::string& responderUrl,
                                 std::string& responseTime) const {
    if (!leaf || !issuer) return false;
    const netwait::SigpipeGuard noSigpipe;
    try {
        responderUrl = getOcspResponderUrl(leaf);
        if (responderUrl.empty()) return false;
        // A URL that would change the request (CR/LF, spaces, a NUL inside the
        // certificate's text) or that is not plain http is never sent.
        if (ocspResponderUrlBytes(leaf) != responderUrl) fail("Failed to create OCSP connection BIO");
        http::Url url;
        try {
            url = http::parseUrl(responderUrl);
        } catch (const http::Error&) {
            fail("Failed to create OCSP connection BIO");
        }

        // No digest given: the certificate identifier uses SHA-1, which every responder understands.
        OcspCertIdPtr id(OCSP_cert_to_id(nullptr, leaf, issuer));
        if (!id) fail("Failed to create OCSP cert ID");
        const OcspRequestPtr request(OCSP_REQUEST_new());
        if (!request) fail("Failed to create OCSP request");
        if (!OCSP_request_add0_id(request.get(), id.get())) fail("Failed to add ID to OCSP request");
        const OCSP_CERTID* requestedId = id.release();  // now owned by the request

        const auto start = std::chrono::steady_clock::now();
        const netwait::WaitLimit limit{netwait::deadlineAfter(m_ocspTimeout), &m_cancelled};
        const OcspResponsePtr response = exchange(url, request.get(), limit);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        responseTime = std::to_string(elapsed.count()) + "ms";

        if (OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL)
            fail("OCSP response not successful");
        const OcspBasicRespPtr basic(OCSP_response_get1_basic(response.get()));
        if (!basic) fail("Failed to get basic OCSP response");
        verifyResponseSigner(basic.get(), issuer);

        int certStatus = -1;
        int reason = -1;
        ASN1_GENERALIZEDTIME* revokedAt = nullptr;  // all borrowed from the basic response
        ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
        ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
        if (!OCSP_resp_find_status(basic.get(), const_cast<OCSP_CERTID*>(requestedId), &certStatus, &reason,
                                   &revokedAt, &thisUpdate, &nextUpdate))
            fail("Failed to find OCSP status");
        if (!OCSP_check_validity(thisUpdate, nextUpdate, kOcspClockLeewaySeconds, -1))
            fail("OCSP response outside its validity period");
        status = statusWord(certStatus);
        return true;
    } catch (const std::exception&) {
        status = "Error";
        return false;
    }
}
