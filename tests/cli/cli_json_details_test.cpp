// The JSON of velkor-cli carries what the pages leave out: every alternative
// name with its kind, keys and signatures by name, the entry that names the
// host, the TLS signature scheme, certificates sent twice or expired but unused.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cert_factory.h"
#include "cli_process.h"
#include "scoped_env.h"
#include "test_peers.h"

namespace {

using nlohmann::json;
using testpki::CertProfile;
using testpki::Issued;
using testpki::KeyType;
using testpki::San;

// Builds the {kind, value} object the JSON gives each alternative name; it is used for the
// expected list and for the entry that matched the host.
json nameOf(const char* kind, const std::string& value) { return json{{"kind", kind}, {"value", value}}; }

TEST(CliJsonDetails, NamesKeysSchemesAndChainProblems) {
    testpki::TempDir dir;
    testpki::PkiProfile profile;
    // RSA-PSS keys on the intermediate and the leaf are what make the leaf's keyType "RSA-PSS" and
    // the negotiated scheme rsa_pss_pss_sha256 asserted below.
    profile.intermediateKey = KeyType::RsaPss2048;
    profile.leafKey = KeyType::RsaPss2048;
    // One name of each of the five kinds, in the order the expected alternativeNames array lists
    // them.
    profile.leafSans = {San::dns("localhost"), San::ip("127.0.0.1"), San::email("admin@example.test"),
                        San::uri("https://example.test/"), San::rid("1.2.3.4")};
    const testpki::TestPki pki = testpki::makeTestPki(profile);
    // An expired cross-certificate of the root, sent along but off the path.
    CertProfile oldRoot;
    oldRoot.subject = testpki::dn({{"CN", "Old Root"}});
    oldRoot.isCa = true;
    const Issued old = testpki::issue(oldRoot, KeyType::EcP256, nullptr, 720);
    CertProfile crossProfile;
    // Same subject as the test root and signed over the root's own key, but issued by the old
    // root: a cross-certificate that expired 30 days ago.
    crossProfile.subject = testpki::dn({{"C", "US"}, {"O", "Velkor Test"}, {"CN", "Velkor Test Root"}});
    crossProfile.isCa = true;
    crossProfile.notBefore = testpki::CertTime::fromNowDays(-400);
    crossProfile.notAfter = testpki::CertTime::fromNowDays(-30);
    const X509Ptr cross = testpki::makeCertificate(crossProfile, pki.root.key.get(), old.cert.get(), old.key.get());

    const X509* intermediate = pki.intermediates[0].cert.get();
    // Sent as leaf 0, intermediate 1, the same intermediate again 2, cross-certificate 3; the
    // diagnosis below reports chain positions by these indexes, so repeated is [2] and unused and
    // unusedExpired are [3].
    testpki::writeChainPem(dir.file("chain.pem"), {pki.leaf.cert.get(), intermediate, intermediate, cross.get()});
    testpki::writeKeyPem(dir.file("leaf.key"), pki.leaf.key.get());
    testpki::writeCertPem(dir.file("root.pem"), pki.root.cert.get());
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, dir.file("chain.pem"), dir.file("leaf.key"),
                                 testpeers::TlsVersion::Tls13Only});
    // Points OpenSSL's default trust paths at the test's root file and temporary directory, so
    // only the test root anchors the chain.
    const ScopedEnv certFile{"SSL_CERT_FILE", dir.file("root.pem")};
    const ScopedEnv certDir{"SSL_CERT_DIR", dir.path()};

    // Connecting by IP address means the host name can only match through the ipAddress entry, as
    // matchedBy asserts.
    const clitest::CliRun run = clitest::runCli({"--json", "127.0.0.1:" + std::to_string(server.port())});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json result = json::parse(run.out).at("results").at(0);
    const json names = json::array({nameOf("dns", "localhost"), nameOf("ipAddress", "127.0.0.1"),
                                    nameOf("email", "admin@example.test"), nameOf("uri", "https://example.test/"),
                                    nameOf("registeredId", "1.2.3.4")});
    const json& leaf = result.at("certificates").at(0);
    EXPECT_EQ(leaf.at("alternativeNames"), names);
    // The page's list holds only the dns and uri entries, while alternativeNames keeps all five
    // with their kinds.
    EXPECT_EQ(leaf.at("subjectAltNames"), json::array({"localhost", "https://example.test/"}));  // the page's
    EXPECT_EQ(leaf.at("keyType"), "RSA-PSS");
    EXPECT_EQ(leaf.at("publicKeyAlgorithm"), "Unknown");  // the page's
    EXPECT_EQ(leaf.at("signature"), "RSASSA-PSS with SHA256");
    EXPECT_EQ(leaf.at("signatureAlgorithm"), "rsassaPss");  // the page's

    const json& d = result.at("diagnosis");
    EXPECT_EQ(d.at("hostName").at("matchedBy"), nameOf("ipAddress", "127.0.0.1"));
    EXPECT_EQ(d.at("chain").at("presented").at(0).at("alternativeNames"), names);
    EXPECT_EQ(d.at("connection").at("signatureScheme"), "rsa_pss_pss_sha256");
    EXPECT_EQ(d.at("chain").at("repeated"), json::array({2}));
    EXPECT_EQ(d.at("chain").at("unused"), json::array({3}));
    EXPECT_EQ(d.at("validity").at("unusedExpired"), json::array({3}));
    EXPECT_EQ(d.at("validity").at("anyExpired"), false);
    // At least 29 days shows the unused cross-certificate, at -30 days, is left out of the count.
    EXPECT_GE(d.at("validity").at("fewestDaysLeft").get<long>(), 29);
}

// A --file read gives the same key details as a connection, with no server involved.
TEST(CliJsonDetails, FilesNameTheirKeysToo) {
    testpki::TempDir dir;
    const auto selfSigned = [](EVP_PKEY* key) { return testpki::makeCertificate(CertProfile{}, key); };
    // Generates the brainpool curve key directly through OpenSSL; a null result means the curve is
    // unavailable and the assertion stops the test.
    const EvpPkeyPtr brainpool(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "brainpoolP384r1"));
    ASSERT_TRUE(brainpool);
    const X509Ptr onBrainpool = selfSigned(brainpool.get());
    const X509Ptr onEd448 = selfSigned(testpki::sharedKey(KeyType::Ed448).get());
    testpki::writeChainPem(dir.file("two.pem"), {onBrainpool.get(), onEd448.get()});

    const clitest::CliRun run = clitest::runCli({"--json", "--file", dir.file("two.pem")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json document = json::parse(run.out);
    const json& certificates = document.at("results").at(0).at("certificates");
    ASSERT_EQ(certificates.size(), 2u) << run.out;
    EXPECT_EQ(certificates[0].at("keyType"), "EC");
    EXPECT_EQ(certificates[0].at("keyCurve"), "brainpoolP384r1");
    // keyBits is the curve's size, 384 for brainpoolP384r1.
    EXPECT_EQ(certificates[0].at("keyBits"), 384);
    EXPECT_EQ(certificates[1].at("keyType"), "Ed448");
    // An Ed448 key has no named curve, so keyCurve comes out empty while keyType names the
    // algorithm.
    EXPECT_EQ(certificates[1].at("keyCurve"), "");
    EXPECT_EQ(certificates[1].at("publicKeyAlgorithm"), "Unknown");
    EXPECT_EQ(certificates[1].at("signature"), "ED448");
}

}  // namespace
