// The Windows build of velkor-cli, run under Wine against the same local
// servers as the Linux build: both must say the same about a server. The
// Wine stage of scripts/test builds this with VELKOR_WINE_TESTS_DIR naming
// the Windows build, and runs it with WINEPREFIX set to a prefix of its own.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// What a user copies beside the program, under any name: a PEM root and a
// DER root. -v says which files were read.
TEST_F(CliUnderWine, ProgramCaDirectoryBesideTheProgramAddsTrust) {
    clitest::SiteOptions rsaRooted;
    rsaRooted.rootKey = testpki::KeyType::Rsa2048;
    const clitest::Site other(rsaRooted);
    testpki::TempDir dir;
    const std::string program = dir.file("velkor-cli.exe");
    std::filesystem::copy_file(kWindowsCli, program);
    const std::string folder = dir.file("CACERT_CONTENT");
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(s_site->rootFile(), folder + "/Company Root.crt");
    testpki::writeFile(folder + "/other root.cer", testpki::toDerString(other.pki().root.cert.get()));

    for (const std::string& target : {s_site->target(), other.target()}) {
        const clitest::CliRun run = clitest::runCli({"--json", "-v", target}, underWine(program));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(resultOf(run).at("diagnosis").at("verdict"), "Trusted") << run.out;
        EXPECT_NE(run.err.find("TrustStore: the program's CA folder " + windowsPath(folder) +
                               ": Company Root.crt (PEM, 1 certificate), other root.cer (DER, 1 certificate)"),
                  std::string::npos)
            << run.err;
    }

    // The same program without the folder trusts only the system's roots.
    std::filesystem::remove_all(folder);
    const clitest::CliRun without = clitest::runCli({"--json", s_site->target()}, underWine(program));
    EXPECT_NE(resultOf(without).at("diagnosis").at("verdict"), "Trusted") << without.out;
}

// The help speaks of Windows' folders and shells, not of Linux's.
TEST(CliHelpUnderWine, NamesWindowsFoldersAndShells) {
    const clitest::CliRun run = clitest::runCli({"--help"}, underWine());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* wanted : {"(in %LOCALAPPDATA%\\velkor)", "%LOCALAPPDATA%\\velkor\\crl", "set https_proxy=",
                               "$env:https_proxy = ", "CACERT_CONTENT beside velkor-cli.exe"})
        EXPECT_NE(run.out.find(wanted), std::string::npos) << wanted << "\n" << run.out;
    for (const char* linuxOnly : {"$XDG_CACHE_HOME", "https_proxy=http://proxy.example:3128 velkor-cli"})
        EXPECT_EQ(run.out.find(linuxOnly), std::string::npos) << linuxOnly << "\n" << run.out;
}

// The Wine stage's user has a name outside ASCII, as the user folders under
// it have: what the program keeps there and the paths it is given must reach
// the right folder and print as they are.
std::string wineUser() {
    const char* user = std::getenv("USER");
    return user ? user : "";
}

bool outsideAscii(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// Target lists and the file SSL_CERT_FILE names, in a folder named in scripts
// the system's ANSI code page does not have.
TEST_F(CliUnderWine, FilesInFoldersOfAnyScriptAreReadAndNamed) {
    testpki::TempDir dir;
    // Letters the ANSI code page of a Western system has, and some it has not.
    const std::string folder = dir.file(u8"Zo\u00eb \u0141\u00f3d\u017a");
    std::filesystem::create_directory(testpki::fsPath(folder));
    const std::string list = folder + u8"/h\u00f4sts.txt";
    const std::string empty = folder + u8"/\u6771\u4eac.txt";
    testpki::writeFile(list, s_site->target() + "\n");
    testpki::writeFile(empty, "# nothing yet\n");

    std::filesystem::copy_file(s_site->rootFile(), testpki::fsPath(folder + "/root.pem"));

    clitest::CliOptions windows = underWine();
    windows.env = {{"SSL_CERT_FILE", windowsPath(folder + "/root.pem")}};
    const clitest::CliRun run = clitest::runCli({"--json", "-i", windowsPath(list), "-i", windowsPath(empty)}, windows);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const json document = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << run.out;
    ASSERT_EQ(document.at("results").size(), 1u) << run.out;
    EXPECT_EQ(document["results"][0].at("origin"), windowsPath(list) + ":1");
    EXPECT_EQ(document["results"][0].at("diagnosis").at("verdict"), "Trusted");
    EXPECT_NE(run.err.find("velkor-cli: " + windowsPath(empty) + ": holds no target"), std::string::npos) << run.err;
}

TEST_F(CliUnderWine, CrlCacheLivesInTheUsersOwnFolder) {
    const char* prefix = std::getenv("WINEPREFIX");
    ASSERT_TRUE(prefix) << "run by tests/windows/wine_stage.sh, which makes a Wine prefix of its own";
    ASSERT_TRUE(outsideAscii(wineUser())) << "the Wine stage's user is named outside ASCII; USER=" << wineUser();
    const std::filesystem::path cache =
        testpki::fsPath(std::string(prefix) + "/drive_c/users/" + wineUser() + "/AppData/Local/velkor/crl");
    std::filesystem::remove_all(cache);

    testpki::TempDir dir;
    std::filesystem::create_directory(dir.file("www"));
    testpeers::HttpFileServer http(dir.file("www"), dir.path());
    testpki::PkiProfile profile;
    profile.leafCrlDistributionPoints = {{http.url("/int.crl")}};
    const testpki::TestPki pki = testpki::makeTestPki(profile);
    const testpki::PkiFiles files = pki.writeFiles(dir.path());
    testpki::writeFile(dir.file("www/int.crl"),
                       testpki::makeCrl({}, pki.intermediates[0].cert.get(), pki.intermediates[0].key.get()));
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, files.chain, files.leafKey});

    clitest::CliOptions windows = underWine();
    windows.env = {{"SSL_CERT_FILE", windowsPath(files.root)}};
    const auto leafCrlAnswer = [&] {
        const clitest::CliRun run =
            clitest::runCli({"--json", "127.0.0.1:" + std::to_string(server.port())}, windows);
        const json answers = resultOf(run).at("diagnosis").at("revocation").at("certificates").at(0).at("answers");
        for (const json& answer : answers)
            if (answer.value("source", "") == "CRL") return answer;
        return json{{"no CRL answer", run.out}};
    };
    const json first = leafCrlAnswer();
    EXPECT_EQ(first.value("status", ""), "good") << first.dump();
    std::size_t kept = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(cache, error))
        kept += entry.path().extension() == ".crl";
    EXPECT_EQ(kept, 1u) << "nothing kept in " << cache.u8string();
    // The next run finds it there and only asks whether it changed.
    const json second = leafCrlAnswer();
    EXPECT_EQ(second.value("cache", "").rfind("disk", 0), 0u) << second.dump();
    EXPECT_EQ(http.served("/int.crl", 304), 1) << http.accessLog();
}

}  // namespace
