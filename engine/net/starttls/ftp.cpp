// FTP: the greeting, then AUTH TLS (RFC 4217, 4).
#include "net/starttls/dialogue.h"
#include "net/starttls/numeric_reply.h"

namespace starttls {

namespace {

class FtpDialogue : public Dialogue {
public:
    void upgrade(Conversation& talk) const override {
        NumericReply greeting = readNumericReply(talk);
        // 120: ready in a while; the greeting proper follows.
        if (greeting.code == 120) greeting = readNumericReply(talk);
        // A code of 0 or below 200 is taken as not FTP; this includes a second 120 in a row.
        if (greeting.code == 0 || greeting.code < 200) talk.notThisProtocol(greeting.firstLine);
        // Any other code, such as 421, means an FTP server that turns the client away.
        if (greeting.code != 220)
            talk.fail("The server refuses the session (it answered: " + quotedForDisplay(replyQuote(greeting)) + ")");

        talk.sendLine("AUTH TLS", "AUTH TLS");
        const NumericReply answer = readNumericReply(talk);
        if (answer.code != 234) talk.refused("AUTH TLS", replyQuote(answer));
        // After 234 the next byte must be the client's, so anything the server has already sent
        // fails the dialogue.
        talk.expectSilence();
    }
};

}  // namespace

std::unique_ptr<Dialogue> makeFtpDialogue() { return std::make_unique<FtpDialogue>(); }

}  // namespace starttls
