/*
 * Holds the plaintext dialogue on a connected socket. Each read or write first waits within the
 * wait limit and then makes one non-blocking call. Received bytes collect in m_buffer, which
 * readLine, readBytes, pending and consume take from, and m_received caps their total at
 * kMaxReceived. Each send sets m_lastCommand, which later failure messages name. Both directions
 * go into a transcript capped at kMaxTranscript lines, and every failure is thrown as
 * DialogueError, carrying ETIMEDOUT or ECANCELED when the wait ended it.
 */
#include "net/starttls/conversation.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "os/error_text.h"
#include "os/socket_io.h"
#include "velkor/display_text.h"
#include "velkor/size_text.h"

namespace starttls {

namespace {

constexpr std::size_t kReadBlock = 4096;
// A transcript line is longer than a message's quote: it is read in a list.
constexpr std::size_t kTranscriptLineBytes = 200;

// Sends and receives never block: each follows a bounded wait for the socket.
constexpr bool kNoWait = true;

}  // namespace

// For an acronym, meaning one whose second letter is upper case, the article follows how its first
// letter is said; otherwise a vowel letter decides. For example, "SMTP" starts with S, which is in
// kVowelSounds, so it gives "an SMTP"; "PostgreSQL" is not an acronym and P is not a vowel, so it
// gives "a PostgreSQL"; an empty name gives "a server".
std::string withArticle(const std::string& name) {
    // Said letter by letter: "an SMTP", "an LDAP", "an RDP", "an FTP", "an NNTP", "an IMAP"; spoken as a word: "a POP3".
    static const std::string kVowelSounds = "AEFHILMNORSX";
    if (name.empty()) return "a server";
    const bool acronym = name.size() > 1 && std::isupper(static_cast<unsigned char>(name[1]));
    const bool an = acronym ? kVowelSounds.find(name[0]) != std::string::npos && name.rfind("POP", 0) != 0
                            : std::string("AEIOU").find(name[0]) != std::string::npos;
    return (an ? "an " : "a ") + name;
}

Conversation::Conversation(int fd, const netwait::WaitLimit& limit, std::string protocol, std::string serverName)
    : m_fd(fd),
      m_limit(limit),
      m_protocol(std::move(protocol)),
      m_serverName(std::move(serverName)),
      m_started(netwait::Clock::now()) {}

long Conversation::elapsedMs() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(netwait::Clock::now() - m_started).count());
}

// Past kMaxTranscript entries only the counter grows, so the transcript holds at most 60 lines,
// each escaped and cut to kTranscriptLineBytes.
void Conversation::record(bool fromServer, const std::string& text) {
    if (m_transcript.size() >= kMaxTranscript) {
        ++m_linesNotKept;
        return;
    }
    m_transcript.push_back(TranscriptLine{fromServer, quotedForDisplay(text, kTranscriptLineBytes), elapsedMs()});
}

void Conversation::closedOrFailed(int error) const {
    // With no command sent yet the failure is placed before the greeting; otherwise it is placed
    // after the last step, such as "after STARTTLS".
    const std::string where = m_lastCommand.empty() ? "before its greeting" : "after " + m_lastCommand;
    if (error == ETIMEDOUT || error == ECANCELED)
        throw DialogueError("in the " + m_protocol + " dialogue, " +
                                (m_lastCommand.empty() ? std::string("waiting for the greeting") : where),
                            error);
    // An error of 0 stands for an orderly close by the peer, which send also reports for EPIPE.
    if (error == 0) fail("The server closed the connection " + where + " (" + m_protocol + " dialogue)");
    fail("The connection failed " + where + " (" + m_protocol + " dialogue): " + os::systemErrorText(error));
}

// Either appends at least one byte or throws. The cap is checked first and room shrinks near it,
// so m_received never exceeds kMaxReceived: with 262044 bytes received, only 100 more are asked
// for. Retryable errors go back to waiting.
void Conversation::readMore() {
    if (m_received >= kMaxReceived)
        fail("The server sent more than " + sizeText(kMaxReceived) + " in the " + m_protocol +
             " dialogue without reaching TLS");
    char block[kReadBlock];
    for (;;) {
        const int waited = netwait::waitForSocket(m_fd, false, m_limit);
        if (waited != 0) closedOrFailed(waited);
        const std::size_t room = std::min(sizeof block, kMaxReceived - m_received);
        const long n = os::receiveSome(m_fd, block, room, kNoWait);
        if (n > 0) {
            m_buffer.append(block, static_cast<std::size_t>(n));
            m_received += static_cast<std::size_t>(n);
            return;
        }
        if (n == 0) closedOrFailed(0);
        const int error = os::lastSocketError();
        if (!os::isRetryable(error)) closedOrFailed(error);
    }
}

const std::string& Conversation::pending() {
    if (m_buffer.empty()) readMore();
    return m_buffer;
}

