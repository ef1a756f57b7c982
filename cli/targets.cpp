/*
 * Turns command-line arguments and the lines of target lists into TargetInput entries, one per
 * call of TargetReader::next. Arguments come first, then each list in order. A LineSource reads
 * each list in blocks and caps each line's length, so no list is held whole. Every entry goes
 * through makeTarget, which refuses control characters, maps normalisation errors to messages and
 * vets the host; listEntry also reads a list line's connect-to= and id= fields. Any refusal leaves
 * an error text and sets the target's error to MissingHost, so that one field marks an entry as
 * unusable.
 */
#include "targets.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "input_file.h"
#include "os/socket_io.h"
#include "velkor/display_text.h"
#include "velkor/size_text.h"

namespace {

// Longest a line of a target list may be; a URL is long, a host name short.
constexpr std::size_t kMaxLineBytes = 65536;
// Bytes asked of the file per read; one line may span several blocks.
constexpr std::size_t kReadBlock = 65536;
// How much of a bad target a message repeats.
constexpr std::size_t kShownBytes = 120;
// RFC 1035: a name of at most 253 characters (without the final dot), labels of at most 63.
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

// Only space, tab and CR count as blanks, so CRLF line ends lose their CR here.
std::string trimmed(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Bytes from 0x80 up pass, so UTF-8 text is not taken for control characters.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// "[v6address]" or "[v6address%zone]" as the Host field normalises them.
bool isBracketedAddress(const std::string& host) {
    // Example: "[fe80::1%eth0]" parses "fe80::1" as IPv6 and accepts the zone "eth0"; "[fe80::1%]"
    // is refused for its empty zone.
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
    const std::string inside = host.substr(1, host.size() - 2);
    const std::size_t percent = inside.find('%');
    in6_addr address{};
    if (inet_pton(AF_INET6, inside.substr(0, percent).c_str(), &address) != 1) return false;
    if (percent == std::string::npos) return true;
    const std::string zone = inside.substr(percent + 1);
    return !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

// Why `host` (after normalisation) cannot name a server, or empty. Refused
// here so that no name server is ever asked about it.
std::string hostProblem(const std::string& host) {
    if (host.empty()) return "names no host";
    // A leading bracket can only start an IPv6 literal, so such a host is judged by address rules
    // alone, never as a name.
    if (host.front() == '[') return isBracketedAddress(host) ? std::string() : "not an IPv6 address in brackets";
    std::string name = host;
    // One final dot marks a fully qualified name and does not count toward the length;
    // "example.com." is checked as "example.com".
    if (name.back() == '.') name.pop_back();
    if (name.size() > kMaxHostName)
        return "host name longer than " + std::to_string(kMaxHostName) + " characters";
    // label holds the length of the current label; a dot seen while it is zero means a leading dot
    // or two dots in a row.
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) return "not a host name: empty label";
            label = 0;
            continue;
        }
        // A hyphen may end a label but not start one; underscores are let through along with
        // letters and digits.
        if (c == '-' && label == 0) return "not a host name: a label starts with a hyphen";
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return "not a host name or address";
        if (++label > kMaxLabel) return "not a host name: a label is longer than " + std::to_string(kMaxLabel);
    }
    // Catches a name left empty, as "." becomes, and a second trailing dot, as in "a.." reduced to
    // "a.".
    if (label == 0) return "not a host name: empty label";
    return {};
}

// Longest id= a list line may give: a name, not a document.
constexpr std::size_t kMaxIdBytes = 256;

// Reads one field after a list line's target into `input`; says why not.
std::string readField(const std::string& field, TargetInput& input, bool& connectToSeen) {
    // Fields are recognised by prefix, and each may appear once: connectToSeen tracks connect-to=,
    // and a non-empty id tracks id=.
    static const std::string kConnectTo = "connect-to=";
    static const std::string kId = "id=";
    if (field.compare(0, kConnectTo.size(), kConnectTo) == 0) {
        if (connectToSeen) return "connect-to= given twice";
        connectToSeen = true;
        std::string problem;
        // parseConnectTo's problem text is worded to follow the word connect-to, so the joined
        // message reads as one sentence.
        if (std::optional<ConnectTo> chosen = parseConnectTo(field.substr(kConnectTo.size()), problem)) {
            input.connectTo = std::move(chosen);
            return {};
        }
        return "connect-to " + problem;
    }
    if (field.compare(0, kId.size(), kId) == 0) {
        if (!input.id.empty()) return "id= given twice";
        const std::string id = field.substr(kId.size());
        if (id.empty()) return "id= names no id";
        if (id.size() > kMaxIdBytes) return "id= longer than " + std::to_string(kMaxIdBytes) + " bytes";
        if (std::any_of(id.begin(), id.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); }))
            return "id= contains control characters";
        input.id = id;
        return {};
    }
    return "unexpected text after the target (only connect-to=ADDRESS[:PORT] and id=ID may follow)";
}

