// Target lists as users hand them over: written by a Windows editor, a
// device given as standard input, and the monitoring labels of what they name.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_process.h"
#include "cli_sites.h"
#include "test_peers.h"

namespace {

using namespace std::chrono_literals;
using clitest::runCli;

const std::string kBom = "\xEF\xBB\xBF";
const std::string kInvalidPort = "not a valid port (a port is a number from 1 to 65535)";

// Port 0 is refused before any connection: these lists need no network.
struct BomCase {
    const char* name;
    std::string list;
    bool fromStandardInput;
    std::vector<std::string> expected;  // lines of standard output, each after "LIST:"
};

class ByteOrderMark : public ::testing::TestWithParam<BomCase> {};

TEST_P(ByteOrderMark, IsSkippedAtTheStartOfAListOnly) {
    const BomCase& c = GetParam();
    testpki::TempDir dir;
    clitest::CliOptions options;
    std::string list = "-";
    std::string listName = "stdin";
    if (c.fromStandardInput) {
        options.input = c.list;
    } else {
        list = listName = dir.file("hosts.txt");
        testpki::writeFile(list, c.list);
    }
    const clitest::CliRun run = runCli({"-i", list}, options);
    EXPECT_EQ(run.exitCode, 1);
    std::string expected;
    for (const std::string& line : c.expected) expected += listName + ":" + line + "\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ByteOrderMark,
    ::testing::Values(
        BomCase{"File", kBom + "a.example:0\r\nb.example:0\n", false,
                {"1: a.example:0: " + kInvalidPort, "2: b.example:0: " + kInvalidPort}},
        BomCase{"StandardInput", kBom + "a.example:0\n", true, {"1: a.example:0: " + kInvalidPort}},
        // The mark alone on the first line leaves an empty line, skipped as blank lines are.
        BomCase{"AloneOnItsLine", kBom + "\n# hosts\na.example:0\n", false, {"3: a.example:0: " + kInvalidPort}},
        // Anywhere else it is part of the target, and shown as such.
        BomCase{"NotAtTheStart", "a.example:0\n" + kBom + "b.example:0\n", false,
                {"1: a.example:0: " + kInvalidPort, "2: " + kBom + "b.example:0: " + kInvalidPort}},
        BomCase{"OnlyOnce", kBom + kBom + "a.example:0\n", true,
                {"1: " + kBom + "a.example:0: " + kInvalidPort}}),
    [](const ::testing::TestParamInfo<BomCase>& info) { return std::string(info.param.name); });

// A device is no list, whether it is named or handed over as standard input:
// /dev/zero would otherwise be read for ever.
struct DeviceCase {
    const char* name;
    std::vector<std::string> args;
    std::string standardInput;  // a file to read standard input from
    std::string message;
};

class DeviceLists : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceLists, AreRefusedAtOnce) {
    const DeviceCase& c = GetParam();
    clitest::CliOptions options;
    options.inputFile = c.standardInput;
    options.limit = 30s;  // far beyond a refusal; the run is killed if it reads on
    const clitest::CliRun run = runCli(c.args, options);
    EXPECT_FALSE(run.timedOut) << "still reading after " << run.elapsed.count() << " ms";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "velkor-cli: " + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lists, DeviceLists,
    ::testing::Values(
        DeviceCase{"NamedZero", {"-i", "/dev/zero"}, "", "/dev/zero: is not a regular file or a pipe"},
        DeviceCase{"ZeroAsStandardInput", {"-i", "-"}, "/dev/zero", "stdin: is not a regular file or a pipe"},
        DeviceCase{"NullAsStandardInput", {"-i", "-"}, "/dev/null", "stdin: is not a regular file or a pipe"},
        DeviceCase{"RandomAsStandardInput", {"-i", "-"}, "/dev/urandom", "stdin: is not a regular file or a pipe"}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// Performance data labels: one per target, as written, non-ASCII letters
// included; a host:port named twice is numbered the second time.
struct LabelCase {
    const char* name;
    std::vector<std::string> targets;           // "PORT" stands for a port nobody listens on
    std::vector<std::string> expectedLabels;  // in order
};

class PerfDataLabels : public ::testing::TestWithParam<LabelCase> {};

std::string withPort(std::string text, int port) {
    const std::size_t at = text.find("PORT");
    if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
    return text;
}

TEST_P(PerfDataLabels, NameEachTargetOnce) {
    const LabelCase& c = GetParam();
    const int port = testpeers::freePort();
    std::vector<std::string> args{"--require-trusted", "--timeout", "5"};
    for (const std::string& target : c.targets) args.push_back(withPort(target, port));
    const clitest::CliRun run = runCli(args);
    const std::string summary = run.out.substr(0, run.out.find('\n'));
    const std::size_t bar = summary.find(" | ");
    ASSERT_NE(bar, std::string::npos) << run.out;
    std::string expected;
    for (const std::string& label : c.expectedLabels)
        expected += (expected.empty() ? "" : " ") + ("'days " + withPort(label, port) + "'=U");
    EXPECT_EQ(summary.substr(bar + 3), expected) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Monitoring, PerfDataLabels,
    ::testing::Values(
        LabelCase{"NonAsciiLetters",
                  {"b\xC3\xBC" "cher.example:0", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.example:0"},
                  {"b\xC3\xBC" "cher.example:0", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.example:0"}},
        LabelCase{"SameHostAndPortTwice",
                  {"127.0.0.1:PORT", "127.0.0.1:PORT"},
                  {"127.0.0.1:PORT", "127.0.0.1:PORT (2)"}},
        // Written differently, the same server.
        LabelCase{"SameServerWrittenTwoWays",
                  {"127.0.0.1:PORT", "  127.0.0.1:PORT  ", "x.example:0", "127.0.0.1:PORT"},
                  {"127.0.0.1:PORT", "127.0.0.1:PORT (2)", "x.example:0", "127.0.0.1:PORT (3)"}},
        // A label that is taken already by a numbered one is numbered on.
        LabelCase{"NumberedLabelTaken",
                  {"127.0.0.1:PORT", "127.0.0.1:PORT", "127.0.0.1:PORT (2)"},
                  {"127.0.0.1:PORT", "127.0.0.1:PORT (2)", "127.0.0.1:PORT (2) (2)"}}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

}  // namespace
