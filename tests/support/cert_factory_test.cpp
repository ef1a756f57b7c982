// The test certificate factory: what later tests rely on it to produce.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "cert_factory.h"

namespace {

using namespace testpki;

std::string readFile(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Verifies `leaf` against `root` with `untrusted` as intermediates, for TLS server use.
int verify(const X509* root, X509* leaf, const std::vector<const X509*>& untrusted) {
    X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), const_cast<X509*>(root));
    X509StackPtr chain(sk_X509_new_null());
    for (const X509* cert : untrusted) sk_X509_push(chain.get(), const_cast<X509*>(cert));
    std::unique_ptr<X509_STORE_CTX, ossl::Deleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.get());
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    X509_verify_cert(ctx.get());
    const int result = X509_STORE_CTX_get_error(ctx.get());
    // The stack holds borrowed certificates: empty it before it is freed.
    while (sk_X509_num(chain.get()) > 0) sk_X509_pop(chain.get());
    return result;
}

TEST(CertFactory, ChainVerifiesForTlsServerUse) {
    PkiProfile profile;
    profile.intermediates = 2;
    profile.leafOcspUrls = {"http://127.0.0.1:1/ocsp"};
    TestPki pki = makeTestPki(profile);
    std::vector<const X509*> served = pki.servedChain();
    ASSERT_EQ(served.size(), 3u);
    std::vector<const X509*> untrusted(served.begin() + 1, served.end());
    EXPECT_EQ(verify(pki.root.cert.get(), pki.leaf.cert.get(), untrusted), X509_V_OK);
    // Without the intermediates the chain cannot be built.
    EXPECT_NE(verify(pki.root.cert.get(), pki.leaf.cert.get(), {}), X509_V_OK);
    EXPECT_EQ(X509_check_host(pki.leaf.cert.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(pki.leaf.cert.get(), "127.0.0.1", 0), 1);
    // Every certificate has its own key, and the key identifiers link them.
    EXPECT_NE(EVP_PKEY_eq(pki.leaf.key.get(), pki.leafIssuer().key.get()), 1);
    EXPECT_NE(EVP_PKEY_eq(pki.intermediates[0].key.get(), pki.root.key.get()), 1);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(pki.leaf.cert.get()),
                                    X509_get0_subject_key_id(pki.leafIssuer().cert.get())),
              0);
}

TEST(CertFactory, ExpiredLeafFailsVerification) {
    PkiProfile profile;
    profile.intermediates = 0;
    profile.leafNotBefore = CertTime::fromNowDays(-10);
    profile.leafNotAfter = CertTime::fromNowDays(-1);
    TestPki pki = makeTestPki(profile);
    EXPECT_EQ(verify(pki.root.cert.get(), pki.leaf.cert.get(), {}), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST(CertFactory, OcspResponderCarriesOcspSigning) {
    PkiProfile profile;
    profile.ocspResponder = true;
    TestPki pki = makeTestPki(profile);
    ASSERT_NE(pki.ocspResponder.cert, nullptr);
    EXPECT_TRUE(X509_get_extended_key_usage(pki.ocspResponder.cert.get()) & XKU_OCSP_SIGN);
    EXPECT_EQ(X509_check_issued(pki.leafIssuer().cert.get(), pki.ocspResponder.cert.get()), X509_V_OK);
    EXPECT_FALSE(X509_get_extended_key_usage(pki.leaf.cert.get()) & XKU_OCSP_SIGN);
    EXPECT_EQ(X509_check_ca(pki.leaf.cert.get()), 0);
    EXPECT_NE(X509_check_ca(pki.root.cert.get()), 0);
}

class KeyTypes : public ::testing::TestWithParam<KeyType> {};

TEST_P(KeyTypes, SignsAndIsSignedBy) {
    EvpPkeyPtr key = sharedKey(GetParam());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), keyTypeBits(GetParam()));
    CertProfile profile;
    profile.isCa = true;
    X509Ptr self = makeCertificate(profile, key.get());
    EXPECT_EQ(X509_verify(self.get(), key.get()), 1);
    // A certificate this key issues verifies with it, and not with another key.
    EvpPkeyPtr leafKey = sharedKey(KeyType::EcP256, 1);
    X509Ptr leaf = makeCertificate(CertProfile{}, leafKey.get(), self.get(), key.get());
    EXPECT_EQ(X509_verify(leaf.get(), key.get()), 1);
    EXPECT_NE(X509_verify(leaf.get(), leafKey.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(All, KeyTypes, ::testing::ValuesIn(allKeyTypes()),
                         [](const auto& info) { return std::string(keyTypeName(info.param)); });

TEST(CertFactory, SharedKeysAreCachedPerSlot) {
    EXPECT_EQ(sharedKey(KeyType::EcP256).get(), sharedKey(KeyType::EcP256).get());
    EXPECT_NE(sharedKey(KeyType::EcP256, 1).get(), sharedKey(KeyType::EcP256).get());
    EXPECT_NE(makeKey(KeyType::EcP256).get(), sharedKey(KeyType::EcP256).get());
}

TEST(CertFactory, NamesSerialsAndTimesAreEncodedAsGiven) {
    CertProfile profile;
    profile.subject = {{{"C", "DE"}}, {{"O", "M\xC3\xBCller, GmbH"}}, {{"CN", "a"}, {"OU", "b"}}};
    profile.issuer = dn({{"CN", "Other Issuer"}});
    profile.serial = Serial::bytes({0x80, 0x01}, true);
    profile.notBefore = CertTime::utcTime("490101000000Z");
    profile.notAfter = CertTime::generalizedTime("20500101000000Z");
    EvpPkeyPtr key = sharedKey(KeyType::EcP256);
    X509Ptr cert = makeCertificate(profile, key.get());

    const X509_NAME* subject = X509_get_subject_name(cert.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 4);
    // The last two entries share one RDN.
    EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(subject, 2)),
              X509_NAME_ENTRY_set(X509_NAME_get_entry(subject, 3)));
    const ASN1_STRING* org = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(org)), ASN1_STRING_length(org)),
              "M\xC3\xBCller, GmbH");
    EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert.get())), 1);

    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_NEG_INTEGER);
    EXPECT_EQ(ASN1_STRING_length(serial), 2);

    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);

    // A far relative time switches to GeneralizedTime, a near one stays UTCTime.
    EXPECT_EQ(ASN1_STRING_type(makeTime(CertTime::fromNowDays(40000)).get()), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(ASN1_STRING_type(makeTime(CertTime::fromNowDays(1)).get()), V_ASN1_UTCTIME);
}

