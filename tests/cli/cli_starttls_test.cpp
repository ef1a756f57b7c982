// velkor-cli against a real SMTP server (aiosmtpd) that starts TLS on
// request: chosen by scheme or by --starttls, and what the output shows.
#include <string>

#include <gtest/gtest.h>

#include "cert_factory.h"
#include "cli_process.h"
#include "starttls_servers.h"

namespace {

class CliStartTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_site = new Site(); }
    static void TearDownTestSuite() {
        delete s_site;
        s_site = nullptr;
    }
    struct Site {
        testpki::TempDir dir;
        testpki::PkiFiles files = testpki::makeTestPki({}).writeFiles(dir.path());
        testpeers::SmtpServer smtp{{files.chain, files.leafKey}};
        std::string address() const { return "127.0.0.1:" + std::to_string(smtp.port()); }
    };
    static Site* s_site;

    clitest::CliRun run(std::vector<std::string> args) const {
        clitest::CliOptions options;
        options.env = {{"SSL_CERT_FILE", s_site->files.root}, {"SSL_CERT_DIR", s_site->dir.path()}};
        return clitest::runCli(args, options);
    }
};

CliStartTls::Site* CliStartTls::s_site = nullptr;

TEST_F(CliStartTls, TheSchemeSelectsSmtpAndTheJsonShowsTheDialogue) {
    const clitest::CliRun r = run({"--json", "smtp://" + s_site->address()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const nlohmann::json document = nlohmann::json::parse(r.out);
    const nlohmann::json& result = document.at("results").at(0);
    EXPECT_TRUE(result["ok"].get<bool>());
    const nlohmann::json& diagnosis = result.at("diagnosis");
    EXPECT_EQ(diagnosis.at("verdict"), "Trusted");
    EXPECT_EQ(diagnosis.at("dialogue").at("protocol"), "SMTP");
    const nlohmann::json& lines = diagnosis.at("dialogue").at("lines");
    ASSERT_GE(lines.size(), 5u) << lines.dump();
    EXPECT_EQ(lines.at(0).at("from"), "server");
    EXPECT_EQ(lines.at(1).at("from"), "client");
    EXPECT_EQ(lines.at(1).at("text"), "EHLO localhost");  // an address is not named in EHLO
    EXPECT_EQ(lines.at(lines.size() - 2).at("text"), "STARTTLS");
    EXPECT_GE(diagnosis.at("timings").at("dialogueMs").get<long>(), 0);
}

TEST_F(CliStartTls, TheOptionWinsOverSchemeAndPort) {
    // --starttls smtp on a plain host:port target.
    clitest::CliRun r = run({"--starttls", "smtp", s_site->address()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Before TLS: SMTP dialogue ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" C: STARTTLS\n"), std::string::npos) << r.out;

    // none: TLS from the first byte, whatever the scheme says.
    r = run({"--starttls", "none", "--timeout", "3", "smtp://" + s_site->address()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.find("Before TLS"), std::string::npos) << r.out;

    // Another protocol: the failure names it, and the dialogue follows the line.
    r = run({"--starttls", "imap", s_site->address()});
    EXPECT_EQ(r.exitCode, 1);
    const std::string expected = s_site->address() + ": This is not an IMAP server (it answered: 220 ";
    EXPECT_EQ(r.out.rfind(expected, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nBefore TLS: IMAP dialogue ("), std::string::npos) << r.out;
}

}  // namespace
