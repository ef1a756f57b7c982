#include "revocation/ocsp_response.h"

#include <openssl/err.h>

#include "revocation/answer_freshness.h"
#include "velkor/openssl_handles.h"
#include "x509/certificate_fields.h"

namespace {

[[noreturn]] void problem(const std::string& why) {
    ERR_clear_error();
    throw OcspProblem(why);
}

std::string responseStatusName(int status) {
    const char* name = OCSP_response_status_str(status);
    return name ? name : "status " + std::to_string(status);
}

// Accepts a response signed by the issuer itself or by a responder that the
// issuer authorised (issued by it, with the OCSP signing key usage), and
// nothing else, whatever the trust of the server's own chain: the issuer is
// the only trust anchor, and no signer is trusted merely for being listed.
void verifySigner(OCSP_BASICRESP* basic, X509* issuer) {
    const X509StorePtr store(X509_STORE_new());
    if (!store || !X509_STORE_add_cert(store.get(), issuer)) problem("out of memory verifying the response");
    // The issuer is usually an intermediate: let it anchor a chain on its own.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    const X509StackPtr extra(sk_X509_new_null());
    if (!extra || !X509_add_cert(extra.get(), issuer, X509_ADD_FLAG_UP_REF))
        problem("out of memory verifying the response");
    // OCSP_NOEXPLICIT: without it a signer the issuer never authorised would
    // pass whenever the issuer is a self-signed root.
    if (OCSP_basic_verify(basic, extra.get(), store.get(), OCSP_NOEXPLICIT) <= 0)
        problem("the response is not signed by the issuer or a responder it authorised");
}

// The identifier of the leaf in the hash algorithm the response uses for it.
OcspCertIdPtr idAsTheResponseHashes(OCSP_BASICRESP* basic, X509* leaf, X509* issuer) {
    for (int i = 0; i < OCSP_resp_count(basic); ++i) {
        const OCSP_CERTID* theirs = OCSP_SINGLERESP_get0_id(OCSP_resp_get0(basic, i));
        ASN1_OBJECT* algorithm = nullptr;  // borrowed
        if (!OCSP_id_get0_info(nullptr, &algorithm, nullptr, nullptr, const_cast<OCSP_CERTID*>(theirs))) continue;
        const EVP_MD* digest = EVP_get_digestbyobj(algorithm);
        if (!digest) continue;
        OcspCertIdPtr ours(OCSP_cert_to_id(digest, leaf, issuer));
        if (ours && OCSP_id_cmp(ours.get(), theirs) == 0) return ours;
    }
    ERR_clear_error();
    return nullptr;
}

}  // namespace

std::string ocspStatusName(int certStatus) {
    switch (certStatus) {
    case V_OCSP_CERTSTATUS_GOOD: return "good";
    case V_OCSP_CERTSTATUS_REVOKED: return "revoked";
    case V_OCSP_CERTSTATUS_UNKNOWN: return "unknown";
    default: return "invalid";
    }
}

OcspStatusFound verifyOcspResponse(OCSP_RESPONSE* response, const OCSP_CERTID* id, X509* issuer) {
    const int responseStatus = OCSP_response_status(response);
    if (responseStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL)
        problem("the responder answered " + responseStatusName(responseStatus));
    const OcspBasicRespPtr basic(OCSP_response_get1_basic(response));
    if (!basic) problem("the response holds no basic response");
    verifySigner(basic.get(), issuer);

    OcspStatusFound found;
    ASN1_GENERALIZEDTIME* revokedAt = nullptr;  // all borrowed from the basic response
    ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
    ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
    if (!OCSP_resp_find_status(basic.get(), const_cast<OCSP_CERTID*>(id), &found.certStatus, &found.reason,
                               &revokedAt, &thisUpdate, &nextUpdate))
        problem("the response says nothing about this certificate");
    // Stapled and queried answers alike, by the same rule as CRLs.
    std::time_t issued = 0;
    std::time_t ends = 0;
    if (!thisUpdate || !secondsSinceEpoch(thisUpdate, issued) || (nextUpdate && !secondsSinceEpoch(nextUpdate, ends)))
        problem("the response holds a time that cannot be read");
    const Freshness freshness = judgeFreshness(issued, nextUpdate != nullptr, ends, std::time(nullptr));
    switch (freshness.state) {
    case Freshness::State::Current: break;
    case Freshness::State::NotYetIssued:
    case Freshness::State::Stale:
    case Freshness::State::EndsBeforeItBegins: problem("the response is outside its validity period");
    case Freshness::State::TooOld: problem("the response has no next update time and is more than a day old");
    }
    found.clockSkewSeconds = freshness.skewSeconds;
    if (revokedAt) found.revocationTime = certfields::asn1TimeToString(revokedAt);
    found.thisUpdate = certfields::asn1TimeToString(thisUpdate);
    if (nextUpdate) {
        found.nextUpdate = certfields::asn1TimeToString(nextUpdate);
        found.nextUpdateTime = ends;
    }
    ERR_clear_error();
    return found;
}

OcspAnswer answerFrom(const OcspStatusFound& found) {
    OcspAnswer answer;
    answer.present = true;
    answer.signerVerified = true;
    answer.status = ocspStatusName(found.certStatus);
    answer.revocationTime = found.revocationTime;
    if (found.reason >= 0) answer.revocationReason = OCSP_crl_reason_str(found.reason);
    answer.thisUpdate = found.thisUpdate;
    answer.nextUpdate = found.nextUpdate;
    answer.clockSkewSeconds = found.clockSkewSeconds;
    return answer;
}

OcspAnswer evaluateStapledResponse(const unsigned char* der, long length, X509* leaf, X509* issuer) {
    OcspAnswer answer;
    answer.present = true;
    const unsigned char* cursor = der;
    const OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &cursor, length));
    ERR_clear_error();
    try {
        if (!response || cursor != der + length) problem("the stapled response is not a valid OCSP response");
        if (!issuer) problem("no issuer certificate to verify it with");
        const OcspBasicRespPtr basic(OCSP_response_get1_basic(response.get()));
        const OcspCertIdPtr id = basic ? idAsTheResponseHashes(basic.get(), leaf, issuer) : nullptr;
        if (OCSP_response_status(response.get()) == OCSP_RESPONSE_STATUS_SUCCESSFUL && !id)
            problem("the response says nothing about this certificate");
        return answerFrom(verifyOcspResponse(response.get(), id.get(), issuer));
    } catch (const OcspProblem& e) {
        answer.problem = e.what();
        return answer;
    }
}
