#pragma once

// Replies of the protocols that answer with three-digit codes (SMTP, LMTP,
// FTP, NNTP): "250-first line", ..., "250 last line".

#include <string>

#include "net/starttls/conversation.h"

namespace starttls {

struct NumericReply {
    int code = 0;           // 0 when the first line does not start with a code
    std::string firstLine;  // as sent, for messages
    std::string lastLine;
};

/// The code of a reply line ("220 ready" and "220-ready" give 220), or 0.
int replyCode(const std::string& line);

/// Reads one whole reply: a line "ddd-..." opens a multi-line reply that the
/// first line "ddd ..." (or "ddd" alone) with the same code ends. A first
/// line without a code is returned as it is, with code 0.
NumericReply readNumericReply(Conversation& talk);

/// The reply's lines as one quote for a message: its last line, which
/// carries the server's reason, or its only one.
std::string replyQuote(const NumericReply& reply);

}  // namespace starttls
