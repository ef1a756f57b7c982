#pragma once

#include <cstddef>
#include <string>

/// Every text a peer supplied (certificate fields, URLs, a server's replies,
/// reasons quoting them) and every target echoed back passes through this
/// before it reaches a screen, a terminal, a log line or a JSON string, so
/// that no peer can move the cursor, recolour, erase or reorder what is shown.
///
/// The result is valid UTF-8: byte sequences that are not valid UTF-8 become
/// U+FFFD first (as toValidUtf8 does). Then each of these characters is
/// written as its UTF-8 bytes, each byte as a backslash and two upper-case
/// hexadecimal digits, the way certificate names already show their control
/// bytes (ESC is "\1B", U+0085 is "\C2\85", U+202E is "\E2\80\AE"):
///   - C0 controls U+0000 to U+001F (a line break too, unless keepLineBreaks)
///     and DEL U+007F;
///   - C1 controls U+0080 to U+009F;
///   - the bidirectional overrides and embeddings U+202A to U+202E and the
///     isolates U+2066 to U+2069.
/// Everything else, backslashes included, stays as it is. Escaping escaped
/// text changes nothing.
std::string escapeForDisplay(const std::string& text, bool keepLineBreaks = false);

/// A peer's text quoted in a message (a server's reply, a proxy's status
/// line): at most its first `limit` bytes, escaped as escapeForDisplay does,
/// and "\u2026" (an ellipsis) after it when it was cut.
std::string quotedForDisplay(const std::string& text, std::size_t limit = 120);