TEST(CertFactory, EverySanTypeAndAiaEntryIsWritten) {
    CertProfile profile;
    profile.sans = {San::dns("a.test"),        San::ip("127.0.0.1"),      San::ip("::1"),
                 San::email("x@a.test"),     San::uri("https://a.test/"), San::dirNameOf(dn({{"CN", "d"}})),
                 San::otherName("1.3.6.1.4.1.311.20.2.3", "upn@a.test"), San::rid("1.2.3.4")};
    profile.ocspUrls = {"http://127.0.0.1:2/"};
    profile.caIssuerUrls = {"http://127.0.0.1:3/ca.der"};
    EvpPkeyPtr key = sharedKey(KeyType::EcP256);
    X509Ptr cert = makeCertificate(profile, key.get());

    GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    ASSERT_NE(names, nullptr);
    std::vector<int> types;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i)
        types.push_back(sk_GENERAL_NAME_value(names.get(), i)->type);
    EXPECT_EQ(types, (std::vector<int>{GEN_DNS, GEN_IPADD, GEN_IPADD, GEN_EMAIL, GEN_URI, GEN_DIRNAME,
                                       GEN_OTHERNAME, GEN_RID}));

    AuthorityInfoAccessPtr aia(static_cast<AUTHORITY_INFO_ACCESS*>(
        X509_get_ext_d2i(cert.get(), NID_info_access, nullptr, nullptr)));
    ASSERT_NE(aia, nullptr);
    ASSERT_EQ(sk_ACCESS_DESCRIPTION_num(aia.get()), 2);
    EXPECT_EQ(OBJ_obj2nid(sk_ACCESS_DESCRIPTION_value(aia.get(), 0)->method), NID_ad_OCSP);
    EXPECT_EQ(OBJ_obj2nid(sk_ACCESS_DESCRIPTION_value(aia.get(), 1)->method), NID_ad_ca_issuers);
}

