#pragma once

#include <string>

#include "net/starttls/dialogue.h"

namespace starttls {

/// SMTP's dialogue with the hello command of the protocol: EHLO for SMTP, LHLO for LMTP.
class SmtpFamilyDialogue : public Dialogue {
public:
    explicit SmtpFamilyDialogue(std::string hello);
    void upgrade(Conversation& talk) const override;

private:
    std::string m_hello;
};

}  // namespace starttls
