// What a server says before TLS: the first byte picks the protocol, the rest
// is everything the server sends, after which it stops sending. The
// dialogue runs against it through a socket pair, with every parser of
// every protocol on the way.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_check.h"
#include "net/starttls/dialogue.h"

namespace {

constexpr StartTls kProtocols[] = {StartTls::Smtp, StartTls::Lmtp,     StartTls::Imap,   StartTls::Pop3,
                                   StartTls::Ftp,  StartTls::Ldap,     StartTls::Xmpp,   StartTls::XmppServer,
                                   StartTls::Postgres, StartTls::Mysql, StartTls::Nntp,  StartTls::Sieve,
                                   StartTls::Rdp};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 200000) return 0;
    const StartTls protocol = kProtocols[data[0] % (sizeof kProtocols / sizeof kProtocols[0])];
    const std::string said(reinterpret_cast<const char*>(data) + 1, size - 1);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    const int room = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    std::size_t sent = 0;
    while (sent < said.size()) {
        const ssize_t n = send(pair[1], said.data() + sent, said.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);

    // The server has said all it will: no wait may run out.
    const netwait::WaitLimit limit{netwait::deadlineAfter(std::chrono::seconds(5)), nullptr};
    const starttls::Outcome outcome = starttls::runDialogue(protocol, pair[0], "mail.example.org", limit);

    fuzzcheck::require(outcome.upgraded != !outcome.failure.empty(), "a dialogue either upgrades or says why not");
    fuzzcheck::require(outcome.systemError == 0, "a server that has stopped sending ends the dialogue at once");
    fuzzcheck::require(fuzzcheck::freeOfControlBytes(outcome.failure), "the reason quotes the server escaped");
    fuzzcheck::require(outcome.transcript.size() <= starttls::Conversation::kMaxTranscript,
                       "the transcript is bounded");
    for (const starttls::TranscriptLine& line : outcome.transcript) {
        fuzzcheck::require(fuzzcheck::freeOfControlBytes(line.text), "the transcript is escaped");
        fuzzcheck::require(line.text.size() <= 1024, "a transcript line is cut");
    }
    if (outcome.upgraded) {
        // Nothing the server said after its go-ahead may be left for TLS to read.
        char rest = 0;
        fuzzcheck::require(recv(pair[0], &rest, 1, MSG_DONTWAIT) == 0, "TLS starts on a silent stream");
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