// What the fields do not make: their own extensions left out, others added
// from configuration text or as raw DER, after them and in that order.
TEST(CertFactory, ExtensionsLeftOutAndAdded) {
    CertProfile profile;
    profile.sans = {San::dns("a.test")};
    profile.sansCritical = true;
    profile.omitExtensions = {"extendedKeyUsage", "basicConstraints"};
    profile.extraExtensions = {Extension::config("extendedKeyUsage", "critical,anyExtendedKeyUsage"),
                               Extension::raw("1.2.3.4", {0x05, 0x00}, true),
                               Extension::raw("basicConstraints", {0x30, 0x00})};
    EvpPkeyPtr key = sharedKey(KeyType::EcP256);
    X509Ptr cert = makeCertificate(profile, key.get());

    const int count = X509_get_ext_count(cert.get());
    ASSERT_GE(count, 3);
    const auto at = [&](int index) { return X509_get_ext(cert.get(), index); };
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(at(count - 3))), NID_ext_key_usage);
    EXPECT_EQ(X509_EXTENSION_get_critical(at(count - 3)), 1);
    char oid[32];
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(at(count - 2)), 1);
    EXPECT_STREQ(oid, "1.2.3.4");
    EXPECT_EQ(X509_EXTENSION_get_critical(at(count - 2)), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(at(count - 1))), NID_basic_constraints);
    EXPECT_EQ(X509_EXTENSION_get_critical(at(count - 1)), 0);
    // The fields' own basicConstraints and extended key usage are gone: each is there once.
    const auto instances = [&](int nid) {
        int found = 0;
        for (int index = -1; (index = X509_get_ext_by_NID(cert.get(), nid, index)) >= 0;) ++found;
        return found;
    };
    EXPECT_EQ(instances(NID_basic_constraints), 1);
    EXPECT_EQ(instances(NID_ext_key_usage), 1);
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_ANYEKU));
    const int san = X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), san)), 1);
}

TEST(CertFactory, RsaPssSignaturesAndAnOuterAlgorithmOfItsOwn) {
    CertProfile issuerProfile;
    issuerProfile.isCa = true;
    const Issued issuer = issue(issuerProfile, KeyType::Rsa2048);
    CertProfile profile;
    profile.rsaPss = true;
    profile.digest = "SHA384";
    profile.pssMaskDigest = "SHA256";
    profile.pssSaltLength = 24;  // not 20, which the encoding leaves out
    EvpPkeyPtr key = sharedKey(KeyType::EcP256);
    X509Ptr pss = makeCertificate(profile, key.get(), issuer.cert.get(), issuer.key.get());
    EXPECT_EQ(X509_verify(pss.get(), issuer.key.get()), 1);
    EXPECT_EQ(X509_get_signature_nid(pss.get()), NID_rsassaPss);
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, pss.get());
    const void* parameter = nullptr;
    int type = 0;
    X509_ALGOR_get0(nullptr, &type, &parameter, algorithm);
    ASSERT_EQ(type, V_ASN1_SEQUENCE);
    const auto* sequence = static_cast<const ASN1_STRING*>(parameter);
    const unsigned char* cursor = ASN1_STRING_get0_data(sequence);
    const RsaPssParamsPtr params(d2i_RSA_PSS_PARAMS(nullptr, &cursor, ASN1_STRING_length(sequence)));
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(OBJ_obj2nid(params->hashAlgorithm->algorithm), NID_sha384);
    EXPECT_EQ(ASN1_INTEGER_get(params->saltLength), 24);

    profile = CertProfile{};
    profile.outerSignatureAlgorithm = "sha512WithRSAEncryption";
    X509Ptr mismatched = makeCertificate(profile, key.get(), issuer.cert.get(), issuer.key.get());
    EXPECT_EQ(X509_get_signature_nid(mismatched.get()), NID_sha512WithRSAEncryption);
    EXPECT_EQ(OBJ_obj2nid(X509_get0_tbs_sigalg(mismatched.get())->algorithm), NID_sha256WithRSAEncryption);
}

TEST(CertFactory, KeysOfAnySizeAndCurve) {
    EXPECT_EQ(EVP_PKEY_get_bits(makeRsaKey(1032).get()), 1032);
    const EvpPkeyPtr p192 = makeEcKey("P-192");
    char group[32] = {};
    std::size_t length = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(p192.get(), group, sizeof group, &length), 1);
    EXPECT_STREQ(group, "prime192v1");
}

TEST(CertFactory, FilesAndEncodingsRoundTrip) {
    TempDir dir;
    PkiProfile profile;
    profile.ocspResponder = true;
    TestPki pki = makeTestPki(profile);
    PkiFiles files = pki.writeFiles(dir.path());

    X509Ptr leaf = fromPem(readFile(files.leafCert));
    EXPECT_EQ(X509_cmp(leaf.get(), pki.leaf.cert.get()), 0);
    EXPECT_EQ(toDer(leaf.get()), toDer(pki.leaf.cert.get()));
    EXPECT_EQ(readFile(files.chain), toPem(pki.leaf.cert.get()) + toPem(pki.intermediates[0].cert.get()));
    EXPECT_EQ(readFile(files.leafKey).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_FALSE(readFile(files.ocspCert).empty());

    std::string kept;
    {
        TempDir scoped;
        kept = scoped.path();
        writeFile(scoped.file("x"), "y");
    }
    EXPECT_FALSE(std::ifstream(fsPath(kept + "/x")).good());
}

}  // namespace
