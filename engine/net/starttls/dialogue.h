#pragma once

// One interface for every protocol that starts TLS inside its own dialogue;
// each protocol lives in a file of its own (smtp.cpp, ldap.cpp, rdp.cpp, ...).

#include <memory>
#include <string>
#include <vector>

#include "net/network_wait.h"
#include "net/starttls/conversation.h"
#include "velkor/starttls_protocol.h"

namespace starttls {

/// The plaintext dialogue of one protocol, up to the server's go-ahead for TLS.
class Dialogue {
public:
    virtual ~Dialogue() = default;
    /// Talks until the server has agreed to start TLS, so that the next byte
    /// on the stream is the client's first TLS byte. Throws DialogueError.
    virtual void upgrade(Conversation& talk) const = 0;
};

/// The dialogue of a protocol; nothing for Auto and None.
std::unique_ptr<Dialogue> dialogueFor(StartTls protocol);

// One maker per protocol file.
std::unique_ptr<Dialogue> makeSmtpDialogue();
std::unique_ptr<Dialogue> makeLmtpDialogue();
std::unique_ptr<Dialogue> makeImapDialogue();
std::unique_ptr<Dialogue> makePop3Dialogue();
std::unique_ptr<Dialogue> makeFtpDialogue();
std::unique_ptr<Dialogue> makeLdapDialogue();
std::unique_ptr<Dialogue> makeXmppDialogue(bool serverToServer);
std::unique_ptr<Dialogue> makePostgresDialogue();
std::unique_ptr<Dialogue> makeMysqlDialogue();
std::unique_ptr<Dialogue> makeNntpDialogue();
std::unique_ptr<Dialogue> makeSieveDialogue();
std::unique_ptr<Dialogue> makeRdpDialogue();

/// How a dialogue ended.
struct Outcome {
    bool upgraded = false;
    std::string failure;  // why not, one line; empty when upgraded
    int systemError = 0;  // ETIMEDOUT or ECANCELED when the wait limit ended it
    std::vector<TranscriptLine> transcript;
    std::size_t linesNotKept = 0;
    long elapsedMs = 0;
};

/// Runs the dialogue of `protocol` (neither Auto nor None) on the connected
/// socket `fd`, addressing the server as `serverName`, within `limit`.
Outcome runDialogue(StartTls protocol, int fd, const std::string& serverName, const netwait::WaitLimit& limit);

/// The name a client gives of itself where a protocol asks for one (EHLO):
/// the checked host, or a fixed neutral name when that is an address.
std::string greetingName(const std::string& host);

}  // namespace starttls
