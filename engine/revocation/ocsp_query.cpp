#include "revocation/ocsp_query.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "net/http_client.h"
#include "net/network_wait.h"
#include "revocation/ocsp_response.h"
#include "velkor/debug_log.h"
#include "velkor/openssl_handles.h"
#include "x509/authority_info_access.h"

namespace {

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

// Posts the request to the responder and parses its answer, all within the
// limit. What went wrong is kept in the outcome for the diagnosis.
OcspResponsePtr exchange(const std::string& url, OCSP_REQUEST* request, const netwait::WaitLimit& limit,
                         const http::Proxy& proxy, OcspAnswer& outcome) {
    unsigned char* der = nullptr;
    const int length = i2d_OCSP_REQUEST(request, &der);
    const OpenSslBytesPtr ownDer(der);
    if (length <= 0) fail("Failed to create OCSP request");

    http::Request post;
    post.method = "POST";
    post.contentType = "application/ocsp-request";
    post.body.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    // One HTTP/1.0 exchange on a connection of its own: the response time
    // then covers the lookup, the connection, the exchange and its close.
    post.ownConnection = true;
    http::Limits limits;
    limits.wait = limit;
    limits.maxBodyBytes = kMaxOcspResponseBytes;
    http::Response answer;
    try {
        answer = http::perform(url, post, limits, proxy);
    } catch (const http::Error& e) {
        outcome.problem = e.what();
        fail("Failed to get OCSP response");
    }
    if (answer.status != 200) {
        outcome.problem = "the responder answered HTTP " + std::to_string(answer.status);
        fail("Failed to get OCSP response");
    }
    const auto* cursor = reinterpret_cast<const unsigned char*>(answer.body.data());
    OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(answer.body.size())));
    if (!response) {
        outcome.problem = "the answer is not an OCSP response";
        fail("Failed to get OCSP response");
    }
    return response;
}

}  // namespace

std::string ocspResponderUrl(const X509* cert) {
    const std::string bytes = ocspResponderUrlBytes(cert);
    // The URL ends at its first zero byte.
    std::string url = bytes.substr(0, bytes.find('\0'));
    debugLog("OCSP responder URL: " + url);
    return url;
}

bool queryOcspStatus(X509* leaf, X509* issuer, const netwait::WaitLimit& limit, const http::Proxy& proxy,
                     std::string& status, std::string& responderUrl, std::string& responseTime, OcspAnswer* answer) {
    if (!leaf || !issuer) return false;
    const netwait::SigpipeGuard noSigpipe;
    OcspAnswer ignored;
    OcspAnswer& outcome = answer ? *answer : ignored;
    try {
        responderUrl = ocspResponderUrl(leaf);
        if (responderUrl.empty()) return false;
        // A URL that would change the request (CR/LF, spaces, a NUL inside the
        // certificate's text) or that is not plain http is never sent.
        if (ocspResponderUrlBytes(leaf) != responderUrl) {
            outcome.problem = "the responder URL holds a NUL byte";
            fail("Failed to create OCSP connection BIO");
        }
        try {
            http::checkUrl(responderUrl);
        } catch (const http::Error& e) {
            outcome.problem = e.what();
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
        const OcspResponsePtr response = exchange(responderUrl, request.get(), limit, proxy, outcome);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        responseTime = std::to_string(elapsed.count()) + "ms";

        OcspStatusFound found;
        try {
            found = verifyOcspResponse(response.get(), requestedId, issuer);
        } catch (const OcspProblem& e) {
            outcome.present = true;
            outcome.problem = e.what();
            throw;
        }
        outcome = answerFrom(found);
        status = statusWord(found.certStatus);
        return true;
    } catch (const std::exception&) {
        status = "Error";
        return false;
    }
}

OcspAnswer askOcspResponder(X509* cert, X509* issuer, const std::string& url, const netwait::WaitLimit& limit,
                            const http::Proxy& proxy, std::time_t* nextUpdate) {
    OcspAnswer outcome;
    if (nextUpdate) *nextUpdate = 0;
    try {
        http::checkUrl(url);
        OcspCertIdPtr id(OCSP_cert_to_id(nullptr, cert, issuer));
        const OcspRequestPtr request(OCSP_REQUEST_new());
        if (!id || !request || !OCSP_request_add0_id(request.get(), id.get())) fail("Failed to create OCSP request");
        const OCSP_CERTID* requestedId = id.release();  // now owned by the request
        const OcspResponsePtr response = exchange(url, request.get(), limit, proxy, outcome);
        outcome.present = true;
        const OcspStatusFound found = verifyOcspResponse(response.get(), requestedId, issuer);
        if (nextUpdate) *nextUpdate = found.nextUpdateTime;
        return answerFrom(found);
    } catch (const std::exception& e) {
        if (outcome.problem.empty()) outcome.problem = e.what();
        outcome.status.clear();
        outcome.signerVerified = false;
        ERR_clear_error();
        return outcome;
    }
}
