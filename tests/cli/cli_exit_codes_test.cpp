// Every exit status of velkor-cli, with what it prints alongside: plain runs
// (0, 1, usage errors 2) and the monitoring plugin's OK, WARNING, CRITICAL
// and UNKNOWN with their summary line (usage errors 3, one line on standard output).
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_process.h"
#include "cli_sites.h"
#include "scoped_env.h"
#include "test_peers.h"

namespace {

using namespace std::chrono_literals;
using clitest::Site;
using clitest::SiteOptions;

// The sites every case may name.
struct Sites {
    // Each site is built when Sites is constructed, and its target is only known from then on.
    Site good{};  // trusted, names 127.0.0.1, 30 days, OCSP good
    Site revoked{[] {
        SiteOptions options;
        options.ocsp = SiteOptions::Ocsp::Revoked;
        return options;
    }()};
    // A different root key and a DNS-only SAN, so this site is neither trusted by the good root
    // nor a match for 127.0.0.1.
    Site stranger{[] {  // another root, another name, no OCSP
        SiteOptions options;
        options.rootKey = testpki::KeyType::EcP384;
        options.sans = {testpki::San::dns("elsewhere.test")};
        options.ocsp = SiteOptions::Ocsp::None;
        return options;
    }()};
    // A free port that no site listens on, so connecting to it is refused.
    int refusedPort = testpeers::freePort();
    std::string refused() const { return "127.0.0.1:" + std::to_string(refusedPort); }
};

// args and out are functions of Sites because the ports they name are only known once the sites
// are running.
struct ExitCase {
    const char* name;
    std::function<std::vector<std::string>(const Sites&)> args;
    int exitCode;
    std::function<std::string(const Sites&)> out;  // a regular expression the output must match whole
    // Matched with regex_search; "^$" without multiline matches only an empty string, so those
    // cases require standard error to be empty.
    std::string err;                               // a regular expression standard error must contain
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitCodes : public ::testing::TestWithParam<ExitCase> {
protected:
    // The sites are built once and shared by every instantiation below; SetUpTestSuite runs before
    // any fixture is constructed, so s_sites is already set when certFile and certDir dereference
    // it.
    static void SetUpTestSuite() { s_sites = new Sites(); }
    static void TearDownTestSuite() {
        delete s_sites;
        s_sites = nullptr;
    }
    static Sites* s_sites;
    // Only the good site's root and an empty directory are trusted, so the stranger's other root
    // stays untrusted.
    ScopedEnv certFile{"SSL_CERT_FILE", s_sites->good.rootFile()};
    ScopedEnv certDir{"SSL_CERT_DIR", s_sites->good.emptyDirectory()};
};

Sites* ExitCodes::s_sites = nullptr;

TEST_P(ExitCodes, ArePlainAndSaySo) {
    const ExitCase& c = GetParam();
    const clitest::CliRun run = clitest::runCli(c.args(*s_sites));
    EXPECT_FALSE(run.signaled);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    // usageCase gives an out that returns an empty string, so those cases require an empty
    // standard output, whereas a missing out would skip the check.
    if (c.out) {
        const std::string pattern = c.out(*s_sites);
        EXPECT_TRUE(std::regex_match(run.out, std::regex(pattern))) << run.out << "\ndoes not match\n" << pattern;
    }
    EXPECT_TRUE(std::regex_search(run.err, std::regex(c.err))) << run.err << "\ndoes not contain\n" << c.err;
}

std::string quoted(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// The expected usage message: the offending argument named, then the pointer to --help.
std::string usage(const std::string& message) {
    // Anchored at both ends, so these two lines must be the whole of standard error.
    return "^velkor-cli: " + quoted(message) + "\nRun 'velkor-cli --help' for the options.\n$";
}

// Usage errors in plain mode exit 2, print nothing on standard output, and put the message on
// standard error.
ExitCase usageCase(const char* name, std::vector<std::string> args, const std::string& message) {
    return {name, [args](const Sites&) { return args; }, 2, [](const Sites&) { return std::string(); }, usage(message)};
}

// In monitoring mode a usage error is the plugin's UNKNOWN: exit 3 and one line
// on standard output, where a monitoring system looks.
ExitCase monitoringUsageCase(const char* name, std::vector<std::string> args, const std::string& message) {
    // The same message as in plain mode, but moved to standard output behind the UNKNOWN prefix,
    // with standard error left empty.
    return {name, [args](const Sites&) { return args; }, 3,
            [message](const Sites&) { return "VELKOR UNKNOWN - velkor-cli: " + quoted(message) + "\n"; }, "^$"};
}

// The sites' leaves have 30 days and a half left.
const std::string kDays = "30";

// In these patterns [^] matches any character, newline included, so it skips the report's many
// lines.
INSTANTIATE_TEST_SUITE_P(
    Plain, ExitCodes,
    ::testing::Values(
        ExitCase{"EverySucceeded", [](const Sites& s) { return std::vector<std::string>{s.good.target()}; }, 0,
                 [](const Sites& s) { return "=== " + quoted(s.good.target()) + " ===\n[^]*Verdict: Trusted\n[^]*"; },
                 "^$"},
        ExitCase{"UntrustedStillSucceeds", [](const Sites& s) { return std::vector<std::string>{s.stranger.target()}; },
                 0, [](const Sites&) { return std::string("[^]*Verdict: Not trusted: [^]*"); }, "^$"},
        ExitCase{"OneFailed",
                 [](const Sites& s) { return std::vector<std::string>{s.good.target(), s.refused()}; }, 1,
                 [](const Sites& s) {
                     return "=== " + quoted(s.good.target()) + " ===\n[^]*\n" + quoted(s.refused()) +
                            ": Connection refused\n";
                 },
                 "^$"},
        ExitCase{"EmptyTargetIsNamed",
                 [](const Sites& s) { return std::vector<std::string>{"", s.good.target()}; }, 1,
                 [](const Sites& s) { return "\"\": names no host\n=== " + quoted(s.good.target()) + " ===\n[^]*"; },
                 "^$"},
        ExitCase{"Help", [](const Sites&) { return std::vector<std::string>{"--help"}; }, 0,
                 [](const Sites&) {
                     return std::string("[^]*Usage: velkor-cli \\[OPTIONS\\] TARGET\\.\\.\\.\n[^]*--require-host-match[^]*");
                 },
                 "^$"},
        ExitCase{"Version", [](const Sites&) { return std::vector<std::string>{"--version"}; }, 0,
                 [](const Sites&) { return std::string("velkor-cli \\d+\\.\\d+\\.\\d+ \\(OpenSSL [^)]+\\)\n"); }, "^$"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// Every case here exits 2; a port that is not a number gets the same range message as one that is
// out of range.
INSTANTIATE_TEST_SUITE_P(
    UsageErrors, ExitCodes,
    ::testing::Values(
        usageCase("NoTarget", {}, "TARGET: none given; name one, or use -i FILE or --file PATH"),
        usageCase("PortZero", {"-p", "0", "x"}, "--port: Value 0 not in range 1 to 65535"),
        usageCase("PortTooLarge", {"--port=70000", "x"}, "--port: Value 70000 not in range 1 to 65535"),
        usageCase("PortNotANumber", {"-p", "https", "x"}, "--port: Value https not in range 1 to 65535"),
        usageCase("UnknownOption", {"--colour=always", "x"}, "The following argument was not expected: --colour=always"),
        usageCase("TwoFormats", {"--json", "--pem", "x"}, "--json excludes --pem"),
        usageCase("NoJobs", {"-j", "0", "x"}, "--jobs: Value 0 not in range 1 to 256"),
        usageCase("ZeroTimeout", {"--timeout", "0", "x"},
                  "--timeout: Value 0 is not a number of seconds above 0 and at most 86400"),
        usageCase("EndlessTimeout", {"--timeout", "inf", "x"},
                  "--timeout: Value inf is not a number of seconds above 0 and at most 86400"),
        usageCase("ColourWord", {"--color=sometimes", "x"}, "--color: sometimes not in {auto,always,never}"),
        usageCase("FileWithoutPath", {"--file"}, "--file: no PATH given"),
        usageCase("FileAndList", {"--file", "a.pem", "-i", "hosts"}, "--input excludes --file"),
        usageCase("MissingValue", {"x", "--timeout"}, "--timeout: 1 required SECONDS missing"),
        usageCase("UnknownStartTls", {"--starttls", "smtps", "x"},
                  "--starttls: Value smtps is not a protocol velkor-cli knows; see --help")),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// The same kinds of mistake as above, but any monitoring option (--warn-days, --require-trusted,
// and so on) turns them into exit 3 on standard output.
INSTANTIATE_TEST_SUITE_P(
    MonitoringUsageErrors, ExitCodes,
    ::testing::Values(
        monitoringUsageCase("WarnBelowCrit", {"--warn-days", "5", "--crit-days", "10", "x"},
                            "--warn-days: Value 5 is below --crit-days 10"),
        monitoringUsageCase("MonitoringAndJson", {"--json", "--require-trusted", "x"},
                            "--json excludes --require-trusted"),
        monitoringUsageCase("DaysNotANumber", {"--crit-days=soon", "x"},
                            "--crit-days: Value soon not in range 0 to 100000"),
        monitoringUsageCase("UnknownOption", {"x", "--require-host-match", "--colour=always"},
                            "The following argument was not expected: --colour=always"),
        monitoringUsageCase("NoTarget", {"--require-trusted"},
                            "TARGET: none given; name one, or use -i FILE or --file PATH")),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// The monitoring plugin: one summary line, performance data of the fewest days left.
INSTANTIATE_TEST_SUITE_P(
    Monitoring, ExitCodes,
    ::testing::Values(
        ExitCase{"Ok",
                 [](const Sites& s) {
                     // 30 days left is above both thresholds and every requirement holds, so the
                     // status is OK, with days=30;10;5 as performance data.
                     return std::vector<std::string>{"--warn-days", "10", "--crit-days", "5", "--require-trusted",
                                                     "--require-host-match", "--require-ocsp-good", s.good.target()};
                 },
                 0,
                 [](const Sites& s) {
                     return "VELKOR OK - " + quoted(s.good.target()) +
                            " trusted, host name matches, OCSP good, " + kDays + " days left \\| days=" + kDays +
                            ";10;5\n";
                 },
                 "^$"},
        ExitCase{"Warning",
                 [](const Sites& s) { return std::vector<std::string>{"--warn-days", "40", s.good.target()}; }, 1,
                 [](const Sites& s) {
                     // 30 is below the 40-day warning, and no critical threshold was given, so the
                     // critical field is empty.
                     return "VELKOR WARNING - " + quoted(s.good.target()) + " " + kDays +
                            " days left \\(warning below 40\\) \\| days=" + kDays + ";40;\n";
                 },
                 "^$"},
        ExitCase{"Critical",
                 [](const Sites& s) {
                     return std::vector<std::string>{"--warn-days", "60", "--crit-days", "40", s.good.target()};
                 },
                 2,
                 [](const Sites& s) {
                     return "VELKOR CRITICAL - " + quoted(s.good.target()) + " " + kDays +
                            " days left \\(critical below 40\\) \\| days=" + kDays + ";60;40\n";
                 },
                 "^$"},
        ExitCase{"NotTrusted",
                 [](const Sites& s) { return std::vector<std::string>{"--require-trusted", s.stranger.target()}; }, 2,
                 [](const Sites& s) {
                     // Without days thresholds the performance data carries only the value,
                     // days=30.
                     return "VELKOR CRITICAL - " + quoted(s.stranger.target()) + " not trusted: [^|\n]+ \\| days=" +
                            kDays + "\n";
                 },
                 "^$"},
        ExitCase{"HostNameDoesNotMatch",
                 [](const Sites& s) { return std::vector<std::string>{"--require-host-match", s.stranger.target()}; },
                 2,
                 [](const Sites& s) {
                     return "VELKOR CRITICAL - " + quoted(s.stranger.target()) +
                            " host name 127\\.0\\.0\\.1 does not match \\(the certificate names no IP address\\) "
                            "\\| days=" +
                            kDays + "\n";
                 },
                 "^$"},
        ExitCase{"NoOcspAnswer",
                 [](const Sites& s) { return std::vector<std::string>{"--require-ocsp-good", s.stranger.target()}; },
                 2,
                 [](const Sites& s) {
                     return "VELKOR CRITICAL - " + quoted(s.stranger.target()) +
                            " no OCSP answer \\(no responder named\\) \\| days=" + kDays + "\n";
                 },
                 "^$"},
        // Revoked is critical whatever was asked for.
        ExitCase{"Revoked",
                 [](const Sites& s) {
                     // The days are far from the one-day warning and only OCSP is required, yet
                     // the revoked certificate alone makes the run CRITICAL.
                     return std::vector<std::string>{"--warn-days", "1", "--require-ocsp-good", s.revoked.target()};
                 },
                 2,
                 [](const Sites& s) {
                     // The summary names the certificate and the source that says so.
                     return "VELKOR CRITICAL - " + quoted(s.revoked.target()) +
                            " revoked: CN=localhost,O=Velkor Test,C=US \\(OCSP\\) \\| days=" + kDays + ";1;\n";
                 },
                 "^$"},
        // A server its users cannot reach is down: CRITICAL, with the reason.
        ExitCase{"FailedCheckIsCritical",
                 [](const Sites& s) { return std::vector<std::string>{"--require-trusted", s.refused()}; }, 2,
                 [](const Sites& s) {
                     // With no certificate there are no days, and U stands for an unknown value in
                     // the performance data.
                     return "VELKOR CRITICAL - " + quoted(s.refused()) + " Connection refused \\| days=U\n";
                 },
                 "^$"},
        // What names no server cannot be judged.
        ExitCase{"InvalidTargetIsUnknown",
                 [](const Sites&) { return std::vector<std::string>{"--require-trusted", "127.0.0.1:0"}; }, 3,
                 [](const Sites&) { return std::string("VELKOR UNKNOWN - 127\\.0\\.0\\.1:0 [^|\n]+ \\| days=U\n"); },
                 "^$"},
        ExitCase{"NothingToCheckIsUnknown",
                 [](const Sites&) { return std::vector<std::string>{"--require-trusted", "-i", "/nonexistent/list"}; },
                 3,
                 [](const Sites&) {
                     // No target could be read, so only the summary line appears, and the error is
                     // also written to standard error, as the expected err shows.
                     return std::string(
                         "VELKOR UNKNOWN - no target checked: /nonexistent/list: No such file or directory\n");
                 },
                 "velkor-cli: /nonexistent/list: No such file or directory\n"},
        // The gravest state wins, and every target has its line and its data.
        ExitCase{"SeveralTargets",
                 [](const Sites& s) {
                     return std::vector<std::string>{"--require-trusted", "--warn-days", "10", s.good.target(),
                                                     s.refused(), s.stranger.target()};
                 },
                 2,
                 [](const Sites& s) {
                     // For several targets, every label is quoted with its target, the refused one
                     // included as U, and one line per target follows the summary; CRITICAL
                     // outranks OK.
                     return "VELKOR CRITICAL - 3 targets: 2 CRITICAL, 1 OK \\| 'days " +
                            quoted(s.good.target()) + "'=" + kDays + ";10; 'days " + quoted(s.refused()) +
                            "'=U;10; 'days " + quoted(s.stranger.target()) + "'=" + kDays + ";10;\n" + "OK " +
                            quoted(s.good.target()) + ": trusted, " + kDays + " days left\n" + "CRITICAL " +
                            quoted(s.refused()) + ": Connection refused\n" + "CRITICAL " +
                            quoted(s.stranger.target()) + ": not trusted: [^\n]+\n";
                 },
                 "^$"},
        ExitCase{"UnknownOutranksOk",
                 [](const Sites& s) {
                     // UNKNOWN outranks OK too, and the summary counts each state.
                     return std::vector<std::string>{"--require-trusted", s.good.target(), "127.0.0.1:0"};
                 },
                 3, [](const Sites&) { return std::string("VELKOR UNKNOWN - 2 targets: 1 UNKNOWN, 1 OK \\|[^]*"); },
                 "^$"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- output that cannot be written

// Standard output on a full disk: the run ends at the first refused write,
// fails, and says so once, whatever the format. A silent server after the
// first target would hold up a run that went on.
TEST(OutputErrors, EndTheRunWithAFailureAndOneMessage) {
    // The silent server accepts connections but never answers; it stands behind every target added
    // after the good one.
    Site good;
    testpeers::ScriptedServer silent(testpeers::ScriptedServer::silent());
    ScopedEnv certFile{"SSL_CERT_FILE", good.rootFile()};
    ScopedEnv certDir{"SSL_CERT_DIR", good.emptyDirectory()};
    testpki::TempDir dir;
    testpki::writeChainPem(dir.file("chain.pem"), good.served());
    const std::string hanging = "127.0.0.1:" + std::to_string(silent.port());
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {"text", {}, 1},
        {"JSON", {"--json"}, 1},
        {"JSON lines", {"--jsonl"}, 1},
        {"PEM", {"--pem"}, 1},
        {"monitoring", {"--warn-days", "1"}, 3},
        {"files", {"--file", dir.file("chain.pem"), dir.file("chain.pem")}, 1},
        {"help", {"--help"}, 1},
    };
    const std::string message = "velkor-cli: cannot write the output: No space left on device\n";
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // The --file case reads certificates from disk and needs no target; --help needs none
        // either.
        const bool checks = args.empty() || args.front() != "--file";
        const bool monitoring = std::string(c.name) == "monitoring";
        if (checks && args != std::vector<std::string>{"--help"}) args.push_back(good.target());
        // Monitoring writes once, at the end; the others stop at their first write.
        if (checks && !monitoring && args.back() == good.target())
            args.insert(args.end(), {"--timeout", "5", hanging, hanging, hanging});
        clitest::CliOptions options;
        // Every write to /dev/full fails with "No space left on device", so the first output
        // already fails.
        options.outputFile = "/dev/full";
        const clitest::CliRun run = clitest::runCli(args, options);
        EXPECT_FALSE(run.signaled) << c.name;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
        // Exactly one message, however many writes were attempted.
        EXPECT_EQ(run.err, message) << c.name;
        EXPECT_LT(run.elapsed, 4s) << c.name;
    }
}

// A reader that leaves (`| head -c 100`): the run ends early and fails, and
// says nothing about it, as the reader knows. (No OCSP responder: one that
// serves a connection at a time is not what is tested here.)
TEST(OutputErrors, AClosedPipeEndsTheRunWithAFailureQuietly) {
    SiteOptions withoutOcsp;
    withoutOcsp.ocsp = SiteOptions::Ocsp::None;
    Site good(withoutOcsp);
    ScopedEnv certFile{"SSL_CERT_FILE", good.rootFile()};
    ScopedEnv certDir{"SSL_CERT_DIR", good.emptyDirectory()};
    for (const char* format : {"--jsonl", "--json", "--trace"}) {
        // Four jobs and 50 targets give far more than 100 bytes in each format, so the reader is
        // gone long before the run could end on its own.
        std::vector<std::string> args{"-j", "4", format};
        for (int i = 0; i < 50; ++i) args.push_back(good.target());
        clitest::CliOptions options;
        // The test's end of the pipe is closed after 100 bytes, as head -c 100 would do.
        options.closeOutputAfter = 100;
        const clitest::CliRun run = clitest::runCli(args, options);
        // The CLI must not be killed by SIGPIPE; it must exit 1 and write nothing on standard
        // error.
        EXPECT_FALSE(run.signaled) << format;
        EXPECT_EQ(run.exitCode, 1) << format;
        EXPECT_EQ(run.err, "") << format;
    }
}

}  // namespace
