// velkor-cli and revocation as users run it: CRLs served by lighttpd on
// 127.0.0.1, the monitoring options, the JSON, the disk cache between runs in
// a private XDG cache folder, the size cap, and the proxy options with tinyproxy.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert_factory.h"
#include "cli_process.h"
#include "scoped_env.h"
#include "test_peers.h"

namespace {

using clitest::runCli;
using testpki::CertTime;
using testpki::CrlProfile;
using testpki::Serial;

// Fixture for the revocation tests. `dir` holds the PKI files and the www folder the HTTP server
// serves. `cacheHome` is the cache home that cli() uses by default. site() must run before
// target(), publishLeafCrl() or cli(), because it creates `pki`, `files` and `server`.
class CliRevocation : public ::testing::Test {
protected:
    // www must exist before the HTTP server serves it and before publish() writes into it.
    CliRevocation() { std::filesystem::create_directories(dir.file("www")); }

    // A site whose leaf names `leafCrlPath` on the HTTP server.
    void site(const std::string& leafCrlPath = "/int.crl", bool mustStaple = false) {
        // Each call builds a fresh PKI and server, so a second call replaces both. The
        // intermediate's CRL distribution point is /root.crl, which is published at once. The
        // leaf's CRL is left to the test, so a path never published answers 404.
        testpki::PkiProfile profile;
        profile.leafCrlDistributionPoints = {{http.url(leafCrlPath)}};
        profile.intermediateCrlDistributionPoints = {{http.url("/root.crl")}};
        profile.leafMustStaple = mustStaple;
        pki = testpki::makeTestPki(profile);
        files = pki.writeFiles(dir.path());
        server = std::make_unique<testpeers::TlsServer>(
            testpeers::TlsServerOptions{testpeers::TlsStack::OpenSsl, files.chain, files.leafKey});
        // An empty CRL from the root, so the intermediate's status is always good.
        publish("root.crl", testpki::makeCrl({}, pki.root.cert.get(), pki.root.key.get()));
    }
    // A file published as `name` is served at "/" + name on the HTTP server.
    void publish(const std::string& name, const std::string& bytes) {
        testpki::writeFile(dir.file("www/" + name), bytes);
    }
    void publishLeafCrl(const CrlProfile& profile = {}) {
        publish("int.crl", testpki::makeCrl(profile, pki.intermediates[0].cert.get(), pki.intermediates[0].key.get()));
    }
    // The tests that use this profile expect the leaf to show as revoked with "keyCompromise".
    // This means the leaf's serial is 0x1000, and reason code 1 is keyCompromise in the RFC 5280
    // CRL reason codes.
    static CrlProfile revokingLeaf() {
        CrlProfile profile;
        profile.entries = {testpki::CrlEntry{Serial::of(0x1000), CertTime::fromNowDays(-1), 1}};
        return profile;
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(server->port()); }

    // Runs velkor-cli with the cache in `cacheHome`.
    clitest::CliRun cli(std::vector<std::string> args, const std::string& home = {}) {
        clitest::CliOptions options;
        options.env = {{"SSL_CERT_FILE", files.root},
                       {"SSL_CERT_DIR", dir.file("www")},
                       {"XDG_CACHE_HOME", home.empty() ? cacheHome.path() : home},
                       {"http_proxy", std::nullopt}};
        return runCli(args, options);
    }

