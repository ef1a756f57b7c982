// A CRL from a server, judged about a fixed leaf and issuer: reading the
// outline in place, walking every entry, the issuer, the signature, the
// dates, the partition and the serial's entry. Whatever the bytes, an answer
// is good or revoked only when the issuer's signature holds.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include <openssl/err.h>

#include "fixed_pki.h"
#include "fuzz_check.h"
#include "revocation/crl_check.h"
#include "revocation/crl_reader.h"

namespace {

// The URL the seeds' partitioned CRLs name.
constexpr const char* kUrl = "http://127.0.0.1:9/fuzz.crl";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzzpki::OcspPki& pki = fuzzpki::ocspPki();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string der;
    CrlOutline outline;
    try {
        der = crlDerOf(bytes);
        outline = readCrlOutline(der);
    } catch (const CrlProblem& e) {
        fuzzcheck::require(*e.what() != '\0', "a refusal says why");
        fuzzcheck::require(ERR_peek_error() == 0, "the error queue is left empty");
        return 0;
    }
    const auto inside = [&der](std::string_view part) {
        return part.empty() || (part.data() >= der.data() && part.data() + part.size() <= der.data() + der.size());
    };
    fuzzcheck::require(inside(outline.tbs) && inside(outline.revokedEntries) && inside(outline.extensions) &&
                           inside(outline.signature) && inside(outline.issuer),
                       "the outline views only the bytes it was given");

    try {
        const CrlEntryLookup entry = findCrlEntry(outline, std::string_view("\x10\x00", 2));
        fuzzcheck::require(!entry.listed || inside(entry.revocationDate), "an entry's date lies in the CRL");
    } catch (const CrlProblem&) {
    }

    const CrlVerdict verdict = judgeCrl(outline, kUrl, pki.leaf.cert.get(), pki.issuer.cert.get(), std::time(nullptr));
    fuzzcheck::require((verdict.status == CrlVerdict::Status::NoAnswer) != verdict.problem.empty(),
                       "no answer exactly when there is a reason");
    if (verdict.status != CrlVerdict::Status::NoAnswer) {
        bool signed_ = true;
        try {
            verifyCrlSignature(outline, pki.issuer.cert.get());
        } catch (const CrlProblem&) {
            signed_ = false;
        }
        fuzzcheck::require(signed_, "good or revoked only from a CRL the issuer signed");
    }
    // The issuer's signature never vouches for what the leaf's own key would sign.
    const CrlVerdict byLeaf = judgeCrl(outline, kUrl, pki.leaf.cert.get(), pki.leaf.cert.get(), std::time(nullptr));
    fuzzcheck::require(byLeaf.status == CrlVerdict::Status::NoAnswer, "nobody but the issuer answers");
    fuzzcheck::require(ERR_peek_error() == 0, "the error queue is left empty");
    return 0;
}
