// POP3: the greeting, then STLS (RFC 2595, 4).
#include "net/starttls/dialogue.h"

namespace starttls {

namespace {

// rfind from position 0 can only match at the start, so this is a case-sensitive prefix test.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

class Pop3Dialogue : public Dialogue {
public:
    void upgrade(Conversation& talk) const override {
        const std::string greeting = talk.readLine();
        // -ERR is checked first, so a refusing server is not reported as another protocol.
        if (startsWith(greeting, "-ERR"))
            talk.fail("The server refuses the session (it answered: " + quotedForDisplay(greeting) + ")");
        if (!startsWith(greeting, "+OK")) talk.notThisProtocol(greeting);

        talk.sendLine("STLS");
        const std::string answer = talk.readLine();
        // -ERR after STLS is reported as a refusal, quoting the server's line.
        if (startsWith(answer, "-ERR")) talk.refused("STLS", answer);
        if (!startsWith(answer, "+OK"))
            talk.fail("The server's answer to STLS is not POP3 (it answered: " + quotedForDisplay(answer) + ")");
        talk.expectSilence();
    }
};

}  // namespace

std::unique_ptr<Dialogue> makePop3Dialogue() { return std::make_unique<Pop3Dialogue>(); }

}  // namespace starttls
