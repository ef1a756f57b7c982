// A stapled OCSP response from a peer, judged about a fixed leaf and issuer:
// parsing, the look-up of the leaf's status, and the signer's verification.
#include <cstddef>
#include <cstdint>

#include <openssl/err.h>

#include "fixed_pki.h"
#include "fuzz_check.h"
#include "revocation/ocsp_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzzpki::OcspPki& pki = fuzzpki::ocspPki();
    const long length = static_cast<long>(size);

    const OcspAnswer answer = evaluateStapledResponse(data, length, pki.leaf.cert.get(), pki.issuer.cert.get());
    fuzzcheck::require(answer.present, "a stapled response is always reported");
    fuzzcheck::require(answer.signerVerified == answer.problem.empty(), "verified exactly when nothing is wrong");
    if (answer.signerVerified)
        fuzzcheck::require(answer.status == "good" || answer.status == "revoked" || answer.status == "unknown",
                           "a verified response names a status");

    const OcspAnswer withoutIssuer = evaluateStapledResponse(data, length, pki.leaf.cert.get(), nullptr);
    fuzzcheck::require(!withoutIssuer.signerVerified && !withoutIssuer.problem.empty(),
                       "nothing is verified without an issuer");
    fuzzcheck::require(ERR_peek_error() == 0, "the error queue is left empty");
    return 0;
}
