#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "debug_log.h"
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
OcspResponsePtr exchange(const std::string& url, OCSP_REQUEST* request, const netwait::WaitLimit& limit) {
    char* hostText = nullptr;
    char* portText = nullptr;
    char* pathText = nullptr;
    int useTls = 0;
    if (!OCSP_parse_url(url.c_str(), &hostText, &portText, &pathText, &useTls))
        fail("Failed to create OCSP connection BIO");
    const OpenSslStringPtr host(hostText);
    const OpenSslStringPtr port(portText);
    const OpenSslStringPtr path(pathText);
    // The responder connection has no TLS layer; asking an https responder
    // in plain HTTP would only fail later and less clearly.
    if (useTls) fail("OCSP responder requires https");

    const std::string hostPart =
        std::strchr(host.get(), ':') ? "[" + std::string(host.get()) + "]" : host.get();
    const BioPtr bio(BIO_new_connect((hostPart + ":" + port.get()).c_str()));
    if (!bio) fail("Failed to create OCSP connection BIO");
    if (netwait::connectWithin(bio.get(), limit) != 0) fail("Failed to connect to OCSP responder");
    const int fd = static_cast<int>(BIO_get_fd(bio.get(), nullptr));
    // Non-blocking for the exchange, so that every wait happens in poll().
    BIO_socket_nbio(fd, 1);

    const HttpRequestCtxPtr http(OSSL_HTTP_REQ_CTX_new(bio.get(), bio.get(), 0));
    if (!http || !OSSL_HTTP_REQ_CTX_set_request_line(http.get(), 1, nullptr, nullptr, path.get()) ||
        !OSSL_HTTP_REQ_CTX_add1_header(http.get(), "Host", host.get()) ||
        !OSSL_HTTP_REQ_CTX_set_expected(http.get(), nullptr, 1, 0, 0) ||
        !OSSL_HTTP_REQ_CTX_set1_req(http.get(), "application/ocsp-request", ASN1_ITEM_rptr(OCSP_REQUEST),
                                    reinterpret_cast<const ASN1_VALUE*>(request)))
        fail("Failed to get OCSP response");
    OSSL_HTTP_REQ_CTX_set_max_response_length(http.get(), kMaxOcspResponseBytes);

    for (;;) {
        ASN1_VALUE* parsed = nullptr;
        const int rc = OSSL_HTTP_REQ_CTX_nbio_d2i(http.get(), &parsed, ASN1_ITEM_rptr(OCSP_RESPONSE));
        if (rc == 1 && parsed) return OcspResponsePtr(reinterpret_cast<OCSP_RESPONSE*>(parsed));
        if (rc != -1) fail("Failed to get OCSP response");
        if (netwait::waitForSocket(fd, BIO_should_write(bio.get()) != 0, limit) != 0)
            fail("Failed to get OCSP response");
    }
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
    std::string url;
    const AuthorityInfoAccessPtr access(
        static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)));
    for (int i = 0; access && i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION* entry = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        if (OBJ_obj2nid(entry->method) != NID_ad_OCSP || entry->location->type != GEN_URI) continue;
        const ASN1_IA5STRING* uri = entry->location->d.uniformResourceIdentifier;
        const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri));
        const int length = ASN1_STRING_length(uri);
        if (bytes && length > 0) url.assign(bytes, strnlen(bytes, static_cast<std::size_t>(length)));
        break;
    }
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

        // No digest given: the certificate identifier uses SHA-1, which every responder understands.
        OcspCertIdPtr id(OCSP_cert_to_id(nullptr, leaf, issuer));
        if (!id) fail("Failed to create OCSP cert ID");
        const OcspRequestPtr request(OCSP_REQUEST_new());
        if (!request) fail("Failed to create OCSP request");
        if (!OCSP_request_add0_id(request.get(), id.get())) fail("Failed to add ID to OCSP request");
        const OCSP_CERTID* requestedId = id.release();  // now owned by the request

        const auto start = std::chrono::steady_clock::now();
        const netwait::WaitLimit limit{netwait::deadlineAfter(m_ocspTimeout), &m_cancelled};
        const OcspResponsePtr response = exchange(responderUrl, request.get(), limit);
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
