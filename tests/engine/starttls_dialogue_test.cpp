// Plaintext dialogues against servers that misbehave on purpose, in ways no
// real server does: replies that never end, lines of megabytes, silence, a
// byte at a time, TLS or injected bytes around the go-ahead, control bytes.
// Each must end within the check's bound with a named reason, nothing raw
// reaching the diagnosis.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "test_peers.h"
#include "velkor/ssl_checker.h"

namespace {

using namespace std::chrono_literals;
using testpeers::ScriptedServer;
using testpeers::sendAll;

// Handshake timeout for every misbehaviour check; the expected reasons quote it as "1.5 s", so
// changing it means changing those strings.
constexpr auto kBound = 1500ms;
// The machine is shared: a bound is met when the check ends well within this.
constexpr auto kSlack = 4s;

// Reads one line the client sent; false when it went away or the server stops.
bool readClientLine(int fd, const std::atomic<bool>& stopping, std::string& line) {
    // The caller reuses one string, so each call starts from an empty line.
    line.clear();
    char c = 0;
    while (!stopping.load()) {
        pollfd entry{fd, POLLIN, 0};
        // The 50 ms poll timeout makes the loop look at `stopping` at least that often; a timeout
        // or poll error just loops again.
        if (poll(&entry, 1, 50) <= 0) continue;
        // Reads a single byte so nothing after the newline is consumed; a closed or failed socket
        // ends the read with false.
        if (recv(fd, &c, 1, 0) != 1) return false;
        // The newline is dropped, but a preceding '\r' stays in `line`.
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

// Discards whatever the client sends without answering, until it closes or the server stops, so
// the client has to end the dialogue on its own bound.
void drain(int fd, const std::atomic<bool>& stopping) {
    char buffer[4096];
    while (!stopping.load()) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0) continue;
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

// Sends `greeting`, then answers each line the client sends with the next
// reply; when they run out it closes (`closeAfter`) or reads on.
ScriptedServer::Handler script(std::string greeting, std::vector<std::string> replies, bool closeAfter = false) {
    // Captures `greeting` and `replies` by value, because the handler runs on the server's
    // connection after `script` has returned.
    return [=](int fd, const std::atomic<bool>& stopping) {
        if (!greeting.empty()) sendAll(fd, greeting);
        std::string line;
        for (const std::string& reply : replies) {
            // Each reply waits for one client line first; if the client has gone, the handler ends
            // early.
            if (!readClientLine(fd, stopping, line)) return;
            sendAll(fd, reply);
        }
        // After the last reply, reads the client's next command (for SMTP with one reply, the
        // STARTTLS line) and returns without answering it.
        if (closeAfter) {
            readClientLine(fd, stopping, line);
            return;
        }
        // Without `closeAfter`, the server keeps the connection open but silent, so the client can
        // only end on its timeout.
        drain(fd, stopping);
    };
}

struct Outcome {
    bool ok = false;
    CheckDiagnosis diagnosis;
    std::chrono::milliseconds took{0};
};

// Times only `checkCertificate`, on the steady clock, so setup and diagnosis copying are not
// counted against the bound.
Outcome checkWith(StartTls protocol, const ScriptedServer& server) {
    SSLChecker checker;
    checker.setStartTls(protocol);
    checker.setHandshakeTimeout(kBound);
    CertificateChain chain;
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    outcome.ok = checker.checkCertificate("localhost", server.port(), chain);
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    outcome.diagnosis = checker.diagnosis();
    return outcome;
}

// Any byte below 0x20 except '\n' counts as raw, so '\r' and tab fail too; DEL (0x7f) does as
// well. For example "\x1b[31m" fails, while its escaped form "\1B[31m" passes.
bool hasRawControlBytes(const std::string& text) {
    for (const char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) return true;
    return false;
}

struct Misbehaviour {
    const char* name;
    StartTls protocol;
    ScriptedServer::Handler handler;
    const char* reasonStart;
};

// Lets gtest name each parameter by its `name` instead of printing the struct's bytes.
void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class DialogueMisbehaviour : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(DialogueMisbehaviour, EndsWithinTheBoundWithANamedReason) {
    const Misbehaviour& m = GetParam();
    ScriptedServer server(m.handler);
    const Outcome outcome = checkWith(m.protocol, server);
    const CheckDiagnosis& d = outcome.diagnosis;
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(d.failure.stage, FailureStage::Protocol) << d.failure.reason;
    // `rfind(prefix, 0)` can only match at position 0, so this is a prefix test on the reason.
    EXPECT_EQ(d.failure.reason.rfind(m.reasonStart, 0), 0u) << d.failure.reason;
    EXPECT_LT(outcome.took, kBound + kSlack);
    // The diagnosis quotes the server escaped, in a bounded transcript.
    EXPECT_FALSE(hasRawControlBytes(d.failure.reason)) << d.failure.reason;
    EXPECT_FALSE(hasRawControlBytes(diagnosisText(d)));
    // Even against an endless reply, the transcript keeps at most 60 lines of at most 1024 bytes
    // each.
    EXPECT_LE(d.dialogue.lines.size(), 60u);
    for (const DialogueLine& line : d.dialogue.lines) EXPECT_LE(line.text.size(), 1024u);
    EXPECT_EQ(d.dialogue.protocol, startTlsDisplayName(m.protocol));
}

// A MySQL greeting whose capabilities lack SSL (0x0800), as packet 0.
std::string mysqlGreetingWithoutTls() {
    std::string payload = std::string("\x0a", 1) + "5.5.5-10.0.0-test" + std::string(1, '\0');
    payload += std::string("\x01\x00\x00\x00", 4) + "abcdefgh" + std::string(1, '\0');
    payload += std::string("\x00\x02", 2);  // PROTOCOL_41 only
    payload += std::string("\x21\x02\x00\x00\x00", 5) + std::string(10, '\0') + "ijklmnopqrst" + std::string(1, '\0');
    // The 3-byte little-endian packet length holds only its low byte, since the payload is 19 + 13
    // + 2 + 28 = 62 bytes; the fourth header byte is sequence number 0.
    return std::string(1, static_cast<char>(payload.size())) + std::string(2, '\0') + std::string(1, '\0') + payload;
}

const std::string kTlsAlert("\x15\x03\x03\x00\x02\x02\x28", 7);

// The SMTP cases also fix escaping and counting: ESC and BEL are quoted as \1B and \07, and the 14
// bytes in "InjectedAfterTheGoAhead" are "250 injected\r\n" sent behind "220 go ahead".
INSTANTIATE_TEST_SUITE_P(Smtp, DialogueMisbehaviour, ::testing::Values(
    Misbehaviour{"EndlessMultiLineReply", StartTls::Smtp,
                 [](int fd, const std::atomic<bool>& stopping) {
                     sendAll(fd, "220 ready\r\n");
                     std::string line;
                     if (!readClientLine(fd, stopping, line)) return;
                     // Keeps sending continuation lines until the server stops or a send fails, so
                     // the reply never ends and only the 256 KiB cap can stop the client.
                     while (!stopping.load() && sendAll(fd, "250-AND-ONE-MORE-EXTENSION\r\n")) {}
                 },
                 "The server sent more than 256 KiB in the SMTP dialogue"},
    Misbehaviour{"TenMegabyteLine", StartTls::Smtp,
                 [](int fd, const std::atomic<bool>&) { sendAll(fd, "220 " + std::string(10 << 20, 'a')); },
                 "The server sent a line longer than 8 KiB in the SMTP dialogue"},
    Misbehaviour{"Silence", StartTls::Smtp, ScriptedServer::silent(),
                 "No answer within 1.5 s in the SMTP dialogue, waiting for the greeting"},
    Misbehaviour{"AByteAtATime", StartTls::Smtp,
                 [](int fd, const std::atomic<bool>& stopping) {
                     for (const char c : std::string("220 a greeting that never ends")) {
                         // At 200 ms per byte, the 30-byte greeting would take 6 s; the expected
                         // timeout reason shows that bytes trickling in do not extend the 1.5 s
                         // bound.
                         if (stopping.load() || !sendAll(fd, std::string(1, c))) return;
                         std::this_thread::sleep_for(200ms);
                     }
                 },
                 "No answer within 1.5 s in the SMTP dialogue"},
    Misbehaviour{"ClosesAfterStarttls", StartTls::Smtp,
                 script("220 ready\r\n", {"250 ok\r\n"}, true),
                 "The server closed the connection after STARTTLS (SMTP dialogue)"},
    Misbehaviour{"TlsBytesBeforeTheGoAhead", StartTls::Smtp,
                 script("220 ready\r\n", {"250 ok\r\n", kTlsAlert}),
                 "The server sent TLS bytes after STARTTLS, before any go-ahead to start TLS"},
    Misbehaviour{"InjectedAfterTheGoAhead", StartTls::Smtp,
                 script("220 ready\r\n", {"250 ok\r\n", "220 go ahead\r\n250 injected\r\n"}),
                 "The server sent 14 bytes after its go-ahead to start TLS (SMTP dialogue)"},
    Misbehaviour{"NulAndEscapeBytes", StartTls::Smtp,
                 script(std::string("220 \x00\x1b[31mred\x1b[0m\r\n", 19), {"250 ok\r\n", "502 5.5.1 \x1b]0;owned\x07\r\n"}),
                 "The server does not offer STARTTLS (it answered: 502 5.5.1 \\1B]0;owned\\07)"},
    Misbehaviour{"NotSmtp", StartTls::Smtp, ScriptedServer::sendBytes("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"),
                 "This is not an SMTP server (it answered: SSH-2.0-OpenSSH_9.2p1 Debian-2)"},
    Misbehaviour{"StarttlsRefused", StartTls::Smtp,
                 script("220 ready\r\n", {"250 ok\r\n", "502 5.5.1 Unrecognized command\r\n"}),
                 "The server does not offer STARTTLS (it answered: 502 5.5.1 Unrecognized command)"}));

// For PostgreSQL, 'S' is the go-ahead, and the 5 bytes after it ("E" plus four) count as injected.
INSTANTIATE_TEST_SUITE_P(OtherProtocols, DialogueMisbehaviour, ::testing::Values(
    Misbehaviour{"PostgresInjectedBehindS", StartTls::Postgres, ScriptedServer::sendBytes(std::string("SE\x00\x00\x00\x04", 6)),
                 "The server sent 5 bytes after its go-ahead to start TLS (PostgreSQL dialogue)"},
    Misbehaviour{"RdpClientCertificateRequired", StartTls::Rdp,
                 ScriptedServer::sendBytes(std::string("\x03\x00\x00\x13\x0e\xd0\x00\x00\x12\x34\x00"
                                                       "\x03\x00\x08\x00\x06\x00\x00\x00", 19)),
                 "The server requires a client certificate"},
    Misbehaviour{"LdapEndlessLength", StartTls::Ldap, ScriptedServer::sendBytes(std::string("\x30\x84\x7f\xff\xff\xff", 6)),
                 "This is not an LDAP server"},
    Misbehaviour{"XmppTagThatNeverEnds", StartTls::Xmpp,
                 [](int fd, const std::atomic<bool>& stopping) {
                     sendAll(fd, "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' a='");
                     while (!stopping.load() && sendAll(fd, std::string(4096, 'x'))) {}
                 },
                 "The server sent more than 256 KiB in the XMPP dialogue"},
    Misbehaviour{"ImapAnswersWithTls", StartTls::Imap, script("* OK ready\r\n", {kTlsAlert}),
                 "The server sent TLS bytes after STARTTLS"},
    Misbehaviour{"MysqlWithoutTls", StartTls::Mysql,
                 ScriptedServer::sendBytes(mysqlGreetingWithoutTls()),
                 "The server does not offer TLS (its greeting lacks the SSL capability"}));

// A cancel from another thread ends a dialogue that waits on a silent server.
TEST(DialogueCancel, EndsPromptly) {
    ScriptedServer server(ScriptedServer::silent());
    SSLChecker checker;
    checker.setStartTls(StartTls::Smtp);
    // A 60 s timeout means only the cancel can end the check inside the 10 s asserted below.
    checker.setHandshakeTimeout(60s);
    std::thread canceller([&] {
        // Waiting for the connection makes the cancel land while the checker is in the dialogue,
        // not before it connects.
        server.waitForConnection();
        std::this_thread::sleep_for(200ms);
        checker.cancel();
    });
    CertificateChain chain;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(checker.checkCertificate("localhost", server.port(), chain));
    // The thread is joined before the diagnosis is read, so the cancel has finished before its
    // result is checked.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(checker.diagnosis().failure.stage, FailureStage::Protocol);
    EXPECT_EQ(checker.diagnosis().failure.reason, "Cancelled");
}

// The progress observer hears of the dialogue between connecting and the handshake.
TEST(DialogueProgress, ReportsTheProtocolStage) {
    // "502 no" answers STARTTLS, so the check fails in the dialogue, before any handshake stage
    // could be reported; hence exactly two stages.
    ScriptedServer server(script("220 ready\r\n", {"250 ok\r\n", "502 no\r\n"}));
    SSLChecker checker;
    checker.setStartTls(StartTls::Smtp);
    std::vector<CheckStage> stages;
    checker.setProgressObserver([&](const CheckProgress& progress) { stages.push_back(progress.stage); });
    CertificateChain chain;
    checker.checkCertificate("localhost", server.port(), chain);
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[0], CheckStage::Connecting);
    EXPECT_EQ(stages[1], CheckStage::Protocol);
}

// A direct check never speaks first: None leaves the dialogue out.
TEST(DialogueChoice, NoneStartsTlsAtOnce) {
    // The server's plaintext greeting reaches a client that starts TLS at once, so the failure
    // must come at the handshake, with no dialogue recorded.
    ScriptedServer server(ScriptedServer::sendBytes("220 ready\r\n"));
    SSLChecker checker;
    checker.setStartTls(StartTls::None);
    checker.setHandshakeTimeout(kBound);
    CertificateChain chain;
    EXPECT_FALSE(checker.checkCertificate("localhost", server.port(), chain));
    EXPECT_EQ(checker.diagnosis().failure.stage, FailureStage::TlsHandshake);
    EXPECT_TRUE(checker.diagnosis().dialogue.protocol.empty());
}

}  // namespace