// A list line: the target, then optionally "connect-to=ADDRESS[:PORT]" and
// "id=ID", in either order, separated by blanks.
TargetInput listEntry(const std::string& line, std::string origin, int defaultPort) {
    // Only space and tab separate fields; next() passes a trimmed line, so it neither starts nor
    // ends with one.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const auto split = std::find_if(line.begin(), line.end(), blank);
    // A line with no blank is the target alone.
    if (split == line.end()) return makeTarget(line, std::move(origin), defaultPort);
    TargetInput input = makeTarget(std::string(line.begin(), split), std::move(origin), defaultPort);
    // Only the first token was normalised, but the entry keeps the whole line as its text, so
    // messages show its fields too.
    input.text = line;
    std::string problem;
    bool connectToSeen = false;
    // Reading stops at the first bad field, and later fields are not looked at.
    for (auto at = split; problem.empty() && at != line.end();) {
        at = std::find_if_not(at, line.end(), blank);
        const auto end = std::find_if(at, line.end(), blank);
        if (at != end) problem = readField(std::string(at, end), input, connectToSeen);
        at = end;
    }
    // An error in the target itself wins over one in its fields, and either one marks the target
    // unusable through MissingHost.
    if (input.error.empty() && !problem.empty()) {
        input.error = problem;
        input.target.error = InputError::MissingHost;
    }
    return input;
}

}  // namespace

// Example: a 300-byte text shows its first 120 bytes, escaped, followed by "... (300 bytes)".
std::string displayText(const std::string& text) {
    // A cut through a multi-byte character becomes one replacement character.
    std::string shown = escapeForDisplay(text.substr(0, kShownBytes));
    if (text.size() > kShownBytes) shown += "... (" + std::to_string(text.size()) + " bytes)";
    return shown;
}

std::optional<ConnectTo> parseConnectTo(const std::string& text, std::string& problem) {
    std::string address = text;
    std::string port;
    // In the bracketed form the address lies between the brackets; after the closing bracket there
    // must be nothing, or a colon with a non-empty port, so "[::1]:" is refused.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) {
            problem = "lacks the closing bracket of its IPv6 address";
            return std::nullopt;
        }
        address = text.substr(1, close - 1);
        const std::string after = text.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || after.size() == 1)) {
            problem = "is not ADDRESS[:PORT]";
            return std::nullopt;
        }
        if (!after.empty()) port = after.substr(1);
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        address = text.substr(0, text.find(':'));
        port = text.substr(text.find(':') + 1);
    }
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && inet_pton(AF_INET6, address.c_str(), &v6) == 1;
    // A NUL inside would make inet_pton read only the part before it, hence the explicit test; an
    // unbracketed IPv6 address may not carry a port.
    if (address.find('\0') != std::string::npos || (!isV4 && !isV6) || (isV6 && text.front() != '[' && !port.empty())) {
        problem = "is not an IP address (ADDRESS or ADDRESS:PORT, an IPv6 address with a port in brackets)";
        return std::nullopt;
    }
    // Port 0 stands for the target's own port when none is given.
    ConnectTo chosen{address, 0};
    if (!port.empty()) {
        // At most five digits keep stoi in range before the 1 to 65535 check; "0" and "65536" are
        // both refused.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(port) < 1 || std::stoi(port) > 65535) {
            problem = "has no valid port (a port is a number from 1 to 65535)";
            return std::nullopt;
        }
        chosen.port = std::stoi(port);
    }
    return chosen;
}

std::string TargetInput::name() const {
    // An empty target is still named: a message must not start with its colon.
    const std::string shown = text.empty() ? "\"\"" : displayText(text);
    return origin.empty() ? shown : origin + ": " + shown;
}

