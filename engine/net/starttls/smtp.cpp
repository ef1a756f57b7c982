// SMTP and submission: greeting, EHLO, STARTTLS (RFC 3207). LMTP differs
// only in its LHLO (lmtp.cpp).
#include "net/starttls/smtp_family.h"

#include "net/starttls/numeric_reply.h"

namespace starttls {

SmtpFamilyDialogue::SmtpFamilyDialogue(std::string hello) : m_hello(std::move(hello)) {}

void SmtpFamilyDialogue::upgrade(Conversation& talk) const {
    const NumericReply greeting = readNumericReply(talk);
    if (greeting.code == 0 || greeting.code < 200) talk.notThisProtocol(greeting.firstLine);
    if (greeting.code != 220)
        talk.fail("The server refuses the session (it answered: " + quotedForDisplay(replyQuote(greeting)) + ")");

    talk.sendLine(m_hello + " " + greetingName(talk.serverName()));
    const NumericReply hello = readNumericReply(talk);
    if (hello.code == 0) talk.notThisProtocol(hello.firstLine);
    if (hello.code != 250)
        talk.fail("The server refused " + m_hello + " (it answered: " + quotedForDisplay(replyQuote(hello)) + ")");

    // Asked even when the extensions do not list it: the refusal says why in the server's words.
    talk.sendLine("STARTTLS");
    const NumericReply go = readNumericReply(talk);
    if (go.code != 220) talk.refused("STARTTLS", replyQuote(go));
    talk.expectSilence();
}

std::unique_ptr<Dialogue> makeSmtpDialogue() { return std::make_unique<SmtpFamilyDialogue>("EHLO"); }

}  // namespace starttls
