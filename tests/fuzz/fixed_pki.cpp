#include "fixed_pki.h"

#include <ctime>
#include <stdexcept>
#include <vector>

namespace fuzzpki {

namespace {

// An Ed25519 key whose private key is 32 bytes of `fill`.
EvpPkeyPtr fixedKey(unsigned char fill) {
    const std::vector<unsigned char> raw(32, fill);
    EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) throw std::runtime_error("fixed test key: Ed25519 import");
    return key;
}

testpki::Issued make(const testpki::CertProfile& profile, unsigned char keyFill, const testpki::Issued* issuer) {
    testpki::Issued made;
    made.key = fixedKey(keyFill);
    made.cert = testpki::makeCertificate(profile, made.key.get(), issuer ? issuer->cert.get() : nullptr,
                                         issuer ? issuer->key.get() : nullptr);
    return made;
}

OcspPki makeOcspPki() {
    // 2024-01-01 for a hundred years: fixed, and current whenever the target runs.
    const std::time_t from = 1704067200;
    const std::time_t to = from + 100L * 365 * 86400;

    testpki::CertProfile issuer;
    issuer.subject = testpki::dn({{"C", "US"}, {"O", "Velkor Fuzz"}, {"CN", "Velkor Fuzz Issuer"}});
    issuer.isCa = true;
    issuer.serial = testpki::Serial::of(1);
    issuer.notBefore = testpki::CertTime::at(from);
    issuer.notAfter = testpki::CertTime::at(to);

    testpki::CertProfile leaf;
    leaf.subject = testpki::dn({{"CN", "fuzz.test"}});
    leaf.sans = {testpki::San::dns("fuzz.test")};
    leaf.ocspUrls = {"http://127.0.0.1:9/"};
    leaf.serial = testpki::Serial::of(0x1000);
    leaf.notBefore = testpki::CertTime::at(from);
    leaf.notAfter = testpki::CertTime::at(to);

    testpki::CertProfile responder = leaf;
    responder.subject = testpki::dn({{"CN", "Velkor Fuzz OCSP Responder"}});
    responder.sans.clear();
    responder.ocspUrls.clear();
    responder.serial = testpki::Serial::of(0x2000);
    responder.serverAuth = false;
    responder.ocspSigning = true;

    OcspPki pki;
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
    const std::time_t from = 1704067200;  // 2024-01-01
    const std::time_t to = from + 100L * 365 * 86400;
    testpki::CertProfile leaf;
    leaf.subject = testpki::dn({{"CN", "paths.fuzz.test"}});
    leaf.sans = {testpki::San::dns("paths.fuzz.test")};
    leaf.serial = testpki::Serial::of(0x1000);
    leaf.notBefore = testpki::CertTime::at(from);
    leaf.notAfter = testpki::CertTime::at(to);

    PathPki pki;
    pki.rootA = make(ca("Velkor Fuzz Root A", 1, from - 3000L * 86400, kPathMoment - 86400), 0x44, nullptr);
    pki.rootB = make(ca("Velkor Fuzz Root B", 2, from, to), 0x55, nullptr);
    // One key for both: the same intermediate under two roots.
    pki.crossA = make(ca("Velkor Fuzz Cross", 3, from, to), 0x66, &pki.rootA);
    pki.crossB = make(ca("Velkor Fuzz Cross", 4, from, to), 0x66, &pki.rootB);
    pki.leaf = make(leaf, 0x77, &pki.crossA);
    return pki;
}

}  // namespace

const PathPki& pathPki() {
    static const PathPki pki = makePathPki();
    return pki;
}

const OcspPki& ocspPki() {
    static const OcspPki pki = makeOcspPki();
    return pki;
}

}  // namespace fuzzpki
