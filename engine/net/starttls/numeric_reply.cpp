/*
 * Parses replies headed by three-digit codes: replyCode checks a single line, and readNumericReply
 * applies it to the first line, then reads on to the matching last line of a multi-line reply.
 */
#include "net/starttls/numeric_reply.h"

#include <cctype>

namespace starttls {

int replyCode(const std::string& line) {
    if (line.size() < 3) return 0;
    for (int i = 0; i < 3; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[static_cast<std::size_t>(i)]))) return 0;
    // The code must be followed by a space, a hyphen or nothing: "220ready" gives 0.
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
    return std::stoi(line.substr(0, 3));
}

NumericReply readNumericReply(Conversation& talk) {
    NumericReply reply;
    reply.firstLine = talk.readLine();
    reply.lastLine = reply.firstLine;
    reply.code = replyCode(reply.firstLine);
    if (reply.code == 0) return reply;
    if (reply.firstLine.size() <= 3 || reply.firstLine[3] != '-') return reply;
    const std::string end = reply.firstLine.substr(0, 3);
    // Lines in between may carry any text (FTP); the conversation's limits
    // end a reply that never does.
    for (;;) {
        reply.lastLine = talk.readLine();
        // For "250-a", "250-b", "250 c" this ends at "250 c".
        if (reply.lastLine.compare(0, 3, end) == 0 && (reply.lastLine.size() == 3 || reply.lastLine[3] == ' '))
            return reply;
    }
}

std::string replyQuote(const NumericReply& reply) { return reply.lastLine; }

}  // namespace starttls
