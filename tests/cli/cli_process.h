#pragma once

// velkor-cli run as a user runs it: the built program as a child process,
// with its standard input fed and its output and exit status collected.
//
//     const clitest::CliRun run = clitest::runCli({"--json", "127.0.0.1:" + std::to_string(port)});
//     EXPECT_EQ(run.exitCode, 0) << run.err;

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace clitest {

using namespace std::chrono_literals;

struct CliOptions {
    std::string input;  // written to its standard input, which is then closed
    /// Variables to set (a value) or remove (nullopt) in the child's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    /// Standard output (and error) on a pseudo-terminal instead of a pipe.
    bool outputTerminal = false;
    bool errorTerminal = false;
    /// Standard input from this file (such as /dev/zero) instead of `input`.
    std::string inputFile;
    /// Standard output to this file (such as /dev/full) instead of a pipe.
    std::string outputFile;
    /// Stops reading standard output, and closes it, once this much has come.
    std::optional<std::size_t> closeOutputAfter;
    std::chrono::milliseconds limit = 120s;  // the child is killed after this
    /// The command that runs instead of the built velkor-cli, with its own
    /// leading arguments (Wine and the Windows build, say); looked up in PATH.
    std::vector<std::string> program;
    /// Resource limits of the child, as prlimit(1) takes them ("--nofile=64:64").
    std::vector<std::string> resourceLimits;
    /// Measures the most memory the program held at once (with GNU time).
    bool measureMemory = false;
    /// When set, it runs where /etc/hosts is this file (in a private mount
    /// namespace, through an unprivileged user namespace where needed), so
    /// that the test's names resolve to the test's addresses.
    std::string hostsFile;
};

struct CliRun {
    int exitCode = -1;  // 128 + signal number when a signal ended it
    bool signaled = false;
    bool timedOut = false;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
    long maxResidentKb = 0;  // with measureMemory: the most memory it held at once (peak resident set)
};

/// The built velkor-cli.
std::string cliPath();

/// Runs velkor-cli with `args` and waits for it to end.
CliRun runCli(const std::vector<std::string>& args, const CliOptions& options = {});

/// The command that runs `argv` where /etc/hosts is `hostsFile`.
std::vector<std::string> withHostsFile(const std::string& hostsFile, const std::vector<std::string>& argv);

/// The lines of `text`, without their line ends.
std::vector<std::string> lines(const std::string& text);

/// `--json` output parsed, with what differs from run to run (timings, the
/// OCSP response time, whole days left, the dates and times of revocation
/// answers, connection attempts) removed, so that two runs can be compared.
nlohmann::json withoutTimes(nlohmann::json value);

}  // namespace clitest