// Clamped, so a count past the buffer's end just empties it.
void Conversation::consume(std::size_t count) { m_buffer.erase(0, std::min(count, m_buffer.size())); }

bool looksLikeTlsRecord(const std::string& bytes) {
    if (bytes.empty()) return false;
    const auto type = static_cast<unsigned char>(bytes[0]);
    if (type < 0x14 || type > 0x18) return false;
    // A single byte in the type range counts as a match, since the second byte has not arrived yet
    // to be checked.
    return bytes.size() < 2 || static_cast<unsigned char>(bytes[1]) == 0x03;
}

void Conversation::checkNoTlsRecord() const {
    if (looksLikeTlsRecord(m_buffer))
        fail("The server sent TLS bytes " +
             (m_lastCommand.empty() ? std::string("instead of a greeting") : "after " + m_lastCommand) +
             ", before any go-ahead to start TLS (" + m_protocol + " dialogue)");
}

// searched keeps each scan from starting again at the front after a read. The TLS check runs only
// on the first pass of each call, when the buffer starts a fresh line. A newline found beyond
// kMaxLine still fails, and the first kMaxLine bytes are recorded before the throw.
std::string Conversation::readLine() {
    std::size_t searched = 0;
    for (;;) {
        if (m_buffer.empty()) readMore();
        if (searched == 0) checkNoTlsRecord();
        const std::size_t end = m_buffer.find('\n', searched);
        if (end != std::string::npos) {
            if (end > kMaxLine) break;
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            // Removes the CR of a CRLF ending, so lines ending in CRLF and in LF read the same.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            record(true, line);
            return line;
        }
        if (m_buffer.size() > kMaxLine) break;
        searched = m_buffer.size();
        readMore();
    }
    record(true, m_buffer.substr(0, kMaxLine));
    fail("The server sent a line longer than " + sizeText(kMaxLine) + " in the " + m_protocol + " dialogue");
}

// Not bounded by kMaxLine; only readMore's kMaxReceived cap stops a large count.
std::string Conversation::readBytes(std::size_t count) {
    while (m_buffer.size() < count) readMore();
    std::string bytes = m_buffer.substr(0, count);
    m_buffer.erase(0, count);
    return bytes;
}

void Conversation::send(const std::string& bytes, const std::string& description) {
    // Recorded before sending, so the transcript shows the command even when the send fails.
    record(false, description);
    m_lastCommand = description;
    std::size_t sent = 0;
    // Partial writes loop until every byte is out, and each pass waits within the limit again.
    while (sent < bytes.size()) {
        const int waited = netwait::waitForSocket(m_fd, true, m_limit);
        if (waited != 0) closedOrFailed(waited);
        const long n = os::sendSome(m_fd, bytes.data() + sent, bytes.size() - sent, kNoWait);
        const int error = n < 0 ? os::lastSocketError() : 0;
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && !os::isRetryable(error)) {
            // The server went away; what it said last, if anything, is the better reason.
            closedOrFailed(error == EPIPE ? 0 : error);
        }
    }
}

void Conversation::sendLine(const std::string& line, const std::string& step) {
    // send sets m_lastCommand to the whole line; it is then narrowed to step, or to the first
    // word, so "EHLO client" becomes "EHLO".
    send(line + "\r\n", line);
    // Messages name the step by its command alone: "after EHLO", "after STARTTLS".
    m_lastCommand = step.empty() ? line.substr(0, line.find(' ')) : step;
}

void Conversation::expectSilence() {
    std::string early = m_buffer;
    // Whatever else is already waiting on the socket counts as well.
    short seen = 0;
    // Polls with a zero timeout, so only bytes already arrived count, and collecting stops once
    // kMaxLine bytes are held.
    while (early.size() < kMaxLine && os::pollSocket(m_fd, POLLIN, 0, &seen) > 0 && (seen & POLLIN)) {
        char block[kReadBlock];
        const long n = os::receiveSome(m_fd, block, sizeof block, kNoWait);
        if (n <= 0) break;
        early.append(block, static_cast<std::size_t>(n));
    }
    if (early.empty()) return;
    record(true, early);
    // Bytes sent ahead of the client's handshake fail the dialogue rather than being passed on to
    // TLS.
    fail("The server sent " + std::to_string(early.size()) + " bytes after its go-ahead to start TLS (" +
         m_protocol + " dialogue): they could have been injected, and are not read as TLS");
}

void Conversation::notThisProtocol(const std::string& answer) const {
    fail("This is not " + withArticle(m_protocol) + " server (it answered: " + quotedForDisplay(answer) + ")");
}

void Conversation::refused(const std::string& command, const std::string& answer) const {
    fail("The server does not offer " + command + " (it answered: " + quotedForDisplay(answer) + ")");
}

void Conversation::fail(const std::string& reason) const { throw DialogueError(reason); }

}  // namespace starttls