    testpki::TempDir dir;
    testpki::TempDir work;
    testpki::TempDir cacheHome;
    testpeers::HttpFileServer http{dir.file("www"), work.path()};
    testpki::TestPki pki;
    testpki::PkiFiles files;
    std::unique_ptr<testpeers::TlsServer> server;
};

TEST_F(CliRevocation, MonitoringNamesTheSourceAndTheRevokedCertificate) {
    site();
    publishLeafCrl();
    // This first run uses the fixture's cache, so it stores the leaf CRL there.
    clitest::CliRun run = cli({"--require-not-revoked", target()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("VELKOR OK - " + target() + " trusted, not revoked (CRL)"), std::string::npos) << run.out;

    // --no-cache makes this run fetch the revoking CRL instead of reusing the cached good one. No
    // --require option is given, yet the exit is 2.
    publishLeafCrl(revokingLeaf());
    run = cli({"--no-cache", "--warn-days", "5", target()});
    EXPECT_EQ(run.exitCode, 2) << run.out;  // revoked is never OK, whatever was asked
    EXPECT_NE(run.out.find("revoked: CN=localhost,O=Velkor Test,C=US (CRL, keyCompromise)"), std::string::npos)
        << run.out;
}

TEST_F(CliRevocation, NoAnswerForTheLeafWarnsUnlessSoftFail) {
    // /missing.crl is never published, so the leaf's only CRL answers 404 and the leaf gets no
    // answer at all.
    site("/missing.crl");
    clitest::CliRun run = cli({"--require-not-revoked", target()});
    // --require-not-revoked turns a missing answer into a warning, which is exit 1.
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("VELKOR WARNING"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("no revocation answer for the server certificate (CRL " + http.url("/missing.crl") +
                           ": 127.0.0.1:" + std::to_string(http.port()) + " answered HTTP 404)"),
              std::string::npos)
        << run.out;

    // --revocation-soft-fail turns the same missing answer into OK, exit 0, with a note in the
    // output.
    run = cli({"--require-not-revoked", "--revocation-soft-fail", target()});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("no revocation answer (soft fail: "), std::string::npos) << run.out;

    run = cli({"--revocation-soft-fail", target()});
    EXPECT_EQ(run.exitCode, 2) << run.err;  // it qualifies --require-not-revoked only
    // --no-revocation together with --require-not-revoked is also expected to exit 2. Standard
    // error is printed if it doesn't.
    run = cli({"--no-revocation", "--require-not-revoked", target()});
    EXPECT_EQ(run.exitCode, 2) << run.err;
}

TEST_F(CliRevocation, MustStapleWithoutStapleFailsLikeAnUntrustedChain) {
    // The leaf carries Must-Staple, but the server is started without any OCSP response to staple.
    site("/int.crl", true);
    publishLeafCrl();
    // --require-trusted fails with exit 2, while --require-host-match below passes with 0. The
    // missing staple counts against trust only.
    clitest::CliRun run = cli({"--require-trusted", target()});
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_NE(run.out.find("requires a stapled OCSP response (Must-Staple), and the server sent none"),
              std::string::npos)
        << run.out;
    run = cli({"--require-host-match", target()});
    EXPECT_EQ(run.exitCode, 0) << run.out;
}

TEST_F(CliRevocation, JsonCarriesEveryAnswer) {
    site();
    publishLeafCrl(revokingLeaf());
    // The leaf is revoked, yet the exit is 0: no --require option was given.
    const clitest::CliRun run = cli({"--json", target()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::json document = nlohmann::json::parse(run.out);
    EXPECT_EQ(document.at("schemaVersion"), 3);
    const nlohmann::json& d = document.at("results").at(0).at("diagnosis");
    EXPECT_EQ(d.at("verdict"), "Revoked: CN=localhost,O=Velkor Test,C=US (CRL, keyCompromise)");
    const nlohmann::json& revocation = d.at("revocation");
    EXPECT_EQ(revocation.at("checked"), true);
    EXPECT_EQ(revocation.at("mustStaple"), false);
    // Two entries: the leaf at depth 0, checked against /int.crl, and the intermediate, checked
    // against the empty /root.crl.
    ASSERT_EQ(revocation.at("certificates").size(), 2u);
    const nlohmann::json& leaf = revocation.at("certificates").at(0);
    EXPECT_EQ(leaf.at("depth"), 0);
    EXPECT_EQ(leaf.at("status"), "revoked");
    const nlohmann::json& answer = leaf.at("answers").at(0);
    EXPECT_EQ(answer.at("source"), "CRL");
    EXPECT_EQ(answer.at("url"), http.url("/int.crl"));
    EXPECT_EQ(answer.at("verified"), true);
    EXPECT_EQ(answer.at("revocationReason"), "keyCompromise");
    EXPECT_FALSE(answer.at("thisUpdate").get<std::string>().empty());
    EXPECT_TRUE(answer.at("elapsedMs").is_number());
    // crlNumber is a JSON string, not a number.
    EXPECT_EQ(answer.at("crlNumber"), "1");
    EXPECT_EQ(answer.at("clockSkewSeconds"), 0);
    EXPECT_TRUE(answer.at("delta").is_null());  // the CRL names none
    EXPECT_EQ(revocation.at("notAskedReason"), "");
    EXPECT_EQ(revocation.at("certificates").at(1).at("status"), "good");
    EXPECT_TRUE(d.at("timings").at("revocationMs").is_number());
}

// Across runs the kept CRL is confirmed with a conditional request; --no-cache keeps nothing.
TEST_F(CliRevocation, DiskCacheAcrossRunsAndNoCache) {
    site();
    publishLeafCrl();
    // Reads the first answer's "cache" field, with "?" when the field is missing. A missing field
    // can then be told apart from "", which is what a fresh download reports.
    const auto answerCache = [](const clitest::CliRun& run) {
        return nlohmann::json::parse(run.out)["results"][0]["diagnosis"]["revocation"]["certificates"][0]["answers"][0]
            .value("cache", "?");
    };
    clitest::CliRun first = cli({"--json", target()});
    EXPECT_EQ(answerCache(first), "");
    // The first run created velkor/crl under the XDG cache home given to it.
    EXPECT_TRUE(std::filesystem::is_directory(cacheHome.file("velkor/crl")));
    clitest::CliRun second = cli({"--json", target()});
    EXPECT_EQ(answerCache(second), "disk, not modified");
    // One full 200 and one 304 in the access log. The second run kept the file from the first and
    // only confirmed it.
    EXPECT_EQ(http.served("/int.crl", 200), 1) << http.accessLog();
    EXPECT_EQ(http.served("/int.crl", 304), 1) << http.accessLog();

    testpki::TempDir elsewhere;
    // A fresh cache home, so any velkor folder found there after this run could only come from
    // this run.
    clitest::CliRun none = cli({"--json", "--no-cache", target()}, elsewhere.path());
    EXPECT_EQ(answerCache(none), "");
    EXPECT_FALSE(std::filesystem::exists(elsewhere.file("velkor")));
}

// One download for a batch, whatever -j is.
TEST_F(CliRevocation, BatchDownloadsTheSharedCrlOnce) {
    // Eight checks of the same target share one leaf CRL URL.
    site();
    publishLeafCrl();
    // --no-cache rules out the disk cache, so a single 200 means the concurrent checks shared one
    // download within the run.
    std::vector<std::string> args{"--jsonl", "--no-cache", "-j", "4"};
    for (int i = 0; i < 8; ++i) args.push_back(target());
    const clitest::CliRun run = cli(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(clitest::lines(run.out).size(), 8u);
    EXPECT_EQ(http.served("/int.crl", 200), 1) << http.accessLog();
}

// --max-cache-size bounds what the disk keeps between runs: the oldest CRL goes first.
TEST_F(CliRevocation, CacheSizeOptionBoundsTheDisk) {
    CrlProfile sized;
    // 700 KiB is above the 500 KiB threshold that largeEntries() counts, so the small root CRL is
    // never counted.
    sized.fillerEntries = 30000;  // about 700 KiB
    // Counts cache files over 500 KiB in the fixture's cache, that is, the large leaf CRLs.
    const auto largeEntries = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(cacheHome.file("velkor/crl")))
            count += entry.file_size() > 500 * 1024;
        return count;
    };
    for (const std::string path : {"/a.crl", "/b.crl"}) {
        // site() builds a new PKI and server on each pass, so the second pass's leaf names /b.crl.
        // That is a second large file competing with the first for the cap of 1 given below.
        site(path);
        publish(path.substr(1), testpki::makeCrl(sized, pki.intermediates[0].cert.get(), pki.intermediates[0].key.get()));
        const clitest::CliRun run = cli({"--max-cache-size", "1", "--require-not-revoked", target()});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        // After the first pass the cache holds one large file. After the second pass it still
        // holds only one.
        EXPECT_EQ(largeEntries(), 1) << path;
    }
    // The same two runs without the option keep both.
    testpki::TempDir roomy;
    for (const std::string path : {"/a.crl", "/b.crl"}) {
        site(path);
        EXPECT_EQ(cli({"--require-not-revoked", target()}, roomy.path()).exitCode, 0);
    }
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(roomy.file("velkor/crl")))
        kept += entry.file_size() > 500 * 1024;
    EXPECT_EQ(kept, 2);
}

TEST_F(CliRevocation, SizeCapIsNamed) {
    site();
    CrlProfile large;
    // 900 KiB is above the 0.5 cap given below, and the message names that cap as 512 KiB.
    large.fillerEntries = 40000;  // about 900 KiB
    publishLeafCrl(large);
    const clitest::CliRun run = cli({"--no-cache", "--max-crl-size", "0.5", target()});
    // An oversized CRL leaves the leaf unanswered, which is still exit 0 without a --require
    // option.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("the answer is larger than the CRL size cap of 512 KiB"), std::string::npos) << run.out;

    // A cap of whole mebibytes is named in them; the body is refused by its announced size, unread.
    publish("int.crl", std::string(3u << 20, 'x'));
    // 3u << 20 is 3,145,728 bytes, above a 2 MiB cap of 2,097,152 bytes. The body is not a CRL at
    // all, so the message can only come from the size check.
    const clitest::CliRun whole = cli({"--no-cache", "--max-crl-size", "2", target()});
    EXPECT_EQ(whole.exitCode, 0) << whole.err;
    EXPECT_NE(whole.out.find("the answer is larger than the CRL size cap of 2 MiB"), std::string::npos) << whole.out;
}

TEST_F(CliRevocation, ProxyOptions) {
    site();
    publishLeafCrl();
    testpki::TempDir proxyDir;
    testpeers::HttpProxy proxy(proxyDir.path());
    // Counts absolute-form GETs of the leaf CRL URL in the proxy's log.
    const auto proxied = [&] {
        int count = 0;
        for (const std::string& line : proxy.requests()) count += line == "GET " + http.url("/int.crl") + " HTTP/1.1";
        return count;
    };
    // --proxy sends the CRL fetch through the proxy: one GET.
    clitest::CliRun run = cli({"--no-cache", "--proxy", proxy.url(), "--require-not-revoked", target()});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(proxied(), 1);

    // The options are built by hand instead of through cli(), so that http_proxy can point at the
    // proxy. The count staying at 1 shows that --no-proxy overrides the variable.
    clitest::CliOptions options;
    options.env = {{"SSL_CERT_FILE", files.root}, {"SSL_CERT_DIR", dir.file("www")}, {"http_proxy", proxy.url()}};
    run = runCli({"--no-cache", "--no-proxy", "--require-not-revoked", target()}, options);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(proxied(), 1);
}

}  // namespace
