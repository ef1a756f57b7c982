// What the diagnosis tells beyond the pages, against real local servers:
// which entry names the host (no common name, whole-label wildcards only),
// every alternative name with its kind, keys and signatures by name, the
// key exchange group of DHE, RSA-PSS schemes told apart, servers that speak
// only old protocol versions, certificates sent twice or sent expired but
// unused, and time left in whole days.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "cert_factory.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/certificate_facts.h"
#include "velkor/ssl_checker.h"
#include "x509/chain_analysis.h"

namespace {

using testpeers::TlsServer;
using testpeers::TlsStack;
using testpki::CertProfile;
using testpki::Issued;
using testpki::KeyType;
using testpki::San;
using Kind = AlternativeName::Kind;

// Seconds in a day and in an hour, for building and reading validity times.
constexpr long kDay = 86400;
constexpr long kHour = 3600;

// A trust store that holds what a test puts there, and one server at a time.
class DetailsTest : public ::testing::Test {
protected:
    // Members are initialized before this body runs, so the environment already points at
    // trusted.pem. Writing an empty store here means a test trusts nothing until it calls trust().
    DetailsTest() { trust({}); }

    // Overwrites trusted.pem on each call, so each call replaces the anchors rather than adding to
    // them.
    void trust(const std::vector<const X509*>& anchors) {
        testpki::writeChainPem(dir.file("trusted.pem"), anchors);
    }

    // Each call writes its chain and key under new file names taken from the counter, so a new
    // server never reads files written for an earlier one. The old server is reset before the new
    // one is made, so only one runs at a time.
    void serve(const std::vector<const X509*>& chain, const EVP_PKEY* key, std::vector<std::string> extraArgs = {},
               TlsStack stack = TlsStack::OpenSsl) {
        const std::string name = "served" + std::to_string(++m_served);
        testpki::writeChainPem(dir.file(name + ".pem"), chain);
        testpki::writeKeyPem(dir.file(name + ".key"), key);
        server.reset();
        server = std::make_unique<TlsServer>(testpeers::TlsServerOptions{
            stack, dir.file(name + ".pem"), dir.file(name + ".key"), testpeers::TlsVersion::Default, extraArgs});
    }

    // Checks the current server on its port. expectResult is false where the check is meant to
    // fail. The chain passed in is discarded, and the result is a reference to the checker's
    // diagnosis rather than a copy.
    const CheckDiagnosis& check(const std::string& host = "127.0.0.1", bool expectResult = true) {
        CertificateChain chain;
        EXPECT_EQ(checker.checkCertificate(host, server->port(), chain), expectResult)
            << diagnosisText(checker.diagnosis());
        return checker.diagnosis();
    }

