// Checks of real servers that start TLS on request, each started by the test
// on 127.0.0.1 with its own configuration and the test's certificates:
// aiosmtpd, Dovecot, slapd, PostgreSQL, MariaDB, pyftpdlib, Prosody, xrdp.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/x509.h>

#include "cert_factory.h"
#include "starttls_servers.h"
#include "velkor/ssl_checker.h"

namespace {

using namespace std::chrono_literals;
using namespace testpeers;

// One PKI for every server: a root the checks trust, an intermediate, and a
// leaf for "localhost".
struct SharedPki {
    testpki::TempDir dir;
    testpki::PkiFiles files;
    std::string trustDirectory;

    SharedPki() {
        const testpki::TestPki pki = testpki::makeTestPki(testpki::PkiProfile{});
        files = pki.writeFiles(dir.path());
        trustDirectory = dir.file("trusted");
        mkdir(trustDirectory.c_str(), 0700);
        char name[32];
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(pki.root.cert.get()));
        testpki::writeCertPem(trustDirectory + "/" + name, pki.root.cert.get());
    }
    ServerCertificate certificate() const { return {files.chain, files.leafKey}; }
};

const SharedPki& pki() {
    static const SharedPki shared;
    return shared;
}

struct Checked {
    bool ok = false;
    CertificateChain chain;
    CheckDiagnosis diagnosis;
};

Checked check(StartTls protocol, int port, const std::string& host = "localhost") {
    SSLChecker checker;
    checker.setTrustDirectory(pki().trustDirectory);
    checker.setStartTls(protocol);
    // Bounds for a loaded machine; nothing here waits for them unless it fails.
    checker.setHandshakeTimeout(30s);
    Checked checked;
    checked.ok = checker.checkCertificate(host, port, checked.chain);
    checked.diagnosis = checker.diagnosis();
    return checked;
}

std::string dialogueOf(const CheckDiagnosis& d) { return dialogueText(d); }

// What a successful check through a dialogue shows: the chain as a direct
// check would, trusted and naming the host, and the dialogue that led there.
void expectUpgraded(const Checked& checked, StartTls protocol, const std::string& lastCommand) {
    const CheckDiagnosis& d = checked.diagnosis;
    ASSERT_TRUE(checked.ok) << d.failure.reason << "\n" << dialogueOf(d);
    EXPECT_TRUE(d.succeeded());
    EXPECT_EQ(checked.chain.certificates.size(), 2u);
    EXPECT_TRUE(checked.chain.isTrusted) << d.trust.text;
    EXPECT_EQ(d.hostName.result, HostMatch::Matches);
    EXPECT_EQ(d.dialogue.protocol, startTlsDisplayName(protocol));
    ASSERT_FALSE(d.dialogue.lines.empty());
    // The last thing said before TLS is the client's request or the server's go-ahead.
    bool requested = false;
    for (const DialogueLine& line : d.dialogue.lines)
        if (!line.fromServer && line.text.find(lastCommand) != std::string::npos) requested = true;
    EXPECT_TRUE(requested) << dialogueOf(d);
    EXPECT_NE(diagnosisText(d).find("Before TLS: " + d.dialogue.protocol + " dialogue"), std::string::npos);
}

void expectRefused(const Checked& checked, const std::string& reasonStart) {
    EXPECT_FALSE(checked.ok);
    EXPECT_EQ(checked.diagnosis.failure.stage, FailureStage::Protocol) << checked.diagnosis.failure.reason;
    EXPECT_EQ(checked.diagnosis.failure.reason.rfind(reasonStart, 0), 0u)
        << checked.diagnosis.failure.reason << "\n" << dialogueOf(checked.diagnosis);
}

TEST(StartTlsServers, SmtpWithAiosmtpd) {
    SmtpServer server(pki().certificate());
    const Checked checked = check(StartTls::Smtp, server.port());
    expectUpgraded(checked, StartTls::Smtp, "STARTTLS");
    const auto& lines = checked.diagnosis.dialogue.lines;
    EXPECT_TRUE(lines.front().fromServer);
    EXPECT_EQ(lines.front().text.rfind("220 ", 0), 0u) << lines.front().text;
    EXPECT_EQ(lines[1].text, "EHLO localhost");  // the checked host names the client
    // An SMTP dialogue against another protocol's server says so.
    expectRefused(check(StartTls::Imap, server.port()), "This is not an IMAP server (it answered: 220 ");
    // A server without a certificate refuses in its own words.
    SmtpServer plain(pki().certificate(), false);
    expectRefused(check(StartTls::Smtp, plain.port()), "The server does not offer STARTTLS (it answered: 454 ");
}

