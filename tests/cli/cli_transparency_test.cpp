// velkor-cli with a Certificate Transparency log list: from a file or
// downloaded from a local server and kept between runs, its signature
// checked with the key the user names; the SCTs judged in the text and the
// JSON; and lists that cannot be used, said so.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cert_factory.h"
#include "cli_process.h"
#include "ct_logs.h"
#include "test_peers.h"

namespace {

using nlohmann::json;
using testct::TestLog;
using testpki::CertProfile;
using testpki::Issued;
using testpki::KeyType;

// Substring test used for the output checks below.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A server whose certificate embeds SCTs of two logs, and those logs' list
// on disk and on a local web server, signed by a publisher's key.
class Transparency : public ::testing::Test {
protected:
    // One State serves every test in the suite: the servers and files are made once and deleted in
    // TearDownTestSuite.
    static void SetUpTestSuite() { s_state = new State; }
    static void TearDownTestSuite() {
        delete s_state;
        s_state = nullptr;
    }

    struct State {
        // Default member initializers run before this body in declaration order, so the two logs,
        // the publisher key and the three directories already exist here.
        State() {
            CertProfile ca;
            ca.isCa = true;
            ca.subject = testpki::dn({{"O", "Velkor Test"}, {"CN", "Velkor Test CT CA"}});
            ca.notAfter = testpki::CertTime::fromNowDays(3650);
            authority = testpki::issue(ca, KeyType::EcP256, nullptr, 960);
            // The CA alone is what SSL_CERT_FILE names in cli(), so the served leaf is trusted.
            testpki::writeCertPem(dir.file("trusted.pem"), authority.cert.get());
            CertProfile leaf;
            leaf.subject = testpki::dn({{"CN", "localhost"}});
            leaf.sans = {testpki::San::ip("127.0.0.1")};
            leaf.notAfter = testpki::CertTime::fromNowDays(90);
            const EvpPkeyPtr key = testpki::sharedKey(KeyType::EcP256, 961);
            // The leaf carries SCTs from both logs; their order, argon then nimbus, is the order
            // the JSON timestamps are checked in.
            const X509Ptr cert =
                testct::issueWithEmbeddedScts(leaf, key.get(), authority, {&argon, &nimbus}, testct::msFromNow(-60));
            testpki::writeCertPem(dir.file("served.pem"), cert.get());
            testpki::writeKeyPem(dir.file("served.key"), key.get());
            server = std::make_unique<testpeers::TlsServer>(
                testpeers::TlsServerOptions{testpeers::TlsStack::OpenSsl, dir.file("served.pem"), dir.file("served.key")});

            // The same list bytes go to the file and to the web server, each with a signature by
            // the publisher's key beside it.
            list = testct::logListJson({&argon, &nimbus});
            testpki::writeFile(dir.file("log_list.json"), list);
            testpki::writeFile(www.file("log_list.json"), list);
            testpki::writeFile(www.file("log_list.sig"), testct::signBytes(list, publisher.get()));
            testpki::writeFile(dir.file("log_list.sig"), testct::signBytes(list, publisher.get()));
            testpki::writeFile(dir.file("publisher.pem"), testct::publicKeyPem(publisher.get()));
            http = std::make_unique<testpeers::HttpFileServer>(www.path(), work.path());
        }

        TestLog argon{"Test Argon", "Operator One"};
        // An RSA log, so the second timestamp reports "RSA with SHA-256".
        TestLog nimbus{"Test Nimbus", "Operator Two", KeyType::Rsa2048};
        EvpPkeyPtr publisher = testpki::sharedKey(KeyType::Rsa2048, 962);
        Issued authority;
        std::string list;
        testpki::TempDir dir;
        testpki::TempDir www;
        testpki::TempDir work;
        std::unique_ptr<testpeers::TlsServer> server;
        std::unique_ptr<testpeers::HttpFileServer> http;
    };

    // args is a copy, so the target can be appended as its last argument.
    static clitest::CliRun cli(std::vector<std::string> args, const std::string& cache) {
        args.push_back(target());
        clitest::CliOptions options;
        // Only the test CA is trusted, and http_proxy is removed from the child's environment so
        // that downloads of local URLs are not sent through a proxy.
        options.env = {{"SSL_CERT_FILE", file("trusted.pem")},
                       {"SSL_CERT_DIR", s_state->dir.path()},
                       {"XDG_CACHE_HOME", cache},
                       {"http_proxy", std::nullopt}};
        return clitest::runCli(args, options);
    }

    static std::string target() { return "127.0.0.1:" + std::to_string(s_state->server->port()); }
    static std::string file(const std::string& name) { return s_state->dir.file(name); }
    static std::string url(const std::string& name) { return s_state->http->url("/" + name); }

