// An SCT list from a peer, as the TLS extension gives it and as a
// certificate's SCT list extension holds it: parsing, the precertificate the
// log saw, each signature checked against a fixed log list, and the policy.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/err.h>

#include "ct/log_list.h"
#include "ct/transparency.h"
#include "fixed_pki.h"
#include "fuzz_check.h"

namespace {

const CtLogList& logList() {
    static const std::shared_ptr<CtLogList> list = CtLogList::parse(fuzzpki::ctLogs().listJson);
    return *list;
}

void keepPromises(const CertificateTransparency& t) {
    for (const SignedTimestamp& sct : t.timestamps) {
        const bool verified = sct.signature == SctSignature::Verified;
        fuzzcheck::require(verified == sct.problem.empty(), "verified exactly when nothing is wrong");
        if (verified) fuzzcheck::require(!sct.logName.empty(), "only a listed log's key verifies");
    }
    fuzzcheck::require(t.policy.evaluated, "with a log list the policy is evaluated");
    fuzzcheck::require(!t.policy.met || t.verifiedCount() >= 2, "the policy is met by verified SCTs only");
    fuzzcheck::require(fuzzcheck::displaySafe(transparencyText(t), true), "the text is safe to show");
    fuzzcheck::require(ERR_peek_error() == 0, "the error queue is left empty");
}

// The certificate with `list` in its SCT list extension: its value is an
// OCTET STRING holding the list. Its signature no longer fits, which
// nothing here looks at.
X509Ptr withEmbeddedList(const X509* leaf, const std::uint8_t* data, std::size_t size) {
    X509Ptr cert(X509_dup(leaf));
    const Asn1OctetStringPtr inner(ASN1_OCTET_STRING_new());
    if (!cert || !inner || ASN1_OCTET_STRING_set(inner.get(), data, static_cast<int>(size)) != 1) return nullptr;
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_OCTET_STRING(inner.get(), &der);
    const OpenSslBytesPtr owned(der);
    const Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
    if (length <= 0 || !value || ASN1_OCTET_STRING_set(value.get(), der, length) != 1) return nullptr;
    const X509ExtensionPtr extension(X509_EXTENSION_create_by_NID(nullptr, NID_ct_precert_scts, 0, value.get()));
    if (!extension || X509_add_ext(cert.get(), extension.get(), -1) != 1) return nullptr;
    return cert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzzpki::OcspPki& pki = fuzzpki::ocspPki();
    TransparencyInput input;
    input.leaf = pki.leaf.cert.get();
    input.issuer = pki.issuer.cert.get();
    input.logs = &logList();
    input.nowMs = fuzzpki::kCtJudgedAtMs;
    input.tlsExtension = readSctList(data, size, SctSource::TlsExtension);
    fuzzcheck::require(input.tlsExtension.scts.size() <= kMaxSctsPerList, "a list is read only so far");
    fuzzcheck::require(input.tlsExtension.scts.empty() || size >= 2, "SCTs come only from bytes");
    keepPromises(assessTransparency(input));

    input.tlsExtension = {};
    const X509Ptr embedded = withEmbeddedList(pki.leaf.cert.get(), data, size);
    ERR_clear_error();
    if (!embedded) return 0;
    input.leaf = embedded.get();
    const CertificateTransparency t = assessTransparency(input);
    for (const SignedTimestamp& sct : t.timestamps)
        fuzzcheck::require(sct.source == SctSource::Embedded, "the certificate's SCTs are embedded ones");
    keepPromises(t);
    return 0;
}
