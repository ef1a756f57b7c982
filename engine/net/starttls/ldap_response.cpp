/*
 * Decodes the first BER-encoded LDAP message in the received bytes, only as deep as a StartTLS
 * answer needs. readElement reads one tag-and-length header inside its enclosing element, and
 * parseLdapResponse uses it to step from the outer SEQUENCE to the message ID, the operation and,
 * for an extended response, its result fields. The result separates a message still arriving from
 * malformed bytes and from a complete message, whose total length the caller then consumes.
 */
#include "net/starttls/ldap_response.h"

#include <algorithm>

#include "net/starttls/conversation.h"

namespace starttls {

namespace {

// One BER element's tag and where its contents are.
struct Element {
    unsigned char tag = 0;
    std::size_t contentStart = 0;
    std::size_t contentLength = 0;
    std::size_t end() const { return contentStart + contentLength; }
};

enum class Read { Ok, Incomplete, Invalid };

// Reads the element at `pos`: a one-byte tag and a definite length of at
// most four bytes, within `limit`, where the enclosing element ends (for the
// outer message, the most it may claim). Its contents may lie beyond the
// bytes received so far.
Read readElement(const std::string& bytes, std::size_t pos, std::size_t limit, Element& out) {
    // Running past the enclosing element is Invalid, since no further bytes can fix it; running
    // past the received bytes is only Incomplete.
    if (pos + 2 > limit) return Read::Invalid;
    if (pos + 2 > bytes.size()) return Read::Incomplete;
    out.tag = static_cast<unsigned char>(bytes[pos]);
    const auto first = static_cast<unsigned char>(bytes[pos + 1]);
    std::size_t length = first;
    std::size_t headerLength = 2;
    // Long form: the low seven bits count big-endian length bytes, so 82 01 00 gives a length of
    // 256 and a four-byte header.
    if (first & 0x80) {
        const std::size_t count = first & 0x7f;
        if (count == 0 || count > 4) return Read::Invalid;  // indefinite, or absurd
        if (pos + 2 + count > limit) return Read::Invalid;
        if (pos + 2 + count > bytes.size()) return Read::Incomplete;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = length << 8 | static_cast<unsigned char>(bytes[pos + 2 + i]);
        headerLength += count;
    }
    out.contentStart = pos + headerLength;
    out.contentLength = length;
    // Subtracting instead of adding keeps a huge claimed length from overflowing; the checks above
    // keep contentStart at or below limit.
    if (length > limit - out.contentStart) return Read::Invalid;
    return Read::Ok;
}

// Sign-extends the first content byte, so ff gives -1 and 01 00 gives 256; empty contents or more
// than four bytes also give -1.
long integerValue(const std::string& bytes, const Element& element) {
    if (element.contentLength == 0 || element.contentLength > 4) return -1;
    long value = static_cast<signed char>(bytes[element.contentStart]);
    for (std::size_t i = 1; i < element.contentLength; ++i)
        value = value * 256 + static_cast<unsigned char>(bytes[element.contentStart + i]);
    return value;
}

const char* resultName(long code) {
    switch (code) {
    case 0: return "success";
    case 1: return "operationsError";
    case 2: return "protocolError";
    case 3: return "timeLimitExceeded";
    case 7: return "authMethodNotSupported";
    case 8: return "strongerAuthRequired";
    case 11: return "adminLimitExceeded";
    case 12: return "unavailableCriticalExtension";
    case 13: return "confidentialityRequired";
    case 51: return "busy";
    case 52: return "unavailable";
    case 53: return "unwillingToPerform";
    case 80: return "other";
    default: return "";
    }
}

}  // namespace

LdapResponse parseLdapResponse(const std::string& bytes, std::size_t maxLength) {
    LdapResponse response;
    Element message;
    const std::size_t limit = bytes.size();
    const Read read = readElement(bytes, 0, maxLength, message);
    if (read == Read::Incomplete) return response;
    if (read == Read::Invalid || message.tag != 0x30) {
        response.kind = LdapResponse::Kind::Invalid;
        return response;
    }
    // The header is whole but the contents are still arriving: kind keeps its default, Incomplete.
    if (message.end() > limit) return response;  // Incomplete
    response.length = message.end();
    // Every early return from here reports Invalid, with length set so the caller can still
    // consume the message.
    response.kind = LdapResponse::Kind::Invalid;

    Element id;
    if (readElement(bytes, message.contentStart, message.end(), id) != Read::Ok || id.tag != 0x02) return response;
    response.messageId = integerValue(bytes, id);
    Element operation;
    if (readElement(bytes, id.end(), message.end(), operation) != Read::Ok) return response;
    // ExtendedResponse is [APPLICATION 24]; others are answered as "not its response".
    response.kind = operation.tag == 0x78 ? LdapResponse::Kind::Extended : LdapResponse::Kind::Other;
    response.description = "message " + std::to_string(response.messageId) + ", operation tag " +
                           std::to_string(operation.tag);
    if (operation.tag != 0x78) return response;

    // Only the first three result fields are read; later ones are ignored. For 30 0c 02 01 01 78
    // 07 0a 01 00 04 00 04 00 this gives message 1 and resultText 0 (success).
    Element code, matched, diagnostic;
    if (readElement(bytes, operation.contentStart, operation.end(), code) != Read::Ok || code.tag != 0x0a ||
        readElement(bytes, code.end(), operation.end(), matched) != Read::Ok || matched.tag != 0x04 ||
        readElement(bytes, matched.end(), operation.end(), diagnostic) != Read::Ok || diagnostic.tag != 0x04) {
        response.kind = LdapResponse::Kind::Invalid;
        return response;
    }
    response.resultCode = integerValue(bytes, code);
    const std::string name = resultName(response.resultCode);
    response.resultText = std::to_string(response.resultCode) + (name.empty() ? "" : " (" + name + ")");
    const std::string text = bytes.substr(diagnostic.contentStart, diagnostic.contentLength);
    if (!text.empty()) response.resultText += ": " + quotedForDisplay(text);
    response.description = "extended response, message " + std::to_string(response.messageId) + ", result " +
                           response.resultText;
    return response;
}

}  // namespace starttls