TargetInput makeTarget(std::string text, std::string origin, int defaultPort) {
    TargetInput input;
    input.text = std::move(text);
    input.origin = std::move(origin);
    const std::string& given = input.text;
    // NUL is tested before the other control characters so it gets its own message; normalisation
    // only sees text free of both.
    if (given.find('\0') != std::string::npos) {
        input.error = "contains a NUL byte";
    } else if (std::any_of(given.begin(), given.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
        input.error = "contains control characters";
    } else {
        // The default port is handed over as text, for a target that names none.
        input.target = normalizeCheckInput(given, std::to_string(defaultPort));
        switch (input.target.error) {
        case InputError::MissingHost: input.error = "names no host"; break;
        case InputError::InvalidPort: input.error = "not a valid port (a port is a number from 1 to 65535)"; break;
        case InputError::HostNameTooLong:
            input.error = "host name longer than " + std::to_string(kMaxHostName) + " characters";
            break;
        case InputError::HostLabelTooLong:
            input.error = "not a host name: a label is longer than " + std::to_string(kMaxLabel);
            break;
        // A host that normalised without error still goes through hostProblem, so bad labels or
        // characters are refused before any name lookup.
        case InputError::None: input.error = hostProblem(input.target.host); break;
        }
    }
    // Every refusal, whichever step found it, marks the target unusable in the same way.
    if (!input.error.empty()) input.target.error = InputError::MissingHost;
    return input;
}

// Lines of one list, read in blocks. A line longer than the limit is cut and marked.
class TargetReader::LineSource {
public:
    explicit LineSource(const std::string& path) : m_file(path) {}
    const std::string& error() const { return m_file.error(); }

    // The next line without its end; false at the end of the file or on a read error.
    bool next(std::string& line, bool& overlong) {
        line.clear();
        overlong = false;
        for (;;) {
            // The search starts at m_position, the first unread byte of the block; a line end, or
            // the end of the file, finishes the current line.
            const std::size_t end = m_buffer.find('\n', m_position);
            if (end != std::string::npos || m_ended) {
                // With nothing left and nothing gathered, the list is done. A last line without
                // its line end is still returned, and a file that ends with a line end yields no
                // extra empty line.
                if (end == std::string::npos && m_position >= m_buffer.size() && line.empty() && !overlong)
                    return false;
                const std::size_t stop = end == std::string::npos ? m_buffer.size() : end;
                append(line, overlong, stop);
                // This steps past the line end. At the end of the file it passes the buffer's
                // size, and later finds from there report nothing left.
                m_position = stop + 1;
                // Editors on Windows start a UTF-8 file with a byte order mark.
                if (++m_lineNumber == 1 && line.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0)
                    line.erase(0, kByteOrderMark.size());
                return true;
            }
            // No line end in the buffer: keep what there is (up to the limit) and read on.
            append(line, overlong, m_buffer.size());
            m_buffer.clear();
            m_position = 0;
            bool complete = false;
            // A read error ends the list like its end would; error() then says why.
            if (!m_file.read(m_buffer, kReadBlock, complete)) m_buffer.clear();
            // Once ended, the branch above takes whatever remains in the buffer, even without a
            // line end.
            if (complete || !m_file.error().empty()) m_ended = true;
        }
    }
    std::size_t lineNumber() const { return m_lineNumber; }

private:
    void append(std::string& line, bool& overlong, std::size_t stop) {
        // room is what the line may still take. Bytes beyond kMaxLineBytes are skipped, but the
        // line is still read to its end. Example: a 70000-byte line keeps 65536 bytes with
        // overlong set, and the next line starts after its line end.
        const std::size_t room = kMaxLineBytes - std::min(kMaxLineBytes, line.size());
        const std::size_t length = stop - m_position;
        line.append(m_buffer, m_position, std::min(room, length));
        if (length > room) overlong = true;
    }

    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

    InputFile m_file;
    std::string m_buffer;
    std::size_t m_position = 0;
    bool m_ended = false;
    // Counts every line read, blank and comment lines too, so an origin gives the line's real
    // number in the file.
    std::size_t m_lineNumber = 0;
};

TargetReader::TargetReader(std::vector<std::string> commandLine, std::vector<std::string> lists, int defaultPort,
                           std::function<void(const std::string&)> problem)
    : m_commandLine(std::move(commandLine)),
      m_lists(std::move(lists)),
      m_defaultPort(defaultPort),
      m_problem(std::move(problem)) {}

TargetReader::~TargetReader() = default;

// Command-line targets are filtered once here because next() indexes m_commandLine directly; list
// lines are filtered through m_shard as they are read.
void TargetReader::setShard(const Shard& shard) {
    m_shard = shard;
    std::vector<std::string> mine;
    for (std::string& target : m_commandLine)
        if (inShard(shard, target)) mine.push_back(std::move(target));
    m_commandLine = std::move(mine);
}

bool TargetReader::openNextList() {
    while (m_nextList < m_lists.size()) {
        // m_nextList advances before the open, so an unreadable list is skipped for good, and
        // m_nextList - 1 names the list that m_source reads.
        const std::string& path = m_lists[m_nextList++];
        m_source = std::make_unique<LineSource>(path);
        m_targetsInSource = 0;
        if (m_source->error().empty()) return true;
        ++m_problems;
        // The list named "-" is standard input, shown as stdin in messages.
        m_problem((path == "-" ? "stdin" : displayText(path)) + ": " + m_source->error());
        m_source.reset();
    }
    return false;
}

std::optional<TargetInput> TargetReader::next() {
    // A target is used up only once its entry is made: memory running out
    // while making it leaves it to be asked for again.
    if (m_nextArgument < m_commandLine.size()) {
        // Trimmed as a list line would be; setShard hashed the untrimmed text, which inShard trims
        // in the same way.
        TargetInput input = makeTarget(trimmed(m_commandLine[m_nextArgument]), {}, m_defaultPort);
        ++m_nextArgument;
        return input;
    }
    if (m_pending) {
        // A line whose entry could not be made on the last call is made again before any further
        // line is read.
        TargetInput input = listEntry(m_pendingText, m_pendingOrigin, m_defaultPort);
        m_pending = false;
        return input;
    }
    for (;;) {
        if (!m_source && !openNextList()) return std::nullopt;
        const std::string& path = m_lists[m_nextList - 1];
        const std::string listName = path == "-" ? "stdin" : displayText(path);
        std::string line;
        bool overlong = false;
        while (m_source->next(line, overlong)) {
            // The origin reads "LIST:LINE", as in "stdin:12".
            std::string origin = listName + ":" + std::to_string(m_source->lineNumber());
            // Another machine checks the targets of other shards; the list still holds them.
            const auto otherShard = [&](const std::string& text) {
                if (!m_shard) return false;
                const auto end = std::find_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
                // Only the first token, the target, is hashed, so its connect-to= and id= fields
                // never move it to another shard.
                return !inShard(*m_shard, std::string_view(text.data(), static_cast<std::size_t>(end - text.begin())));
            };
            if (overlong) {
                // Lines are counted before the shard test, so a list is reported as empty only
                // when no shard would find a target in it.
                ++m_targetsInSource;
                if (otherShard(trimmed(line))) continue;
                TargetInput input;
                input.text = line;
                input.origin = origin;
                input.error = "line longer than " + sizeText(kMaxLineBytes);
                input.target.error = InputError::MissingHost;
                return input;
            }
            std::string text = trimmed(line);
            // Blank lines and lines starting with # are neither targets nor counted.
            if (text.empty() || text.front() == '#') continue;
            ++m_targetsInSource;
            if (otherShard(text)) continue;
            // The line is stored as pending before listEntry runs; if making the entry throws, the
            // next call makes it again from m_pendingText.
            m_pendingText = std::move(text);
            m_pendingOrigin = std::move(origin);
            m_pending = true;
            TargetInput input = listEntry(m_pendingText, m_pendingOrigin, m_defaultPort);
            m_pending = false;
            return input;
        }
        // A read error is reported in place of emptiness, and either one counts as a problem for
        // hadProblems.
        if (!m_source->error().empty()) {
            ++m_problems;
            m_problem(listName + ": " + m_source->error());
        } else if (m_targetsInSource == 0) {
            ++m_problems;
            m_problem(listName + ": holds no target");
        }
        // Dropping the source makes the loop open the next list, or return nothing when none
        // remain.
        m_source.reset();
    }
}
