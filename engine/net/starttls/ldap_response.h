#pragma once

#include <cstddef>
#include <string>

namespace starttls {

/// An LDAP message from the server, read as far as a StartTLS dialogue needs.
struct LdapResponse {
    enum class Kind { Incomplete, Invalid, Extended, Other };
    Kind kind = Kind::Incomplete;
    std::size_t length = 0;  // bytes of the whole message
    long messageId = -1;     // 0 for an unsolicited notification
    long resultCode = -1;
    std::string resultText;   // "2 (protocolError): the diagnostic message", escaped
    std::string description;  // for the transcript, escaped
};

/// Reads the first message of `bytes` (BER): Incomplete while more bytes are
/// needed, Invalid when they are not an LDAP message or claim more than `maxLength`.
LdapResponse parseLdapResponse(const std::string& bytes, std::size_t maxLength);

}  // namespace starttls
