// The Windows build of velkor-cli, run under Wine against the same local
// servers as the Linux build: both must say the same about a server. The
// Wine stage of scripts/test builds this with VELKOR_WINE_TESTS_DIR naming
// the Windows build, and runs it with WINEPREFIX set to a prefix of its own.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include "cert_factory.h"
#include "cli_process.h"
#include "cli_sites.h"
#include "test_peers.h"

namespace {

using nlohmann::json;

const std::string kWindowsCli = VELKOR_WINE_TESTS_DIR "/velkor-cli.exe";

// A Linux path as the Windows program sees it: Wine's drive Z: is the root.
std::string windowsPath(const std::string& path) {
    std::string result = "Z:" + path;
    for (char& c : result)
        if (c == '/') c = '\\';
    return result;
}

clitest::CliOptions underWine(const std::string& program = kWindowsCli) {
    clitest::CliOptions options;
    options.program = {"wine", program};
    return options;
}

// The one result of a --json run, without what differs from run to run.
json resultOf(const clitest::CliRun& run) {
    const json document = json::parse(run.out, nullptr, false);
    if (document.is_discarded() || !document.contains("results") || document["results"].size() != 1)
        return json{{"unreadable output", run.out}, {"errors", run.err}};
    return clitest::withoutTimes(document["results"][0]);
}

class CliUnderWine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_site = new clitest::Site(); }
    static void TearDownTestSuite() {
        delete s_site;
        s_site = nullptr;
    }
    static clitest::Site* s_site;
};
clitest::Site* CliUnderWine::s_site = nullptr;

TEST_F(CliUnderWine, TrustedServerReadsTheSameAsOnLinux) {
    clitest::CliOptions linux;
    linux.env = {{"SSL_CERT_FILE", s_site->rootFile()}};
    clitest::CliOptions windows = underWine();
    windows.env = {{"SSL_CERT_FILE", windowsPath(s_site->rootFile())}};

    const clitest::CliRun onLinux = clitest::runCli({"--json", s_site->target()}, linux);
    const clitest::CliRun onWindows = clitest::runCli({"--json", s_site->target()}, windows);
    ASSERT_EQ(onLinux.exitCode, 0) << onLinux.err;
    ASSERT_EQ(onWindows.exitCode, 0) << onWindows.err;
    const json expected = resultOf(onLinux);
    const json seen = resultOf(onWindows);
    // The certificates with every field, the verdict, the chain, the OCSP answer.
    EXPECT_EQ(seen.at("diagnosis").at("verdict"), "Trusted");
    EXPECT_EQ(seen.at("certificates").size(), 2u);
    EXPECT_EQ(seen.at("certificates")[0].at("ocspStatus"), "Good");
    EXPECT_EQ(seen, expected) << json::diff(expected, seen).dump(2);
}

TEST_F(CliUnderWine, UntrustedServerAndRefusedConnectionReadTheSame) {
    int closedPort = testpeers::freePort();
    const std::vector<std::string> targets = {s_site->target(), "127.0.0.1:" + std::to_string(closedPort)};
    for (const std::string& target : targets) {
        // Neither trusts the test's root: each system's own authorities only.
        const clitest::CliRun onLinux = clitest::runCli({"--json", target});
        const clitest::CliRun onWindows = clitest::runCli({"--json", target}, underWine());
        EXPECT_EQ(onWindows.exitCode, onLinux.exitCode) << onWindows.err;
        const json expected = resultOf(onLinux);
        const json seen = resultOf(onWindows);
        EXPECT_EQ(seen, expected) << target << "\n" << json::diff(expected, seen).dump(2);
    }
}

TEST_F(CliUnderWine, ProgramCaDirectoryBesideTheProgramAddsTrust) {
    // A copy of the program with CACERT_CONTENT beside it, holding the root
    // under its hashed name.
    testpki::TempDir dir;
    const std::string program = dir.file("velkor-cli.exe");
    std::filesystem::copy_file(kWindowsCli, program);
    std::filesystem::create_directory(dir.file("CACERT_CONTENT"));
    char hashed[16];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(s_site->pki().root.cert.get()));
    std::filesystem::copy_file(s_site->rootFile(), dir.file("CACERT_CONTENT/") + hashed);

    const clitest::CliRun run = clitest::runCli({"--json", s_site->target()}, underWine(program));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(resultOf(run).at("diagnosis").at("verdict"), "Trusted") << run.out;

    // The same program without the directory trusts only the system's roots.
    std::filesystem::remove_all(dir.file("CACERT_CONTENT"));
    const clitest::CliRun without = clitest::runCli({"--json", s_site->target()}, underWine(program));
    EXPECT_NE(resultOf(without).at("diagnosis").at("verdict"), "Trusted") << without.out;
}

}  // namespace
