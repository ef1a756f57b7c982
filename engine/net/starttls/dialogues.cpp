/*
 * Maps each StartTls value to its protocol's Dialogue and runs it on one Conversation, turning a
 * thrown DialogueError into an Outcome that also carries the transcript and timing. It also
 * chooses the name a client gives of itself.
 */
#include <arpa/inet.h>

#include "net/starttls/dialogue.h"

namespace starttls {

namespace {

// Said for the client when the checked host is an address: it tells the
// server nothing about the machine the check runs on.
constexpr const char* kNeutralName = "localhost";

bool isAddress(const std::string& host) {
    unsigned char bytes[16];
    std::string bare = host;
    // Strips the brackets, then any zone after '%', so "[fe80::1%eth0]" is parsed as "fe80::1" and
    // counts as an address.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    bare = bare.substr(0, bare.find('%'));
    return inet_pton(AF_INET, bare.c_str(), bytes) == 1 || inet_pton(AF_INET6, bare.c_str(), bytes) == 1;
}

}  // namespace

// An empty host also gets kNeutralName.
std::string greetingName(const std::string& host) { return host.empty() || isAddress(host) ? kNeutralName : host; }

std::unique_ptr<Dialogue> dialogueFor(StartTls protocol) {
    switch (protocol) {
    case StartTls::Smtp: return makeSmtpDialogue();
    case StartTls::Lmtp: return makeLmtpDialogue();
    case StartTls::Imap: return makeImapDialogue();
    case StartTls::Pop3: return makePop3Dialogue();
    case StartTls::Ftp: return makeFtpDialogue();
    case StartTls::Ldap: return makeLdapDialogue();
    case StartTls::Xmpp: return makeXmppDialogue(false);
    case StartTls::XmppServer: return makeXmppDialogue(true);
    case StartTls::Postgres: return makePostgresDialogue();
    case StartTls::Mysql: return makeMysqlDialogue();
    case StartTls::Nntp: return makeNntpDialogue();
    case StartTls::Sieve: return makeSieveDialogue();
    case StartTls::Rdp: return makeRdpDialogue();
    case StartTls::Auto:
    case StartTls::None: break;
    }
    return nullptr;
}

Outcome runDialogue(StartTls protocol, int fd, const std::string& serverName, const netwait::WaitLimit& limit) {
    Outcome outcome;
    const std::unique_ptr<Dialogue> dialogue = dialogueFor(protocol);
    // Auto and None need no dialogue, so they count as upgraded, with an empty transcript and zero
    // time.
    if (!dialogue) {
        outcome.upgraded = true;
        return outcome;
    }
    Conversation talk(fd, limit, startTlsDisplayName(protocol), serverName);
    try {
        dialogue->upgrade(talk);
        outcome.upgraded = true;
    } catch (const DialogueError& e) {
        outcome.failure = e.what();
        outcome.systemError = e.systemError;
    }
    // Taken after the try, so a failed dialogue still reports what was said up to the failure.
    outcome.transcript = talk.transcript();
    outcome.linesNotKept = talk.linesNotKept();
    outcome.elapsedMs = talk.elapsedMs();
    return outcome;
}

}  // namespace starttls
