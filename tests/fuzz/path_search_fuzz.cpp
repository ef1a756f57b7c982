// Certificates a server could send, any number and in any order, judged by
// the path search against fixed anchors: whatever the bytes, the search ends
// within its bounds, names the bound that stopped it, and trusts only a path
// that the library verifies to an anchor as it stands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "fixed_pki.h"
#include "fuzz_check.h"
#include "trust/path_search.h"
#include "velkor/certificate_parsing.h"
#include "x509/chain_analysis.h"

namespace {

// Small bounds keep each input fast; what is checked is that they hold.
constexpr int kPaths = 6;
constexpr int kSignatures = 48;
constexpr int kCandidates = 6;
// A chain longer than this is a store, not a chain; the search never sees more from a server.
constexpr std::size_t kMostCertificates = 64;

struct Anchors {
    X509StorePtr store{X509_STORE_new()};
    X509VerifyParamPtr param{X509_VERIFY_PARAM_new()};
    Anchors() {
        const fuzzpki::PathPki& pki = fuzzpki::pathPki();
        X509_STORE_add_cert(store.get(), pki.rootA.cert.get());
        X509_STORE_add_cert(store.get(), pki.rootB.cert.get());
        X509_VERIFY_PARAM_set_time(param.get(), fuzzpki::kPathMoment);
        X509_VERIFY_PARAM_set_depth(param.get(), 4);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Anchors anchors;
    const std::vector<X509Ptr> certs = parseCertificates(std::string(reinterpret_cast<const char*>(data), size));
    ERR_clear_error();
    if (certs.empty() || certs.size() > kMostCertificates) return 0;
    X509StackPtr sent(sk_X509_new_null());
    for (const X509Ptr& cert : certs) X509_add_cert(sent.get(), cert.get(), X509_ADD_FLAG_UP_REF);
    X509* leaf = certs.front().get();

    const ChainVerification library = verifyAsServerCertificate(anchors.store.get(), leaf, sent.get(), anchors.param.get());
    PathSearchBounds bounds;
    bounds.maxPaths = kPaths;
    bounds.maxSignatureChecks = kSignatures;
    bounds.maxCandidatesPerCertificate = kCandidates;
    PathSearch search(anchors.store.get(), sent.get(), anchors.param.get(),
                      RuleContext{"paths.fuzz.test", fuzzpki::kPathMoment, 4}, bounds);
    for (const TrustProfile profile : {TrustProfile::Browser, TrustProfile::Strict}) {
        X509StackPtr chosen;
        bool anchored = false;
        const ProfileAnswer answer = search.answer(profile, leaf, LibraryPath{library.chain.get(), library.code,
                                                                             library.errorDepth},
                                                   &chosen, &anchored);
        fuzzcheck::require(answer.judged, "a chain with a leaf is judged");
        fuzzcheck::require(answer.pathsTried <= kPaths, "no more paths than the bound");
        fuzzcheck::require(answer.signatureChecks <= kSignatures, "no more signature checks than the bound");
        fuzzcheck::require(answer.refused.size() <= 8, "a bounded list of refused paths");
        fuzzcheck::require(answer.trusted == answer.reason.empty(), "a reason exactly when refused");
        fuzzcheck::require(answer.pathSubjects.size() == answer.pathSha256.size(), "each path certificate named");
        fuzzcheck::require(chosen && sk_X509_num(chosen.get()) > 0 && sk_X509_value(chosen.get(), 0) == leaf,
                           "the path answered with starts at the leaf");
        if (answer.trusted) {
            fuzzcheck::require(anchored, "a trusted path ends at an anchor");
            fuzzcheck::require(answer.searchStopped.empty(), "a path found ends no search at a bound");
            // The path, as it stands, verifies to its last certificate.
            X509StorePtr anchor(X509_STORE_new());
            X509_STORE_add_cert(anchor.get(), sk_X509_value(chosen.get(), sk_X509_num(chosen.get()) - 1));
            X509StackPtr between(sk_X509_new_null());
            for (int i = 1; i + 1 < sk_X509_num(chosen.get()); ++i)
                X509_add_cert(between.get(), sk_X509_value(chosen.get(), i), X509_ADD_FLAG_UP_REF);
            X509VerifyParamPtr partial(X509_VERIFY_PARAM_new());
            X509_VERIFY_PARAM_set1(partial.get(), anchors.param.get());
            X509_VERIFY_PARAM_set_flags(partial.get(), X509_V_FLAG_PARTIAL_CHAIN);
            const ChainVerification again = verifyAsServerCertificate(anchor.get(), leaf, between.get(), partial.get());
            fuzzcheck::require(again.code == X509_V_OK, "the library verifies the path trusted");
        }
    }
    fuzzcheck::require(ERR_peek_error() == 0, "the error queue is left empty");
    return 0;
}
