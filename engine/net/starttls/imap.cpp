// IMAP: the greeting, then STARTTLS (RFC 9051, 6.2.1).
#include "net/starttls/dialogue.h"

namespace starttls {

namespace {

constexpr const char* kTag = "a1";

// Compares upper-cased ASCII, so "* ok" matches "* OK".
bool startsWith(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

class ImapDialogue : public Dialogue {
public:
    void upgrade(Conversation& talk) const override {
        const std::string greeting = talk.readLine();
        // PREAUTH is an IMAP greeting, but it rules out STARTTLS, so it fails as its own case and
        // is not reported as a non-IMAP answer.
        if (startsWith(greeting, "* PREAUTH"))
            talk.fail("The server greets the client as logged in already, where STARTTLS is not allowed (it answered: " +
                      quotedForDisplay(greeting) + ")");
        if (startsWith(greeting, "* BYE"))
            talk.fail("The server refuses the session (it answered: " + quotedForDisplay(greeting) + ")");
        if (!startsWith(greeting, "* OK")) talk.notThisProtocol(greeting);

        talk.sendLine(std::string(kTag) + " STARTTLS", "STARTTLS");
        const std::string tagged = std::string(kTag) + " ";
        // Untagged lines are skipped, and the first line tagged a1 decides: OK goes ahead, and any
        // other tagged status, such as NO or BAD, is a refusal. A line that is neither untagged
        // nor tagged ends the dialogue as not IMAP.
        for (;;) {
            const std::string line = talk.readLine();
            if (startsWith(line, "* ")) continue;  // untagged data before the answer
            if (startsWith(line, tagged + "OK")) break;
            if (startsWith(line, tagged)) talk.refused("STARTTLS", line);
            talk.fail("The server's answer to STARTTLS is not IMAP (it answered: " + quotedForDisplay(line) + ")");
        }
        // The server's OK must be the last byte it sends before the client starts TLS.
        talk.expectSilence();
    }
};

}  // namespace

std::unique_ptr<Dialogue> makeImapDialogue() { return std::make_unique<ImapDialogue>(); }

}  // namespace starttls
