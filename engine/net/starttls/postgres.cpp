// PostgreSQL: the SSLRequest message, answered by one byte.
#include "net/starttls/dialogue.h"

namespace starttls {

namespace {

// Length 8, then the request code 80877103 (1234 << 16 | 5679), both big-endian.
const std::string kSslRequest("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);

class PostgresDialogue : public Dialogue {
public:
    void upgrade(Conversation& talk) const override {
        talk.send(kSslRequest, "SSLRequest");
        const std::string answer = talk.pending();
        switch (answer[0]) {
        case 'S':
            talk.consume(1);
            talk.record(true, "S (go ahead with TLS)");
            // Bytes behind the 'S' were sent before TLS began: never read them as TLS.
            talk.expectSilence();
            return;
        case 'N':
            talk.consume(1);
            talk.record(true, "N (no TLS)");
            talk.fail("The server does not offer TLS (it answered the SSL request with N: TLS is off)");
        case 'E': {
            talk.record(true, answer);
            // 'E', a length, then the error's fields.
            const std::string fields = answer.size() > 5 ? answer.substr(5) : std::string();
            talk.fail("The server refused the SSL request with an error (it answered: " + quotedForDisplay(fields) + ")");
        }
        default:
            break;
        }
        talk.record(true, answer);
        if (looksLikeTlsRecord(answer))
            talk.fail("The server sent TLS bytes before any go-ahead to start TLS (PostgreSQL dialogue)");
        talk.notThisProtocol(answer);
    }
};

}  // namespace

std::unique_ptr<Dialogue> makePostgresDialogue() { return std::make_unique<PostgresDialogue>(); }

}  // namespace starttls
