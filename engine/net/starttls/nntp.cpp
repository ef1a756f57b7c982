// NNTP: the greeting, then STARTTLS (RFC 4642, 2.2).
#include "net/starttls/dialogue.h"
#include "net/starttls/numeric_reply.h"

namespace starttls {

namespace {

class NntpDialogue : public Dialogue {
public:
    void upgrade(Conversation& talk) const override {
        const NumericReply greeting = readNumericReply(talk);
        // A first line with no three-digit code means the peer is not NNTP.
        if (greeting.code == 0) talk.notThisProtocol(greeting.firstLine);
        // 200 and 201 both admit the session; any other code is a refusal.
        if (greeting.code != 200 && greeting.code != 201)
            talk.fail("The server refuses the session (it answered: " + quotedForDisplay(replyQuote(greeting)) + ")");

        talk.sendLine("STARTTLS");
        const NumericReply answer = readNumericReply(talk);
        // Anything but 382, including a line without a code, is treated as refusing STARTTLS.
        if (answer.code != 382) talk.refused("STARTTLS", replyQuote(answer));
        talk.expectSilence();
    }
};

}  // namespace

std::unique_ptr<Dialogue> makeNntpDialogue() { return std::make_unique<NntpDialogue>(); }

}  // namespace starttls
