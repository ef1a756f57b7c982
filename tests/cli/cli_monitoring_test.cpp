// velkor-cli as a monitoring plugin, against servers that once misled it:
// a certificate for another name, a server that does not send its
// intermediate, an expired cross-certificate sent but unused, certificates not
// yet valid, handshakes that fail; and days counted as plugins count them.
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert_factory.h"
#include "cli_process.h"
#include "scoped_env.h"
#include "test_peers.h"

namespace {

using testpeers::ScriptedServer;
using testpeers::TlsServer;
using testpki::CertProfile;
using testpki::CertTime;
using testpki::Issued;
using testpki::PkiProfile;
using testpki::TestPki;

constexpr long kDay = 86400;
constexpr long kHour = 3600;

// One server for a case: what it sends, whose root is trusted, and a
// caIssuers server when the case needs one.
class Served {
public:
    Served() = default;

    /// The PKI of the case, with the caIssuers URL (of this object's server) when asked for.
    TestPki makePki(const std::function<void(PkiProfile&)>& change = {}, bool withCaIssuers = false) {
        PkiProfile profile;
        // Half a day over whole days: the count stays the same however long a test takes.
        profile.leafNotAfter = CertTime::fromNowDays(30, 12 * kHour);
        if (withCaIssuers) {
            m_caIssuers = std::make_unique<ScriptedServer>([this](int fd, const std::atomic<bool>& stopping) {
                ScriptedServer::httpAnswer(m_issuerDer, "application/pkix-cert")(fd, stopping);
            });
            profile.leafCaIssuerUrls = {m_caIssuers->url("/issuer.crt")};
        }
        if (change) change(profile);
        return testpki::makeTestPki(profile);
    }

    /// Serves `chain` with `key`; `anchor` is the only trusted root.
    void serve(const std::vector<const X509*>& chain, const EVP_PKEY* key, const X509* anchor,
               std::vector<std::string> extraArgs = {}) {
        testpki::writeChainPem(m_dir.file("chain.pem"), chain);
        testpki::writeKeyPem(m_dir.file("leaf.key"), key);
        testpki::writeChainPem(m_dir.file("trusted.pem"), {anchor});
        m_server = std::make_unique<TlsServer>(testpeers::TlsServerOptions{testpeers::TlsStack::OpenSsl,
                                                                         m_dir.file("chain.pem"),
                                                                         m_dir.file("leaf.key"),
                                                                         testpeers::TlsVersion::Default, extraArgs});
        m_port = m_server->port();
    }

    /// A server of the test's own, for what no TLS server does.
    void script(ScriptedServer::Handler handler) {
        m_scripted = std::make_unique<ScriptedServer>(std::move(handler));
        m_port = m_scripted->port();
        testpki::writeFile(m_dir.file("trusted.pem"), "");
    }

    void answerCaIssuersWith(const X509* issuer) { m_issuerDer = testpki::toDerString(issuer); }

