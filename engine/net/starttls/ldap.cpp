// LDAP: the StartTLS extended operation (RFC 4511, 4.14).
#include "net/starttls/dialogue.h"
#include "net/starttls/ldap_response.h"

namespace starttls {

namespace {

// LDAPMessage { messageID 1, ExtendedRequest { requestName 1.3.6.1.4.1.1466.20037 } }
const std::string kStartTlsRequest = std::string("\x30\x1d\x02\x01\x01\x77\x18\x80\x16", 9) + "1.3.6.1.4.1.1466.20037";

// Most a response may claim to be; a StartTLS answer is a few dozen bytes.
constexpr std::size_t kMaxResponse = 16384;

class LdapDialogue : public Dialogue {
public:
    void upgrade(Conversation& talk) const override {
        talk.send(kStartTlsRequest, "StartTLS extended request");
        // Read until the response is whole, or shows it never will be.
        LdapResponse response;
        for (;;) {
            const std::string& bytes = talk.pending();
            if (looksLikeTlsRecord(bytes))
                talk.fail("The server sent TLS bytes before any go-ahead to start TLS (LDAP dialogue)");
            response = parseLdapResponse(bytes, kMaxResponse);
            if (response.kind != LdapResponse::Kind::Incomplete) break;
            talk.readMore();
        }
        if (response.kind == LdapResponse::Kind::Invalid) {
            talk.record(true, talk.pending());
            talk.notThisProtocol(talk.pending());
        }
        talk.consume(response.length);
        talk.record(true, response.description);
        if (response.messageId == 0)
            talk.fail("The server ended the session (it answered: " + response.description + ")");
        if (response.kind != LdapResponse::Kind::Extended || response.messageId != 1)
            talk.fail("The server's answer to StartTLS is not its response (it answered: " + response.description + ")");
        if (response.resultCode != 0) talk.refused("StartTLS", response.resultText);
        talk.expectSilence();
    }
};

}  // namespace

std::unique_ptr<Dialogue> makeLdapDialogue() { return std::make_unique<LdapDialogue>(); }

}  // namespace starttls
