/*
 * Builds a DER OCSPResponse for tests from an Answer. A non-successful status yields a bare
 * response; otherwise one single response about the subject is signed by the given signer,
 * optionally carrying an SCT list extension and padding certificates, and optionally with its
 * signature damaged after signing.
 */
#include "ocsp_answers.h"

#include <stdexcept>

namespace testocsp {

namespace {

// Throws when encoding fails, and frees the buffer that i2d allocated on every path.
std::string encode(OCSP_RESPONSE* response) {
    unsigned char* bytes = nullptr;
    const int length = i2d_OCSP_RESPONSE(response, &bytes);
    const OpenSslBytesPtr owner(bytes);
    if (length <= 0) throw std::runtime_error("cannot encode the OCSP answer");
    return std::string(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
}

// Ed25519 and Ed448 sign the message itself and refuse a digest.
const EVP_MD* signingDigest(EVP_PKEY* key) {
    const int type = EVP_PKEY_get_base_id(key);
    return type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
}

}  // namespace

std::string der(const Answer& answer, const X509* subject, const X509* issuer, const X509* signer,
                EVP_PKEY* signerKey) {
    // A non-successful status has no body, so every other field of the Answer is ignored.
    if (answer.responseStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        const OcspResponsePtr response(OCSP_response_create(answer.responseStatus, nullptr));
        return encode(response.get());
    }
    const OcspCertIdPtr id(OCSP_cert_to_id(answer.idDigest, subject, issuer));
    const OcspBasicRespPtr basic(OCSP_BASICRESP_new());
    // All three times are offsets in seconds from now, and all three are made even when unused.
    const Asn1TimePtr thisUpdate(X509_gmtime_adj(nullptr, answer.thisUpdateOffset));
    const Asn1TimePtr nextUpdate(X509_gmtime_adj(nullptr, answer.nextUpdateOffset));
    const Asn1TimePtr revokedAt(X509_gmtime_adj(nullptr, answer.revokedOffset));
    const bool revoked = answer.certStatus == V_OCSP_CERTSTATUS_REVOKED;
    const X509StackPtr padding(sk_X509_new_null());
    // Without X509_ADD_FLAG_NO_DUP the same certificate is appended each time, so a paddingCount
    // of 3 sends it three times.
    for (int i = 0; padding && answer.padding && i < answer.paddingCount; ++i)
        X509_add_cert(padding.get(), const_cast<X509*>(answer.padding), X509_ADD_FLAG_UP_REF);
    // A null id or basic response leaves single null, which the check before signing turns into a
    // throw.
    OCSP_SINGLERESP* single =  // borrowed from the basic response
        id && basic ? OCSP_basic_add1_status(basic.get(), id.get(), answer.certStatus,
                                             revoked ? answer.revocationReason : 0, revoked ? revokedAt.get() : nullptr,
                                             thisUpdate.get(), answer.hasNextUpdate ? nextUpdate.get() : nullptr)
                    : nullptr;
    if (single && !answer.sctList.empty()) {
        // The extension's value is an OCTET STRING holding the TLS-encoded list.
        const Asn1OctetStringPtr list(ASN1_OCTET_STRING_new());
        unsigned char* der = nullptr;
        const int length =
            list && ASN1_OCTET_STRING_set(list.get(), reinterpret_cast<const unsigned char*>(answer.sctList.data()),
                                          static_cast<int>(answer.sctList.size())) == 1
                ? i2d_ASN1_OCTET_STRING(list.get(), &der)
                : -1;
        const OpenSslBytesPtr ownedDer(der);
        // The DER OCTET STRING of the list becomes the content of a second OCTET STRING, which
        // X509_EXTENSION_create_by_NID uses as extnValue.
        const Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
        if (length <= 0 || !value || ASN1_OCTET_STRING_set(value.get(), der, length) != 1)
            throw std::runtime_error("cannot encode the SCT list");
        // The extension is marked non-critical (0).
        const X509ExtensionPtr extension(X509_EXTENSION_create_by_NID(nullptr, NID_ct_cert_scts, 0, value.get()));
        if (!extension || OCSP_SINGLERESP_add_ext(single, extension.get(), -1) != 1)
            throw std::runtime_error("cannot add the SCT list to the OCSP answer");
    }
    // With flags 0, OCSP_basic_sign includes the signer certificate and the padding certificates
    // in the response.
    if (!single ||
        !OCSP_basic_sign(basic.get(), const_cast<X509*>(signer), signerKey, signingDigest(signerKey), padding.get(), 0))
        throw std::runtime_error("cannot build the OCSP answer");
    if (answer.corruptSignature) {
        auto* signature = const_cast<ASN1_OCTET_STRING*>(OCSP_resp_get0_signature(basic.get()));
        // Flips one byte three from the end after signing, so the DER stays well-formed but the
        // signature no longer verifies.
        signature->data[signature->length - 3] ^= 0x5a;
    }
    const OcspResponsePtr response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    return encode(response.get());
}

}  // namespace testocsp
