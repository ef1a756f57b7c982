/*
 * Builds fixed test PKIs and CT logs, so that the fuzz targets and the seed-writing program derive
 * the same bytes in separate processes. Every key comes from a constant fill byte: Ed25519 for
 * certificates and ECDSA P-256 for logs. Every validity window is a constant. `make` turns a
 * profile, a fill and an optional issuer into an issued certificate. The three public accessors
 * each build their set once, in a function-local static, on first call. Within a set, an issuer
 * has to exist before anything it signs.
 */
#include "fixed_pki.h"

#include <ctime>
#include <stdexcept>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

namespace fuzzpki {

namespace {

// An Ed25519 key whose private key is 32 bytes of `fill`.
EvpPkeyPtr fixedKey(unsigned char fill) {
    // An Ed25519 private key is exactly 32 raw bytes, so the filled vector is a whole key. A
    // failed import throws rather than returning null.
    const std::vector<unsigned char> raw(32, fill);
    EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) throw std::runtime_error("fixed test key: Ed25519 import");
    return key;
}

// Small deleters let unique_ptr own each OpenSSL object in fixedEcKey, so every throw path below
// frees what was already made.
struct EcGroupDeleter {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct EcPointDeleter {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
struct ParamBuildDeleter {
    void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamsDeleter {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

// An ECDSA P-256 key whose private scalar is 32 bytes of `fill`: logs sign
// with ECDSA or RSA, never Ed25519.
EvpPkeyPtr fixedEcKey(unsigned char fill) {
    const std::vector<unsigned char> raw(32, fill);
    // BN_bin2bn reads big-endian. A fill of 0x44 gives the scalar 0x4444…44, which is nonzero and
    // below the P-256 group order.
    const BignumPtr scalar(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
    const std::unique_ptr<EC_GROUP, EcGroupDeleter> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    // No point is allocated when the group lookup failed. The null point then makes the check
    // below throw.
    const std::unique_ptr<EC_POINT, EcPointDeleter> point(group ? EC_POINT_new(group.get()) : nullptr);
    // An uncompressed P-256 point takes 65 bytes: one prefix byte and two 32-byte coordinates.
    unsigned char publicKey[65];
    // EC_POINT_mul with only the scalar computes scalar·G, the public key. point2oct must report
    // exactly 65 bytes, or the encoding is rejected.
    if (!scalar || !point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicKey, sizeof publicKey,
                           nullptr) != sizeof publicKey)
        throw std::runtime_error("fixed test key: P-256 point");
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter> build(OSSL_PARAM_BLD_new());
    // The public key is given beside the private scalar, so the key is imported as a full pair
    // through EVP_PKEY_fromdata.
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey, sizeof publicKey) != 1)
        throw std::runtime_error("fixed test key: P-256 parameters");
    const std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(OSSL_PARAM_BLD_to_param(build.get()));
    const EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        throw std::runtime_error("fixed test key: P-256 import");
    // Ownership of the key created by fromdata passes to the returned smart pointer.
    return EvpPkeyPtr(key);
}

// With no issuer, null is passed for both the signing certificate and the signing key.
testpki::Issued make(const testpki::CertProfile& profile, unsigned char keyFill, const testpki::Issued* issuer) {
    testpki::Issued made;
    made.key = fixedKey(keyFill);
    made.cert = testpki::makeCertificate(profile, made.key.get(), issuer ? issuer->cert.get() : nullptr,
                                         issuer ? issuer->key.get() : nullptr);
    return made;
}

// 2024-01-01 for a hundred years: fixed, and current whenever the target runs.
constexpr std::time_t kFrom = 1704067200;
// 100L makes the product long: 100·365·86400 = 3,153,600,000 exceeds INT_MAX. Years are counted as
// 365 days.
constexpr std::time_t kTo = kFrom + 100L * 365 * 86400;

OcspPki makeOcspPki() {
    const std::time_t from = kFrom;
    const std::time_t to = kTo;

    testpki::CertProfile issuer;
    issuer.subject = testpki::dn({{"C", "US"}, {"O", "Velkor Fuzz"}, {"CN", "Velkor Fuzz Issuer"}});
    issuer.isCa = true;
    issuer.serial = testpki::Serial::of(1);
    issuer.notBefore = testpki::CertTime::at(from);
    issuer.notAfter = testpki::CertTime::at(to);

    const testpki::CertProfile leaf = fixedLeafProfile();

    // The responder starts from the leaf's profile, so it keeps the leaf's validity. It drops the
    // names and OCSP URL, takes its own serial, and trades serverAuth for ocspSigning.
    testpki::CertProfile responder = leaf;
    responder.subject = testpki::dn({{"CN", "Velkor Fuzz OCSP Responder"}});
    responder.sans.clear();
    responder.ocspUrls.clear();
    responder.serial = testpki::Serial::of(0x2000);
    responder.serverAuth = false;
    responder.ocspSigning = true;

    OcspPki pki;
    // The issuer is made first because `make` reads pki.issuer's certificate and key for the leaf
    // and the responder.
    pki.issuer = make(issuer, 0x11, nullptr);
    pki.leaf = make(leaf, 0x22, &pki.issuer);
    pki.responder = make(responder, 0x33, &pki.issuer);
    return pki;
}

PathPki makePathPki() {
    const auto ca = [](const char* name, std::uint64_t serial, std::time_t from, std::time_t to) {
        testpki::CertProfile p;
        p.subject = testpki::dn({{"O", "Velkor Fuzz"}, {"CN", name}});
        p.isCa = true;
        p.serial = testpki::Serial::of(serial);
        p.notBefore = testpki::CertTime::at(from);
        p.notAfter = testpki::CertTime::at(to);
        return p;
    };
    // These equal kFrom and kTo but are held separately.
    const std::time_t from = 1704067200;  // 2024-01-01
    const std::time_t to = from + 100L * 365 * 86400;
    testpki::CertProfile leaf;
    leaf.subject = testpki::dn({{"CN", "paths.fuzz.test"}});
    leaf.sans = {testpki::San::dns("paths.fuzz.test")};
    leaf.serial = testpki::Serial::of(0x1000);
    leaf.notBefore = testpki::CertTime::at(from);
    leaf.notAfter = testpki::CertTime::at(to);

    PathPki pki;
    // Root A runs from 3000 days before `from` (1,444,867,200) to one day before kPathMoment
    // (1,899,913,600), so it has expired at the judged moment.
    pki.rootA = make(ca("Velkor Fuzz Root A", 1, from - 3000L * 86400, kPathMoment - 86400), 0x44, nullptr);
    pki.rootB = make(ca("Velkor Fuzz Root B", 2, from, to), 0x55, nullptr);
    // One key for both: the same intermediate under two roots.
    pki.crossA = make(ca("Velkor Fuzz Cross", 3, from, to), 0x66, &pki.rootA);
    // Same subject and same key fill as crossA, but a different serial and root B as signer. The
    // leaf's signature therefore checks under either intermediate.
    pki.crossB = make(ca("Velkor Fuzz Cross", 4, from, to), 0x66, &pki.rootB);
    // The leaf is signed by crossA, whose own issuer has expired. A trusted path has to swap in
    // crossB and end at root B.
    pki.leaf = make(leaf, 0x77, &pki.crossA);
    return pki;
}

}  // namespace

// The leaf's serial 0x1000 is also the serial the seed CRLs list as revoked.
testpki::CertProfile fixedLeafProfile() {
    testpki::CertProfile leaf;
    leaf.subject = testpki::dn({{"CN", "fuzz.test"}});
    leaf.sans = {testpki::San::dns("fuzz.test")};
    leaf.ocspUrls = {"http://127.0.0.1:9/"};
    leaf.serial = testpki::Serial::of(0x1000);
    leaf.notBefore = testpki::CertTime::at(kFrom);
    leaf.notAfter = testpki::CertTime::at(kTo);
    return leaf;
}

// A function-local static is initialised once, thread-safely, on the first call. Later calls
// return that same object.
const PathPki& pathPki() {
    static const PathPki pki = makePathPki();
    return pki;
}

const OcspPki& ocspPki() {
    static const OcspPki pki = makeOcspPki();
    return pki;
}

const CtLogs& ctLogs() {
    // The lambda runs once, when the static is initialised.
    static const CtLogs logs = [] {
        CtLogs made;
        made.first = std::make_unique<testct::TestLog>("Fuzz Log One", "Fuzz Operator One", fixedEcKey(0x44));
        made.second = std::make_unique<testct::TestLog>("Fuzz Log Two", "Fuzz Operator Two", fixedEcKey(0x55));
        // The unlisted log shares operator two's name but is left out of the list below. Its SCTs
        // have no listed key to verify against.
        made.unlisted = std::make_unique<testct::TestLog>("Fuzz Log Unlisted", "Fuzz Operator Two", fixedEcKey(0x66));
        // Usable since 2024-01-01, as every seed's SCTs are younger.
        made.first->stateSince = made.second->stateSince = 1704067200;
        // Only the first and second logs go into the JSON list.
        made.listJson = testct::logListJson({made.first.get(), made.second.get()});
        return made;
    }();
    return logs;
}

}  // namespace fuzzpki