    // A fresh cache directory for each test: a cached list never carries over from one test to
    // another.
    testpki::TempDir cache;
    static State* s_state;
};
Transparency::State* Transparency::s_state = nullptr;

TEST_F(Transparency, AListFromAFileJudgesTheSctsInTextAndJson) {
    const clitest::CliRun run = cli({"--json", "--ct-log-list", file("log_list.json")}, cache.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const json t = json::parse(run.out)["results"][0]["diagnosis"].at("transparency");
    EXPECT_EQ(t.at("requested"), true);
    ASSERT_EQ(t.at("timestamps").size(), 2u);
    for (const json& sct : t.at("timestamps")) {
        EXPECT_EQ(sct.at("source"), "embedded");
        EXPECT_EQ(sct.at("signature"), "verified");
        EXPECT_EQ(sct.at("counted"), true);
        EXPECT_EQ(sct.at("logState"), "usable");
    }
    EXPECT_EQ(t["timestamps"][0].at("logName"), "Test Argon");
    EXPECT_EQ(t["timestamps"][0].at("logOperator"), "Operator One");
    EXPECT_EQ(t["timestamps"][0].at("logId"), s_state->argon.idBase64());
    EXPECT_EQ(t["timestamps"][1].at("signatureAlgorithm"), "RSA with SHA-256");
    EXPECT_EQ(t.at("logList").at("source"), file("log_list.json"));
    EXPECT_EQ(t.at("logList").at("obtained"), "read from the file");
    EXPECT_EQ(t.at("logList").at("logs"), 2);
    // With no --ct-log-list-key the list is used without its signature being checked.
    EXPECT_EQ(t.at("logList").at("signature"), "not checked (no key given)");
    EXPECT_EQ(t.at("policy").at("met"), true);
    EXPECT_EQ(t.at("policy").at("embeddedLogs"), 2);
    // Two embedded SCTs from two logs meet a policy that requires two.
    EXPECT_EQ(t.at("policy").at("requiredLogs"), 2);

    const clitest::CliRun text = cli({"--ct-log-list", file("log_list.json")}, cache.path());
    EXPECT_TRUE(contains(text.out, "Certificate Transparency: 2 SCTs, 2 verified (asked for in the handshake)\n"))
        << text.out;
    EXPECT_TRUE(contains(text.out, "  Log list: " + file("log_list.json") + ", read from the file, version 7.1, published "))
        << text.out;
    // "0 days old": the list is published at test time.
    EXPECT_TRUE(contains(text.out, " (0 days old), 2 logs, signature not checked (no key given)\n")) << text.out;

    // Without a list the SCTs are listed, their logs unknown.
    const clitest::CliRun none = cli({"--json"}, cache.path());
    const json unjudged = json::parse(none.out)["results"][0]["diagnosis"].at("transparency");
    EXPECT_EQ(unjudged["timestamps"][0].at("signature"), "unknownLog");
    EXPECT_EQ(unjudged["policy"].at("evaluated"), false);
}

TEST_F(Transparency, ADownloadedListIsVerifiedAndKeptBetweenRuns) {
    const std::vector<std::string> args = {"--json", "--ct-log-list", url("log_list.json"), "--ct-log-list-key",
                                           file("publisher.pem")};
    const clitest::CliRun first = cli(args, cache.path());
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "");
    const json list = json::parse(first.out)["results"][0]["diagnosis"]["transparency"].at("logList");
    EXPECT_EQ(list.at("source"), url("log_list.json"));
    EXPECT_EQ(list.at("obtained"), "downloaded");
    EXPECT_EQ(list.at("signature"), "verified with " + file("publisher.pem"));

    // The second run with the same cache reports its list as coming from the disk cache, not
    // modified.
    const clitest::CliRun second = cli(args, cache.path());
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(json::parse(second.out)["results"][0]["diagnosis"]["transparency"]["logList"].at("obtained"),
              "from the disk cache, not modified");
}

TEST_F(Transparency, ListsThatCannotBeUsedAreSaidSo) {
    // Exit codes as the cases show: 1 when a list cannot be used, 2 for options that do not fit
    // together, and 3 under --warn-days.
    const struct {
        const char* name;
        std::vector<std::string> options;
        int exitCode;
        std::string err;  // part of standard error
    } cases[] = {
        {"a file that is not there", {"--ct-log-list", file("missing.json")}, 1,
         "velkor-cli: the CT log list " + file("missing.json") + ": No such file or directory"},
        {"a signature that does not verify",
         {"--ct-log-list", file("publisher.pem"), "--ct-log-list-key", file("publisher.pem"), "--ct-log-list-signature",
          file("log_list.sig")},
         1, "cannot be used: the signature does not verify with the key"},
        {"a key without a signature for a file", {"--ct-log-list", file("log_list.json"), "--ct-log-list-key",
                                                  file("publisher.pem")},
         2, "a log list read from a file needs its signature"},
        {"a key without a list", {"--ct-log-list-key", file("publisher.pem")}, 2, "there is no log list to check"},
        {"as a monitoring plugin", {"--warn-days", "1", "--ct-log-list", file("missing.json")}, 3,
         "velkor-cli: the CT log list " + file("missing.json") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        const clitest::CliRun run = cli(c.options, cache.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.out << run.err;
        EXPECT_TRUE(contains(run.err, c.err)) << c.name << ": " << run.err;
    }

    // A download that fails leaves the checks without a list, and each result says why.
    const clitest::CliRun offline = cli({"--json", "--ct-log-list", "http://127.0.0.1:1/log_list.json"}, cache.path());
    EXPECT_EQ(offline.exitCode, 0) << offline.err;
    EXPECT_TRUE(contains(offline.err, "velkor-cli: the log list http://127.0.0.1:1/log_list.json cannot be used: the "
                                      "download failed: cannot connect to 127.0.0.1:1"))
        << offline.err;
    const json t = json::parse(offline.out)["results"][0]["diagnosis"].at("transparency");
    // Each result records that no list was used and why, and leaves the policy unevaluated.
    EXPECT_EQ(t["logList"].at("used"), false);
    EXPECT_TRUE(contains(t["logList"].at("problem"), "the download failed"));
    EXPECT_EQ(t["policy"].at("evaluated"), false);
}

}  // namespace