    std::string target() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string trustFile() const { return m_dir.file("trusted.pem"); }
    std::string emptyDirectory() const { return m_dir.path(); }

private:
    testpki::TempDir m_dir;
    std::string m_issuerDer;
    std::unique_ptr<ScriptedServer> m_caIssuers;
    std::unique_ptr<TlsServer> m_server;
    std::unique_ptr<ScriptedServer> m_scripted;
    int m_port = 0;
};

struct PluginCase {
    const char* name;
    std::function<void(Served&)> setup;
    std::vector<std::string> options;  // the target follows
    int exitCode;
    std::string out;  // a regular expression for the whole output; TARGET stands for the target
};

void PrintTo(const PluginCase& c, std::ostream* os) { *os << c.name; }

class PluginVerdicts : public ::testing::TestWithParam<PluginCase> {};

std::string quoted(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST_P(PluginVerdicts, SayWhatClientsWouldMeet) {
    const PluginCase& c = GetParam();
    Served served;
    c.setup(served);
    const ScopedEnv certFile{"SSL_CERT_FILE", served.trustFile()};
    const ScopedEnv certDir{"SSL_CERT_DIR", served.emptyDirectory()};
    std::vector<std::string> args = c.options;
    args.push_back(served.target());
    const clitest::CliRun run = clitest::runCli(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    const std::string pattern = std::regex_replace(c.out, std::regex("TARGET"), quoted(served.target()));
    EXPECT_TRUE(std::regex_match(run.out, std::regex(pattern))) << run.out << "\ndoes not match\n" << pattern;
    EXPECT_EQ(run.err, "");
}

const std::vector<std::string> kReadmeExample = {"--warn-days", "20", "--crit-days", "7", "--require-trusted"};

void servePki(Served& s, const TestPki& pki) {
    s.serve({pki.leaf.cert.get(), pki.intermediates[0].cert.get()}, pki.leaf.key.get(), pki.root.cert.get());
}

// The old cross-certificate of a root, expired: what servers keep sending for old clients.
X509Ptr expiredCrossOf(const Issued& root) {
    CertProfile oldRoot;
    oldRoot.subject = testpki::dn({{"O", "Old Authority"}, {"CN", "Old Root"}});
    oldRoot.isCa = true;
    const Issued old = testpki::issue(oldRoot, testpki::KeyType::EcP256, nullptr, 710);
    CertProfile cross;
    cross.subject = testpki::dn({{"C", "US"}, {"O", "Velkor Test"}, {"CN", "Velkor Test Root"}});
    cross.isCa = true;
    cross.notBefore = CertTime::fromNowDays(-400);
    cross.notAfter = CertTime::fromNowDays(-30);
    return testpki::makeCertificate(cross, root.key.get(), old.cert.get(), old.key.get());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, PluginVerdicts,
    ::testing::Values(
        PluginCase{"Trusted", [](Served& s) { servePki(s, s.makePki()); }, kReadmeExample, 0,
                   "VELKOR OK - TARGET trusted, 30 days left \\| days=30;20;7\n"},
        // Verified, but for another name: no client would connect.
        PluginCase{"AnotherName",
                   [](Served& s) {
                       servePki(s, s.makePki([](PkiProfile& p) { p.leafSans = {testpki::San::dns("elsewhere.test")}; }));
                   },
                   kReadmeExample, 2,
                   "VELKOR CRITICAL - TARGET host name 127\\.0\\.0\\.1 does not match \\(the certificate names no IP "
                   "address\\) \\| days=30;20;7\n"},
        // Browsers fetch the missing intermediate; other clients fail.
        PluginCase{"IntermediateNotSent",
                   [](Served& s) {
                       const TestPki pki = s.makePki({}, true);
                       s.answerCaIssuersWith(pki.intermediates[0].cert.get());
                       s.serve({pki.leaf.cert.get()}, pki.leaf.key.get(), pki.root.cert.get());
                   },
                   kReadmeExample, 1,
                   "VELKOR WARNING - TARGET the server does not send its intermediate certificate \\| days=30;20;7\n"},
        PluginCase{"IntermediateNotSentAndNotFetched",
                   [](Served& s) {
                       const TestPki pki = s.makePki();
                       s.serve({pki.leaf.cert.get()}, pki.leaf.key.get(), pki.root.cert.get());
                   },
                   kReadmeExample, 2,
                   "VELKOR CRITICAL - TARGET not trusted: unable to get local issuer certificate \\| days=30;20;7\n"},
        // Who asks for the host name only gets just that.
        PluginCase{"HostMatchAlone",
                   [](Served& s) {
                       const TestPki pki = s.makePki({}, true);
                       s.answerCaIssuersWith(pki.intermediates[0].cert.get());
                       s.serve({pki.leaf.cert.get()}, pki.leaf.key.get(), pki.root.cert.get());
                   },
                   {"--require-host-match"}, 0,
                   "VELKOR OK - TARGET trusted after fetching the missing intermediate, host name matches, 30 days "
                   "left \\| days=30\n"},
        // Sent for old clients, off the path: a note, not an alarm.
        PluginCase{"ExpiredCrossCertificateUnused",
                   [](Served& s) {
                       const TestPki pki = s.makePki();
                       const X509Ptr cross = expiredCrossOf(pki.root);
                       s.serve({pki.leaf.cert.get(), pki.intermediates[0].cert.get(), cross.get()},
                               pki.leaf.key.get(), pki.root.cert.get());
                   },
                   kReadmeExample, 0,
                   "VELKOR OK - TARGET trusted, 30 days left \\(sent but not used, and expired: CN=Velkor Test "
                   "Root,O=Velkor Test,C=US\\) \\| days=30;20;7\n"},
        PluginCase{"LeafNotYetValid",
                   [](Served& s) {
                       servePki(s, s.makePki([](PkiProfile& p) { p.leafNotBefore = CertTime::fromNowDays(2); }));
                   },
                   {"--warn-days", "1"}, 2, "VELKOR CRITICAL - TARGET not yet valid \\| days=30;1;\n"},
        PluginCase{"IntermediateNotYetValid",
                   [](Served& s) {
                       TestPki pki = s.makePki();
                       CertProfile later;
                       later.subject = testpki::dn(
                           {{"C", "US"}, {"O", "Velkor Test"}, {"CN", "Velkor Test Intermediate 1"}});
                       later.isCa = true;
                       later.notBefore = CertTime::fromNowDays(3);
                       later.notAfter = CertTime::fromNowDays(3000);
                       const X509Ptr intermediate = testpki::makeCertificate(
                           later, pki.intermediates[0].key.get(), pki.root.cert.get(), pki.root.key.get());
                       s.serve({pki.leaf.cert.get(), intermediate.get()}, pki.leaf.key.get(), pki.root.cert.get());
                   },
                   {"--crit-days", "5"}, 2,
                   "VELKOR CRITICAL - TARGET a certificate of the chain is not yet valid \\| days=30;;5\n"},
        // Whole days rounded down, and one day is a day.
        PluginCase{"OneDayLeft",
                   [](Served& s) {
                       servePki(s, s.makePki([](PkiProfile& p) { p.leafNotAfter = CertTime::fromNow(kDay + 12 * kHour); }));
                   },
                   {"--warn-days", "2"}, 1, "VELKOR WARNING - TARGET 1 day left \\(warning below 2\\) \\| days=1;2;\n"},
        // A server that cannot complete a handshake is down for its users.
        PluginCase{"HandshakeFails",
                   [](Served& s) {
                       s.script(ScriptedServer::sendBytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
                   },
                   {"--require-trusted"}, 2,
                   "VELKOR CRITICAL - TARGET The server does not speak TLS \\(it answered with HTTP\\) \\| days=U\n"},
        PluginCase{"NoAnswer", [](Served& s) { s.script(ScriptedServer::silent()); },
                   {"--require-trusted", "--timeout", "1"}, 2,
                   "VELKOR CRITICAL - TARGET No answer within 1 s \\| days=U\n"}),
    [](const ::testing::TestParamInfo<PluginCase>& info) { return std::string(info.param.name); });

}  // namespace