    // dir is declared first so its paths exist when the ScopedEnv members are built. Members are
    // destroyed in reverse order, so the checker and server go before the environment is restored
    // and before dir.
    testpki::TempDir dir;
    ScopedEnv certFile{"SSL_CERT_FILE", dir.file("trusted.pem")};
    ScopedEnv certDir{"SSL_CERT_DIR", dir.path()};
    std::unique_ptr<TlsServer> server;
    SSLChecker checker;

private:
    // Numbers the served files, one per serve() call.
    int m_served = 0;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// No issuer is passed to issue(), and the tests that serve such a leaf trust the leaf itself as
// the anchor. The subject's common name can be set so that the cases can show it is never used for
// the host.
Issued leafWith(std::vector<San> sans, const std::string& commonName = "leaf.test", KeyType key = KeyType::EcP256,
                int slot = 700) {
    CertProfile profile;
    profile.subject = testpki::dn({{"O", "Velkor Test"}, {"CN", commonName}});
    profile.sans = std::move(sans);
    return testpki::issue(profile, key, nullptr, slot);
}

// ---------------------------------------------------------------- host names

struct MatchCase {
    const char* name;
    std::vector<San> sans;
    std::string commonName;
    std::string host;
    HostMatch expected;
    // An empty AlternativeName in rows that do not match, where matchedBy is not compared.
    AlternativeName matchedBy;  // when it matches
    std::string reason;         // when it does not
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class HostNameMatching : public ::testing::TestWithParam<MatchCase> {};

// matchedBy is compared only for matches. The reason is always compared, so matching rows and
// plain mismatches such as the wildcard ones must leave it empty.
TEST_P(HostNameMatching, FollowsTheRulesBrowsersFollow) {
    const MatchCase& c = GetParam();
    const Issued leaf = leafWith(c.sans, c.commonName);
    const HostNameCheck check = checkHostName(leaf.cert.get(), c.host);
    EXPECT_EQ(check.result, c.expected);
    if (c.expected == HostMatch::Matches) {
        EXPECT_EQ(check.matchedBy.kind, c.matchedBy.kind);
        EXPECT_EQ(check.matchedBy.value, c.matchedBy.value);
    }
    EXPECT_EQ(check.reason, c.reason);
}

// The reason given when the host is a name and no DNS name is present, even if the common name
// equals the host.
const std::string kNoDnsName = "the certificate names no DNS name, and its subject's common name is not used";
// The reason given when the host is an IP address and no IP entry is present. DNS names and the
// common name never stand in for one.
const std::string kNoAddress = "the certificate names no IP address";

// Checked by these rows: case and one final dot are ignored, and brackets around an IPv6 address
// are removed. A wildcard counts only as the whole left-most label and covers exactly one label,
// never the parent name. The common name never matches.
INSTANTIATE_TEST_SUITE_P(
    Rfc9525, HostNameMatching,
    ::testing::Values(
        MatchCase{"ExactName", {San::dns("www.example.test")}, "x", "www.example.test", HostMatch::Matches,
                  {Kind::Dns, "www.example.test"}, ""},
        MatchCase{"CaseAndFinalDot", {San::dns("www.example.test")}, "x", "WWW.Example.TEST.", HostMatch::Matches,
                  {Kind::Dns, "www.example.test"}, ""},
        MatchCase{"WholeLabelWildcard", {San::dns("other.test"), San::dns("*.example.test")}, "x", "a.example.test",
                  HostMatch::Matches, {Kind::Dns, "*.example.test"}, ""},
        MatchCase{"WildcardCoversOneLabel", {San::dns("*.example.test")}, "x", "a.b.example.test",
                  HostMatch::DoesNotMatch, {}, ""},
        MatchCase{"WildcardNotTheParent", {San::dns("*.example.test")}, "x", "example.test", HostMatch::DoesNotMatch,
                  {}, ""},
        MatchCase{"PartialWildcardBefore", {San::dns("f*.example.test")}, "x", "foo.example.test",
                  HostMatch::DoesNotMatch, {}, ""},
        MatchCase{"PartialWildcardAfter", {San::dns("*oo.example.test")}, "x", "foo.example.test",
                  HostMatch::DoesNotMatch, {}, ""},
        MatchCase{"WildcardNotLeftMost", {San::dns("www.*.test")}, "x", "www.example.test", HostMatch::DoesNotMatch,
                  {}, ""},
        MatchCase{"CommonNameOnly", {}, "www.example.test", "www.example.test", HostMatch::DoesNotMatch, {},
                  kNoDnsName},
        MatchCase{"CommonNameBesideAnAddress", {San::ip("127.0.0.1")}, "www.example.test", "www.example.test",
                  HostMatch::DoesNotMatch, {}, kNoDnsName},
        MatchCase{"Address", {San::dns("localhost"), San::ip("127.0.0.1")}, "x", "127.0.0.1", HostMatch::Matches,
                  {Kind::IpAddress, "127.0.0.1"}, ""},
        MatchCase{"BracketedIpv6", {San::ip("::1")}, "x", "[::1]", HostMatch::Matches, {Kind::IpAddress, "::1"}, ""},
        MatchCase{"AddressNotFromADnsName", {San::dns("127.0.0.1")}, "x", "127.0.0.1", HostMatch::DoesNotMatch, {},
                  kNoAddress},
        MatchCase{"AddressNotFromTheCommonName", {}, "127.0.0.1", "127.0.0.1", HostMatch::DoesNotMatch, {},
                  kNoAddress}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

// A leaf with no subjectAltName and its common name set to the host, trusted as its own anchor.
TEST_F(DetailsTest, CommonNameOnlyLeafIsNamedAsSuch) {
    const Issued leaf = leafWith({}, "localhost");
    trust({leaf.cert.get()});
    serve({leaf.cert.get()}, leaf.key.get());
    const CheckDiagnosis& d = check("localhost");
    // The trust result alone passes; the host-name check and the verdict are what refuse the leaf.
    EXPECT_TRUE(d.trust.trusted);  // the library's verification ignores names
    // Browsers read the name only from the subjectAltName extension.
    EXPECT_EQ(diagnosisVerdict(d), "Not trusted: the leaf has no subjectAltName extension, and its common name does not count");
    EXPECT_TRUE(contains(diagnosisText(d), "Host name: localhost does not match the certificate: " + kNoDnsName))
        << diagnosisText(d);
}

// One server checked twice, by address and by name; each line names the kind of entry that
// matched.
TEST_F(DetailsTest, TheMatchingEntryIsNamed) {
    const Issued leaf = leafWith({San::dns("localhost"), San::ip("127.0.0.1")});
    trust({leaf.cert.get()});
    serve({leaf.cert.get()}, leaf.key.get());
    EXPECT_TRUE(contains(diagnosisText(check("127.0.0.1")),
                         "Host name: 127.0.0.1 matches the certificate's IP address entry 127.0.0.1\n"));
    EXPECT_TRUE(contains(diagnosisText(check("localhost")),
                         "Host name: localhost matches the certificate's DNS name localhost\n"));
}

// ---------------------------------------------------------------- alternative names, keys, signatures

TEST(CertificateFacts, EveryAlternativeNameWithItsKind) {
    // One SAN of each kind. The last DNS name holds an escape character, to show it is escaped in
    // the output.
    const Issued leaf = leafWith({San::dns("www.example.test"), San::ip("192.0.2.1"), San::ip("2001:db8::1"),
                                  San::email("admin@example.test"), San::uri("https://example.test/"),
                                  San::dirNameOf(testpki::dn({{"O", "Example"}, {"CN", "Directory"}})),
                                  San::otherName("1.3.6.1.4.1.311.20.2.3", "user@example.test"),
                                  San::rid("1.2.3.4"), San::dns("evil\x1b[2J.test")});
    // The order follows the certificate. The directory name prints with its last component first,
    // the reverse of how the dn was written.
    const std::vector<AlternativeName> expected = {
        {Kind::Dns, "www.example.test"},
        {Kind::IpAddress, "192.0.2.1"},
        {Kind::IpAddress, "2001:db8::1"},
        {Kind::Email, "admin@example.test"},
        {Kind::Uri, "https://example.test/"},
        {Kind::DirectoryName, "CN=Directory,O=Example"},
        {Kind::OtherName, "msUPN: user@example.test"},
        {Kind::RegisteredId, "1.2.3.4"},
        {Kind::Dns, "evil\\1B[2J.test"},  // a control character never comes out raw
    };
    // certificateFacts keeps every SAN kind, unlike the page list checked below.
    const CertificateFacts facts = certificateFacts(leaf.cert.get());
    ASSERT_EQ(facts.alternativeNames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(facts.alternativeNames[i].kind, expected[i].kind) << i;
        EXPECT_EQ(facts.alternativeNames[i].value, expected[i].value) << i;
    }
    // The page keeps its DNS names and URIs only.
    EXPECT_EQ(SSLChecker::getSubjectAltNames(leaf.cert.get()).size(), 3u);
}

struct KeyCase {
    const char* name;
    std::function<EvpPkeyPtr()> key;
    // Left empty for Ed25519 and Ed448, which are signed without a separate digest.
    std::string digest;
    std::string keyType;
    std::string curve;
    int bits;
    std::string signature;
    std::string pageKey;  // what the Details page keeps saying
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyNaming : public ::testing::TestWithParam<KeyCase> {};

// Generates an EC key on a named curve and throws if the provider cannot make that curve, so a
// missing curve fails the case loudly.
EvpPkeyPtr curveKey(const char* curve) {
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!key) throw std::runtime_error(std::string("no key on ") + curve);
    return key;
}

// Makes a certificate from the case's key with its digest. Both the detailed facts and the page's
// publicKeyAlgorithm are compared.
TEST_P(KeyNaming, NamesEveryKeyTypeAndCurve) {
    const KeyCase& c = GetParam();
    EvpPkeyPtr key = c.key();
    CertProfile profile;
    profile.digest = c.digest;
    const X509Ptr cert = testpki::makeCertificate(profile, key.get());
    const CertificateFacts facts = certificateFacts(cert.get());
    EXPECT_EQ(facts.keyType, c.keyType);
    EXPECT_EQ(facts.keyCurve, c.curve);
    EXPECT_EQ(facts.keyBits, c.bits);
    EXPECT_EQ(facts.signatureAlgorithm, c.signature);
    EXPECT_EQ(SSLChecker::extractCertificateInfo(cert.get()).publicKeyAlgorithm, c.pageKey);
}

// In these rows the page reports RSA-PSS and both EdDSA types as Unknown. Ed bit sizes come from
// keyTypeBits.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyNaming,
    ::testing::Values(
        KeyCase{"Rsa", [] { return testpki::sharedKey(KeyType::Rsa2048); }, "SHA256", "RSA", "", 2048,
                "sha256WithRSAEncryption", "RSA"},
        KeyCase{"RsaPss", [] { return testpki::sharedKey(KeyType::RsaPss2048); }, "SHA256", "RSA-PSS", "", 2048,
                "RSASSA-PSS with SHA256", "Unknown"},
        KeyCase{"RsaPssSha384", [] { return testpki::sharedKey(KeyType::RsaPss2048); }, "SHA384", "RSA-PSS", "",
                2048, "RSASSA-PSS with SHA384", "Unknown"},
        KeyCase{"Dsa", [] { return testpki::sharedKey(KeyType::Dsa2048); }, "SHA256", "DSA", "", 2048,
                "dsa_with_SHA256", "DSA"},
        KeyCase{"P256", [] { return testpki::sharedKey(KeyType::EcP256); }, "SHA256", "EC", "P-256", 256,
                "ecdsa-with-SHA256", "EC"},
        KeyCase{"P384", [] { return testpki::sharedKey(KeyType::EcP384); }, "SHA384", "EC", "P-384", 384,
                "ecdsa-with-SHA384", "EC"},
        KeyCase{"Brainpool", [] { return curveKey("brainpoolP256r1"); }, "SHA256", "EC", "brainpoolP256r1", 256,
                "ecdsa-with-SHA256", "EC"},
        KeyCase{"Secp256k1", [] { return curveKey("secp256k1"); }, "SHA256", "EC", "secp256k1", 256,
                "ecdsa-with-SHA256", "EC"},
        KeyCase{"Ed25519", [] { return testpki::sharedKey(KeyType::Ed25519); }, "", "Ed25519", "",
                testpki::keyTypeBits(KeyType::Ed25519), "ED25519", "Unknown"},
        KeyCase{"Ed448", [] { return testpki::sharedKey(KeyType::Ed448); }, "", "Ed448", "",
                testpki::keyTypeBits(KeyType::Ed448), "ED448", "Unknown"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// The diagnosis of a server lists the names and key of what it sent.
TEST_F(DetailsTest, DiagnosisListsNamesKeysAndSignatures) {
    // An RSA-PSS leaf with three SAN kinds, to check the text lines, with their four-space indent,
    // for the one presented certificate.
    const Issued leaf = leafWith({San::dns("localhost"), San::ip("127.0.0.1"), San::email("admin@example.test")},
                                 "leaf.test", KeyType::RsaPss2048);
    trust({leaf.cert.get()});
    serve({leaf.cert.get()}, leaf.key.get());
    const CheckDiagnosis& d = check();
    ASSERT_EQ(d.chain.presented.size(), 1u);
    EXPECT_EQ(d.chain.presented[0].facts.keyType, "RSA-PSS");
    const std::string text = diagnosisText(d);
    EXPECT_TRUE(contains(text, "    key RSA-PSS, 2048 bits; signature RSASSA-PSS with SHA256\n"
                               "    alternative names: DNS localhost, IP address 127.0.0.1, e-mail admin@example.test\n"))
        << text;
}

// ---------------------------------------------------------------- connection facts

// Writes a finite-field DH group of the server's own making (DSA-style
// parameters: quick to make, and no named group's prime).
void writeCustomDhParameters(const std::string& path) {
    // Runs openssl dhparam with -dsaparam and polls every 20 ms for up to 60 seconds.
    testpeers::ChildProcess maker({"openssl", "dhparam", "-dsaparam", "-out", path, "2048"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (maker.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // If it is still running at the deadline, the test throws with the tool's output instead of
    // waiting on.
    if (maker.running()) throw std::runtime_error("openssl dhparam did not end: " + maker.output());
    // s_server reads only PKCS#3 parameters: keep the prime and the generator.
    const BioPtr in(BIO_new_file(path.c_str(), "r"));
    const EvpPkeyPtr x942(in ? PEM_read_bio_Parameters(in.get(), nullptr) : nullptr);
    BIGNUM* p = nullptr;
    BIGNUM* g = nullptr;
    if (!x942 || !EVP_PKEY_get_bn_param(x942.get(), OSSL_PKEY_PARAM_FFC_P, &p) ||
        !EVP_PKEY_get_bn_param(x942.get(), OSSL_PKEY_PARAM_FFC_G, &g))
        throw std::runtime_error("no DH parameters in " + path);
    // Takes ownership of the BIGNUMs that EVP_PKEY_get_bn_param allocated, so they are freed on
    // every path.
    const BignumPtr prime(p);
    const BignumPtr generator(g);
    // Builds a parameter set holding only P and G, leaving out anything else the first file
    // carried.
    const std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>> build(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, prime.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, generator.get());
    const std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(build.get()));
    // Rebuilds them as a plain DH parameter object from data, and throws if any step of the
    // rebuild fails.
    const EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_KEY_PARAMETERS, params.get()) != 1)
        throw std::runtime_error("cannot rebuild the DH parameters");
    const EvpPkeyPtr pkcs3(made);
    // Overwrites the same path, so s_server later reads the rebuilt parameters.
    const BioPtr out(BIO_new_file(path.c_str(), "w"));
    if (!out || PEM_write_bio_Parameters(out.get(), pkcs3.get()) != 1)
        throw std::runtime_error("cannot write " + path);
}

// The test trusts the RSA leaf, whose only SAN is the address the check uses.
TEST_F(DetailsTest, FiniteFieldGroupOfDhe) {
    const Issued leaf = leafWith({San::ip("127.0.0.1")}, "leaf.test", KeyType::Rsa2048);
    trust({leaf.cert.get()});
    // GnuTLS takes a named group the client offers (RFC 7919).
    serve({leaf.cert.get()}, leaf.key.get(),
          {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+DHE-RSA", "--disable-client-cert"}, TlsStack::GnuTls);
    // The GnuTLS server is limited to TLS 1.2 and DHE-RSA. rfind with position 0 tests for an
    // ffdhe prefix on the group name.
    const CheckDiagnosis& named = check();
    EXPECT_EQ(named.connection.protocol, "TLSv1.2");
    EXPECT_EQ(named.connection.group.rfind("ffdhe", 0), 0u) << named.connection.group;
    EXPECT_TRUE(contains(diagnosisText(named), ", key exchange " + named.connection.group + ","));

    // A server with a group of its own: only its size can be told.
    writeCustomDhParameters(dir.file("dh.pem"));
    serve({leaf.cert.get()}, leaf.key.get(),
          {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256", "-dhparam", dir.file("dh.pem")});
    const CheckDiagnosis& custom = check();
    EXPECT_EQ(custom.connection.cipher, "DHE-RSA-AES128-GCM-SHA256");
    EXPECT_EQ(custom.connection.group, "DH, 2048 bits");
}

// Under TLS 1.3 both keys sign with RSA-PSS and SHA-256. The scheme tells an RSA key (rsae) from
// an RSA-PSS key (pss).
TEST_F(DetailsTest, RsaPssSchemesAreToldApart) {
    const struct {
        KeyType key;
        std::string scheme;
    } cases[] = {{KeyType::Rsa2048, "rsa_pss_rsae_sha256"}, {KeyType::RsaPss2048, "rsa_pss_pss_sha256"}};
    for (const auto& c : cases) {
        const Issued leaf = leafWith({San::ip("127.0.0.1")}, "leaf.test", c.key);
        // Each loop step trusts its own leaf and starts a new server.
        trust({leaf.cert.get()});
        serve({leaf.cert.get()}, leaf.key.get(), {"-tls1_3"});
        const CheckDiagnosis& d = check();
        EXPECT_EQ(d.connection.signatureAlgorithm, "RSA-PSS+SHA256");
        EXPECT_EQ(d.connection.signatureScheme, c.scheme);
        EXPECT_TRUE(contains(diagnosisText(d), ", signature RSA-PSS+SHA256 (" + c.scheme + "),"));
    }
}

// GnuTLS is held to one old version at a time. The check must fail at the handshake with a reason
// that names that version.
TEST_F(DetailsTest, ServersOfOldProtocolVersionsOnlyAreNamed) {
    const Issued leaf = leafWith({San::ip("127.0.0.1")}, "leaf.test", KeyType::Rsa2048);
    for (const std::string version : {"1.0", "1.1"}) {
        serve({leaf.cert.get()}, leaf.key.get(),
              {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS" + version, "--disable-client-cert"}, TlsStack::GnuTls);
        const CheckDiagnosis& d = check("127.0.0.1", false);
        EXPECT_EQ(d.failure.stage, FailureStage::TlsHandshake);
        EXPECT_EQ(d.failure.reason, "The server speaks only TLS " + version +
                                        ", an old protocol version that is not accepted (TLS 1.2 or newer is needed)");
    }
}

// ---------------------------------------------------------------- chains and validity

TEST_F(DetailsTest, CertificateSentTwiceIsNamed) {
    // The intermediate is sent twice, so three certificates are presented.
    const testpki::TestPki pki = testpki::makeTestPki({});
    trust({pki.root.cert.get()});
    serve({pki.leaf.cert.get(), pki.intermediates[0].cert.get(), pki.intermediates[0].cert.get()},
          pki.leaf.key.get());
    const CheckDiagnosis& d = check();
    ASSERT_EQ(d.chain.presented.size(), 3u);
    // Only the later copy, at index 2, counts as repeated, while the text names both positions, 1
    // and 2.
    EXPECT_EQ(d.chain.repeated, std::vector<int>{2});
    EXPECT_TRUE(contains(diagnosisText(d), "sent twice: CN=Velkor Test Intermediate 1,O=Velkor Test,C=US (at 1 and 2)"))
        << diagnosisText(d);
}

// The old cross-certificate of a root, expired, as servers send it for old clients.
Issued expiredCrossOf(const Issued& root) {
    // First an old root of its own, then a CA certificate with the test root's subject and the
    // test root's key, issued under the old root. Its validity ended 30 days ago.
    CertProfile oldRoot;
    oldRoot.subject = testpki::dn({{"O", "Old Authority"}, {"CN", "Old Root"}});
    oldRoot.isCa = true;
    const Issued old = testpki::issue(oldRoot, KeyType::EcP256, nullptr, 710);
    CertProfile cross;
    cross.subject = testpki::dn({{"C", "US"}, {"O", "Velkor Test"}, {"CN", "Velkor Test Root"}});
    cross.isCa = true;
    cross.notBefore = testpki::CertTime::fromNowDays(-400);
    cross.notAfter = testpki::CertTime::fromNowDays(-30);
    // makeCertificate is given the old root's certificate and key as issuer. No private key is
    // kept, since this certificate is only served, never used to sign.
    return Issued{testpki::makeCertificate(cross, root.key.get(), old.cert.get(), old.key.get()), nullptr};
}

// The chain is built up to the trusted root, so the expired cross-certificate at index 2 is not
// used. It shows up only as unused and expired, and anyExpired stays false.
TEST_F(DetailsTest, ExpiryIsJudgedOnTheChainAsBuilt) {
    const testpki::TestPki pki = testpki::makeTestPki({});
    const Issued cross = expiredCrossOf(pki.root);
    trust({pki.root.cert.get()});
    serve({pki.leaf.cert.get(), pki.intermediates[0].cert.get(), cross.cert.get()}, pki.leaf.key.get());
    const CheckDiagnosis& d = check();
    EXPECT_TRUE(d.trust.trusted);
    EXPECT_EQ(d.chain.unused, std::vector<int>{2});
    EXPECT_FALSE(d.validity.anyExpired);
    EXPECT_EQ(d.validity.unusedExpired, std::vector<int>{2});
    ASSERT_TRUE(d.validity.fewestDaysLeft.has_value());
    // At least 29 rules out the cross-certificate's figure, which is about −30.
    EXPECT_GE(*d.validity.fewestDaysLeft, 29);  // the leaf's, not the cross-certificate's
    EXPECT_TRUE(contains(diagnosisText(d), "sent but not used, and expired: CN=Velkor Test Root,O=Velkor Test,C=US (at 2)"))
        << diagnosisText(d);
}

// From two days up, only whole days are shown, rounded down: 30 d 12 h gives "30 days left". Under
// two days the hours are shown too, rounded down: 1 d 5 h 59 m gives "1 day 5 hours left".
// Negative times read "expired … ago" by the same rule, so −(4 d + 1 s) gives "4 days". Exactly 0
// still counts as time left.
TEST(TimeLeft, WholeDaysRoundedDownWithHoursUnderTwoDays) {
    const struct {
        long long seconds;
        std::string text;
    } cases[] = {
        {30 * kDay + 12 * kHour, "30 days left"},
        {2 * kDay, "2 days left"},
        {kDay + 5 * kHour + 59 * 60, "1 day 5 hours left"},
        {kDay + kHour, "1 day 1 hour left"},
        {3 * kHour + 10, "0 days 3 hours left"},
        {0, "0 days 0 hours left"},
        {-10, "expired 0 days 0 hours ago"},
        {-(kDay + 2 * kHour), "expired 1 day 2 hours ago"},
        {-(4 * kDay + 1), "expired 4 days ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(timeLeftText(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(daysText(1), "1 day");
    EXPECT_EQ(daysText(0), "0 days");
    EXPECT_EQ(daysText(57), "57 days");
}

TEST_F(DetailsTest, DiagnosisCountsWholeDaysAndHoursUnderTwoDays) {
    const testpki::TestPki pki = testpki::makeTestPki([] {
        testpki::PkiProfile profile;
        // A day, five hours and half an hour: the half hour covers a slow test.
        profile.leafNotAfter = testpki::CertTime::fromNow(kDay + 5 * kHour + 1800);
        return profile;
    }());
    trust({pki.root.cert.get()});
    serve({pki.leaf.cert.get(), pki.intermediates[0].cert.get()}, pki.leaf.key.get());
    const CheckDiagnosis& d = check();
    // Only whole days count here: 1 d 5 h gives 1.
    EXPECT_EQ(d.validity.fewestDaysLeft, 1);
    const std::string text = diagnosisText(d);
    EXPECT_TRUE(contains(text, "(1 day 5 hours left)")) << text;
    EXPECT_TRUE(contains(text, "fewest days left in the chain as built: 1 day 5 hours left (CN=localhost"))
        << text;
    // The Details page keeps its own count: a started day is a whole one.
    CertificateChain chain;
    // A second check of the same server, this time for the page's chain.
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server->port(), chain));
    // The page counts a started day as a whole one, so 1 d 5 h shows as two days.
    EXPECT_EQ(chain.certificates.at(0).remainingValidity, "2 days");
}

}  // namespace
