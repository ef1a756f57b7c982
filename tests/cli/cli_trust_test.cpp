// velkor-cli judging trust as clients do: --profile, --max-depth, --at and
// --ca-file, for a chain from a file judged for a host and for a server's
// chain alike; and the command lines it refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.h"
#include "path_chains.h"
#include "test_peers.h"

namespace {

using clitest::runCli;
using nlohmann::json;
using testpki::FirstRootFault;
using testpki::kPathsDay;
using testpki::kPathsNow;

const std::string kNow = std::to_string(kPathsNow);

class CliTrust : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::vector<const X509*>& certs) {
        testpki::writeFile(dir.file(name), testpki::pemOf(certs));
        return dir.file(name);
    }
    testpki::TempDir dir;
};

struct FileCase {
    const char* name;
    std::vector<std::string> options;
    bool trusted;
    std::string verdict;
};

TEST_F(CliTrust, AFilesChainIsJudgedForItsHostAsOfTheMomentGiven) {
    const testpki::PathChain cross = testpki::crossSignedChain(FirstRootFault::Expired);
    const testpki::PathChain deep = testpki::straightChain(3);
    const std::string crossChain = write("cross.pem", cross.sent);
    const std::string crossAnchors = write("cross-roots.pem", cross.anchors);
    const std::string deepChain = write("deep.pem", deep.sent);
    const std::string deepRoot = write("deep-root.pem", deep.anchors);
    const std::string leafNotAfter = std::to_string(kPathsNow + 90 * kPathsDay);
    const std::string aSecondLater = std::to_string(kPathsNow + 90 * kPathsDay + 1);
    const FileCase cases[] = {
        {"cross-signed, browser", {crossChain, "--ca-file", crossAnchors}, true, "Trusted"},
        {"cross-signed, library",
         {crossChain, "--ca-file", crossAnchors, "--profile", "library"},
         false,
         "Not trusted: certificate has expired"},
        {"cross-signed, strict", {crossChain, "--ca-file", crossAnchors, "--profile", "strict"}, true, "Trusted"},
        {"another host", {crossChain, "--ca-file", crossAnchors, "--host", "other.test"}, true,
         "Host name does not match"},
        {"an empty file of anchors", {crossChain, "--ca-file", write("empty.pem", {})}, false, ""},
        {"at notAfter", {deepChain, "--ca-file", deepRoot, "--at", leafNotAfter}, true, "Trusted"},
        {"a second later", {deepChain, "--ca-file", deepRoot, "--at", aSecondLater}, false,
         "Not trusted: certificate has expired"},
        {"as RFC 3339", {deepChain, "--ca-file", deepRoot, "--at", "2030-03-17T17:46:40Z"}, true, "Trusted"},
        {"as RFC 3339 with an offset, at notAfter",
         {deepChain, "--ca-file", deepRoot, "--at", "2030-06-15T19:46:40.5+02:00"}, true, "Trusted"},
        {"as RFC 3339 with an offset, a second later",
         {deepChain, "--ca-file", deepRoot, "--at", "2030-06-15T19:46:41+02:00"}, false,
         "Not trusted: certificate has expired"},
        {"deeper than allowed", {deepChain, "--ca-file", deepRoot, "--max-depth", "2"}, false,
         "Not trusted: certificate chain too long"},
    };
    for (const FileCase& c : cases) {
        std::vector<std::string> args{"--json", "--file"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        if (std::find(args.begin(), args.end(), "--host") == args.end()) args.insert(args.end(), {"--host", "leaf.test"});
        if (std::find(args.begin(), args.end(), "--at") == args.end()) args.insert(args.end(), {"--at", kNow});
        const clitest::CliRun run = runCli(args);
        if (c.verdict.empty()) {
            // An empty file of anchors is refused before anything is judged.
            EXPECT_EQ(run.exitCode, 1) << c.name;
            EXPECT_NE(run.err.find("--ca-file " + dir.file("empty.pem") + ": is empty"), std::string::npos)
                << c.name << ": " << run.err;
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
        const json document = json::parse(run.out);
        EXPECT_EQ(document.at("schemaVersion"), 3);
        const json& result = document.at("results").at(0);
        EXPECT_EQ(result.at("isTrusted"), c.trusted) << c.name;
        const json& d = result.at("diagnosis");
        EXPECT_EQ(d.at("verdict"), c.verdict) << c.name;
        EXPECT_FALSE(d.at("judgement").at("at").is_null()) << c.name;
    }
}

TEST_F(CliTrust, TheJudgementCarriesEveryAnswerWithItsPaths) {
    const testpki::PathChain cross = testpki::crossSignedChain(FirstRootFault::ExcludesTheName);
    const clitest::CliRun run = runCli({"--json", "--file", write("chain.pem", cross.sent), "--host", "leaf.test",
                                        "--ca-file", write("roots.pem", cross.anchors), "--at", kNow});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json j = json::parse(run.out).at("results").at(0).at("diagnosis").at("judgement");
    EXPECT_EQ(j.at("profile"), "browser");
    EXPECT_EQ(j.at("at"), "2030-03-17 17:46:40");
    EXPECT_EQ(j.at("library").at("trusted"), false);
    EXPECT_EQ(j.at("library").at("reason"), "excluded subtree violation");
    const json& browser = j.at("browser");
    EXPECT_EQ(browser.at("trusted"), true);
    EXPECT_EQ(browser.at("otherPath"), true);
    ASSERT_EQ(browser.at("path").size(), 3u);
    EXPECT_EQ(browser.at("path").at(2).at("subject"), "CN=Paths Root B,O=Velkor Paths");
    EXPECT_EQ(browser.at("path").at(0).at("sha256"), testpki::sha256Hex(cross.leaf->cert.get()));
    ASSERT_EQ(browser.at("refused").size(), 1u);
    EXPECT_EQ(browser.at("refused").at(0).at("reason"), "excluded subtree violation (at depth 0)");
    EXPECT_EQ(browser.at("refused").at(0).at("path").at(2).at("subject"), "CN=Paths Root A,O=Velkor Paths");
    EXPECT_TRUE(j.at("findings").is_array());

    // The text says the same, all three answers first.
    const clitest::CliRun text = runCli({"--file", dir.file("chain.pem"), "--host", "leaf.test", "--ca-file",
                                         dir.file("roots.pem"), "--at", kNow, "--color", "never"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("Trust: Refused by the TLS library: excluded subtree violation; trusted by browsers and "
                            "strict validators\n"),
              std::string::npos)
        << text.out;
}

TEST_F(CliTrust, AServersChainAsOfAMomentAgainstTheAnchorsGiven) {
    const testpki::PathChain cross = testpki::crossSignedChain(FirstRootFault::Expired);
    testpki::writeChainPem(dir.file("chain.pem"), cross.sent);
    testpki::writeKeyPem(dir.file("leaf.key"), cross.leaf->key.get());
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, dir.file("chain.pem"), dir.file("leaf.key")});
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    const std::string roots = write("roots.pem", cross.anchors);

    const clitest::CliRun browser = runCli({"--json", "--no-revocation", "--ca-file", roots, "--at", kNow, target});
    ASSERT_EQ(browser.exitCode, 0) << browser.err;
    const json result = json::parse(browser.out).at("results").at(0);
    EXPECT_EQ(result.at("isTrusted"), true);
    EXPECT_EQ(result.at("diagnosis").at("trust").at("text"), "certificate has expired");
    EXPECT_EQ(result.at("diagnosis").at("judgement").at("browser").at("otherPath"), true);

    // Monitoring follows the profile too.
    const clitest::CliRun ok = runCli({"--require-trusted", "--no-revocation", "--ca-file", roots, "--at", kNow, target});
    EXPECT_EQ(ok.exitCode, 0) << ok.out;
    const clitest::CliRun critical = runCli(
        {"--require-trusted", "--no-revocation", "--profile", "library", "--ca-file", roots, "--at", kNow, target});
    EXPECT_EQ(critical.exitCode, 2) << critical.out;
    EXPECT_NE(critical.out.find("not trusted: certificate has expired"), std::string::npos) << critical.out;
}

TEST(CliTrustUsage, WrongValuesAreRefusedByName) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string said;
    } cases[] = {
        {{"--profile", "firefox", "example.org"}, 2, "--profile"},
        {{"--max-depth", "99", "example.org"}, 2, "--max-depth"},
        {{"--at", "2027-02-30T00:00:00Z", "example.org"}, 2, "--at"},
        {{"--at", "2027-03-15T00:00:00", "example.org"}, 2, "--at"},  // no offset: no moment
        {{"--at", "tomorrow", "example.org"}, 2, "--at"},
        {{"--host", "leaf.test", "example.org"}, 2, "--host"},
        {{"--file", "/dev/null", "--host", "leaf.test:99999"}, 2, "--host"},
        {{"--ca-file", "/nonexistent/roots.pem", "example.org"}, 1, "--ca-file /nonexistent/roots.pem: "},
        {{"--require-trusted", "--ca-file", "/nonexistent/roots.pem", "example.org"}, 3, "VELKOR UNKNOWN"},
    };
    for (const auto& c : cases) {
        const clitest::CliRun run = runCli(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args.front() << ": " << run.err << run.out;
        EXPECT_NE((run.err + run.out).find(c.said), std::string::npos) << run.err << run.out;
    }
}

}  // namespace
