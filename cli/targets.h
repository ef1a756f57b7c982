#pragma once

// The targets of a run: from the command line, then from each list, read one
// at a time so that a list of any length is never held whole.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shard.h"
#include "velkor/host_input.h"

/// Where a connection goes instead of the target's own addresses.
struct ConnectTo {
    std::string address;  // in digits, IPv6 without brackets
    int port = 0;         // 0: the target's port
};

/// Reads "ADDRESS[:PORT]": an IPv4 address, or an IPv6 address (in brackets
/// when a port follows), and a port from 1 to 65535. Nothing, with
/// `problem` set, for anything else.
std::optional<ConnectTo> parseConnectTo(const std::string& text, std::string& problem);

/// One target as given, and what it names.
struct TargetInput {
    std::string text;    // as given
    std::string origin;  // "FILE:LINE" for a list entry, empty for the command line
    CheckTarget target;  // host and port when `error` is empty
    std::string error;   // why it cannot be checked, one line
    std::optional<ConnectTo> connectTo;  // a list entry's own connect-to=
    std::string id;      // a list entry's own id=, echoed in its result; empty for none

    /// How messages name it: the origin and the text, shortened and escaped.
    std::string name() const;
};

/// Normalises `text` as the window's Host field does, with `defaultPort` for
/// a target that names none, and refuses what no server can be named by.
TargetInput makeTarget(std::string text, std::string origin, int defaultPort);

/// The text fit for a one-line message: escaped with escapeForDisplay, cut
/// to a readable length.
std::string displayText(const std::string& text);

/// Yields the command line's targets, then those of each list in order.
class TargetReader {
public:
    /// `problem` receives one line for each list that cannot be read.
    TargetReader(std::vector<std::string> commandLine, std::vector<std::string> lists, int defaultPort,
                 std::function<void(const std::string&)> problem);
    ~TargetReader();
    TargetReader(const TargetReader&) = delete;
    TargetReader& operator=(const TargetReader&) = delete;

    /// The next target, or nothing once every source is used up.
    std::optional<TargetInput> next();
    /// Yields only the targets of `shard` from then on, the command line's
    /// included; call it before the first next().
    void setShard(const Shard& shard);
    /// How many targets there are, when that is known before reading: the
    /// command line's alone, without lists.
    std::optional<std::size_t> knownCount() const {
        if (!m_lists.empty()) return std::nullopt;
        return m_commandLine.size();
    }
    /// Whether a list could not be read, or held no target.
    bool hadProblems() const { return m_problems > 0; }

private:
    class LineSource;

    bool openNextList();

    std::vector<std::string> m_commandLine;
    std::vector<std::string> m_lists;
    int m_defaultPort;
    std::optional<Shard> m_shard;
    std::function<void(const std::string&)> m_problem;
    // A list's line read but not yet made into a target.
    bool m_pending = false;
    std::string m_pendingText;
    std::string m_pendingOrigin;
    std::size_t m_nextArgument = 0;
    std::size_t m_nextList = 0;
    std::unique_ptr<LineSource> m_source;
    std::size_t m_targetsInSource = 0;
    int m_problems = 0;
};