TEST(StartTlsServers, ImapPop3LmtpAndSieveWithDovecot) {
    DovecotServer server(pki().certificate());
    expectUpgraded(check(StartTls::Imap, server.imapPort()), StartTls::Imap, "STARTTLS");
    expectUpgraded(check(StartTls::Pop3, server.pop3Port()), StartTls::Pop3, "STLS");
    expectUpgraded(check(StartTls::Lmtp, server.lmtpPort()), StartTls::Lmtp, "STARTTLS");
    expectUpgraded(check(StartTls::Sieve, server.sievePort()), StartTls::Sieve, "STARTTLS");
    expectRefused(check(StartTls::Smtp, server.imapPort()), "This is not an SMTP server (it answered: * OK");
    // Dovecot's LMTP answers EHLO: LMTP is not SMTP.
    expectRefused(check(StartTls::Smtp, server.lmtpPort()), "The server refused EHLO (it answered: ");
}

TEST(StartTlsServers, LdapWithSlapd) {
    LdapServer server(pki().certificate());
    expectUpgraded(check(StartTls::Ldap, server.port()), StartTls::Ldap, "StartTLS");
    const Checked checked = check(StartTls::Ldap, server.port());
    ASSERT_GE(checked.diagnosis.dialogue.lines.size(), 2u);
    EXPECT_NE(checked.diagnosis.dialogue.lines[1].text.find("result 0 (success)"), std::string::npos)
        << dialogueOf(checked.diagnosis);
    LdapServer plain(pki().certificate(), false);
    expectRefused(check(StartTls::Ldap, plain.port()), "The server does not offer StartTLS (it answered: 2 (protocolError)");
}

TEST(StartTlsServers, PostgresWithAndWithoutTls) {
    PostgresServer server(pki().certificate());
    expectUpgraded(check(StartTls::Postgres, server.port()), StartTls::Postgres, "SSLRequest");
    server.restart(false);
    expectRefused(check(StartTls::Postgres, server.port()),
                  "The server does not offer TLS (it answered the SSL request with N");
}

TEST(StartTlsServers, MysqlWithMariaDb) {
    MariaDbServer server(pki().certificate());
    const Checked checked = check(StartTls::Mysql, server.port());
    expectUpgraded(checked, StartTls::Mysql, "SSL request");
    const std::string& greeting = checked.diagnosis.dialogue.lines.front().text;
    EXPECT_NE(greeting.find("MariaDB"), std::string::npos) << greeting;
    EXPECT_NE(greeting.find(", offers TLS"), std::string::npos) << greeting;
}

TEST(StartTlsServers, FtpWithPyftpdlib) {
    FtpServer server(pki().certificate());
    expectUpgraded(check(StartTls::Ftp, server.port()), StartTls::Ftp, "AUTH TLS");
}

TEST(StartTlsServers, XmppClientAndServerStreamsWithProsody) {
    XmppServer server(pki().certificate());
    const Checked client = check(StartTls::Xmpp, server.clientPort());
    expectUpgraded(client, StartTls::Xmpp, "<starttls");
    // The stream is addressed to the checked host.
    EXPECT_NE(client.diagnosis.dialogue.lines.front().text.find("to='localhost'"), std::string::npos);
    expectUpgraded(check(StartTls::XmppServer, server.serverPort()), StartTls::XmppServer, "<starttls");
    // A domain the server does not serve ends the stream with its reason.
    expectRefused(check(StartTls::Xmpp, server.clientPort(), "127.0.0.1"),
                  "The server ended the stream with the error host-unknown");
}

TEST(StartTlsServers, RdpWithXrdp) {
    {
        RdpServer server(pki().certificate());
        expectUpgraded(check(StartTls::Rdp, server.port()), StartTls::Rdp, "X.224 connection request");
    }
    RdpServer standardSecurity(pki().certificate(), "rdp");
    const Checked checked = check(StartTls::Rdp, standardSecurity.port());
    EXPECT_FALSE(checked.ok);
    EXPECT_EQ(checked.diagnosis.failure.stage, FailureStage::Protocol);
    EXPECT_EQ(checked.diagnosis.failure.reason.rfind("The server does not offer TLS", 0), 0u)
        << checked.diagnosis.failure.reason;
}

}  // namespace
