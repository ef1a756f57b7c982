#pragma once

// The plaintext part of a connection that upgrades to TLS: reads and writes
// on the connected socket, each bounded by the check's wait limit, the bytes
// held bounded, and a transcript of what was said, escaped for display.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/network_wait.h"
#include "velkor/display_text.h"

namespace starttls {

/// One line of the transcript: a command sent or a reply received.
struct TranscriptLine {
    bool fromServer = false;
    std::string text;  // escaped, cut to a readable length
    long atMs = 0;     // since the dialogue started
};

/// A dialogue that cannot reach the TLS handshake. `reason` is one line in
/// plain words; `systemError` is ETIMEDOUT or ECANCELED when the wait limit
/// ended it, otherwise 0.
class DialogueError : public std::runtime_error {
public:
    explicit DialogueError(const std::string& reason, int systemError = 0)
        : std::runtime_error(reason), systemError(systemError) {}
    int systemError;
};

class Conversation {
public:
    /// Most a reply line may hold; a text protocol's lines are far shorter.
    static constexpr std::size_t kMaxLine = 8192;
    /// Most the server may send before TLS starts.
    static constexpr std::size_t kMaxReceived = 256 * 1024;
    /// Most transcript lines kept; later ones are only counted.
    static constexpr std::size_t kMaxTranscript = 60;

    /// `protocol` names the dialogue in messages ("SMTP"); `serverName` is
    /// the name the server is addressed by.
    Conversation(int fd, const netwait::WaitLimit& limit, std::string protocol, std::string serverName);

    const std::string& protocol() const { return m_protocol; }
    const std::string& serverName() const { return m_serverName; }

    /// The next line without its end (CRLF or LF), recorded. Throws when the
    /// line is too long, when TLS bytes come instead, when the connection
    /// ends or the wait limit runs out.
    std::string readLine();
    /// Sends `line` and CRLF, recorded as it is; messages name the step by
    /// `step`, or else by the line's first word.
    void sendLine(const std::string& line, const std::string& step = {});

    /// Exactly `count` bytes, not recorded (binary protocols record what they mean).
    std::string readBytes(std::size_t count);
    /// What has arrived and is not consumed yet, reading once more when there is none.
    const std::string& pending();
    /// Reads once more, appending to pending(); throws at the end of the stream.
    void readMore();
    /// Drops the first `count` pending bytes.
    void consume(std::size_t count);
    /// Sends bytes as they are, recording `description` in their place.
    void send(const std::string& bytes, const std::string& description);
    /// Adds a line to the transcript; `text` is escaped here.
    void record(bool fromServer, const std::string& text);

    /// After the server's go-ahead: fails when anything more has arrived,
    /// since TLS must start on a silent stream.
    void expectSilence();

    /// "This is not an SMTP server (it answered: ...)".
    [[noreturn]] void notThisProtocol(const std::string& answer) const;
    /// "The server does not offer STARTTLS (it answered: ...)".
    [[noreturn]] void refused(const std::string& command, const std::string& answer) const;
    /// Any other failure, said in plain words.
    [[noreturn]] void fail(const std::string& reason) const;

    std::vector<TranscriptLine> transcript() const { return m_transcript; }
    std::size_t linesNotKept() const { return m_linesNotKept; }
    long elapsedMs() const;

private:
    [[noreturn]] void closedOrFailed(int error) const;
    void checkNoTlsRecord() const;

    int m_fd;
    netwait::WaitLimit m_limit;
    std::string m_protocol;
    std::string m_serverName;
    std::string m_buffer;  // received, not consumed
    std::size_t m_received = 0;
    std::string m_lastCommand;
    std::vector<TranscriptLine> m_transcript;
    std::size_t m_linesNotKept = 0;
    netwait::Clock::time_point m_started;
};

/// Whether bytes begin like a TLS record (a handshake or an alert, say).
bool looksLikeTlsRecord(const std::string& bytes);

/// An article for a protocol's name in a sentence: "an SMTP", "a PostgreSQL".
std::string withArticle(const std::string& name);

}  // namespace starttls
