// ManageSieve: the capability greeting, then STARTTLS (RFC 5804, 2.2).
#include "net/starttls/dialogue.h"

namespace starttls {

namespace {

// Compares the line's start case-insensitively against an upper-case word, which must end there or
// be followed by a space or '(': "ok (x)" matches OK, "OKAY" does not.
bool startsWithWord(const std::string& line, const std::string& word) {
    if (line.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
    return line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '(';
}

// The response that ends the capabilities or answers a command: OK, NO or BYE.
std::string readResponse(Conversation& talk, bool capabilitiesFirst) {
    for (;;) {
        const std::string line = talk.readLine();
        // During the greeting, lines starting with a quote are capability lines and are skipped;
        // the first other line is the response.
        if (capabilitiesFirst && !line.empty() && line[0] == '"') continue;
        return line;
    }
}

class SieveDialogue : public Dialogue {
public:
    void upgrade(Conversation& talk) const override {
        // BYE and NO both refuse the session; only OK admits it, and anything else is taken as
        // another protocol.
        const std::string greeting = readResponse(talk, true);
        if (startsWithWord(greeting, "BYE") || startsWithWord(greeting, "NO"))
            talk.fail("The server refuses the session (it answered: " + quotedForDisplay(greeting) + ")");
        if (!startsWithWord(greeting, "OK")) talk.notThisProtocol(greeting);

        talk.sendLine("STARTTLS");
        // No lines are skipped here, so a quoted line is returned and fails the OK test.
        const std::string answer = readResponse(talk, false);
        if (startsWithWord(answer, "NO") || startsWithWord(answer, "BYE")) talk.refused("STARTTLS", answer);
        if (!startsWithWord(answer, "OK"))
            talk.fail("The server's answer to STARTTLS is not ManageSieve (it answered: " + quotedForDisplay(answer) + ")");
        talk.expectSilence();
    }
};

}  // namespace

std::unique_ptr<Dialogue> makeSieveDialogue() { return std::make_unique<SieveDialogue>(); }

}  // namespace starttls
