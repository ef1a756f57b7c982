// LMTP (RFC 2033): SMTP's dialogue with LHLO for EHLO.
#include "net/starttls/smtp_family.h"

namespace starttls {

std::unique_ptr<Dialogue> makeLmtpDialogue() { return std::make_unique<SmtpFamilyDialogue>("LHLO"); }

}  // namespace starttls
