// Whole runs of velkor-cli: many targets at once in input order, the bound
// on each whole check, long and bad target lists, and a reader that leaves.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.h"
#include "cli_sites.h"
#include "scoped_env.h"
#include "test_peers.h"

namespace {

using namespace std::chrono_literals;
using clitest::runCli;
using nlohmann::json;
using testpeers::ScriptedServer;

// One Site serves the whole suite. It is created in SetUpTestSuite and deleted in
// TearDownTestSuite. Each test's ScopedEnv members point SSL_CERT_FILE at its root and
// SSL_CERT_DIR at an empty directory for the runs made in that test.
class CliRuns : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_site = new clitest::Site(); }
    static void TearDownTestSuite() {
        delete s_site;
        s_site = nullptr;
    }
    static clitest::Site* s_site;
    // These members are initialised for each test after SetUpTestSuite has run, so `s_site` is
    // never null here.
    ScopedEnv certFile{"SSL_CERT_FILE", s_site->rootFile()};
    ScopedEnv certDir{"SSL_CERT_DIR", s_site->emptyDirectory()};
};

clitest::Site* CliRuns::s_site = nullptr;

// Text without what differs from run to run: timings, the responder's
// latency, whole days left.
std::string withoutTimes(const std::string& text) {
    // Lines starting "Timings: " or "Response Time: " are dropped whole. All other lines are kept
    // with a newline added.
    std::string kept;
    for (const std::string& line : clitest::lines(text))
        if (line.rfind("Timings: ", 0) != 0 && line.rfind("Response Time: ", 0) != 0) kept += line + "\n";
    // Revocation answers: as old as the moment they were made, and as long as they took.
    kept = std::regex_replace(kept, std::regex(", (issued|next update) [-0-9: ]+"), "");
    // Any elapsed time such as ", 12 ms" becomes ", N ms".
    kept = std::regex_replace(kept, std::regex(", \\d+ ms"), ", N ms");
    // The share of a lifetime left turns over too.
    kept = std::regex_replace(kept, std::regex("[0-9.]+% of it left"), "N% of it left");
    // "(30 days left)", "(1 day)" and "(-2 days)" all become "(N days)".
    return std::regex_replace(kept, std::regex("\\(-?\\d+ days?( left)?\\)"), "(N days)");
}

TEST_F(CliRuns, SixteenJobsGiveWhatOneGivesInTheSameOrder) {
    const std::string port = std::to_string(s_site->port());
    // Nothing listens on this port, so connecting to it fails. The [::1] targets reuse it.
    const int refused = testpeers::freePort();
    std::vector<std::string> targets;
    // 50 targets cycle through six kinds. Kinds 0 to 2 reach the site: a bare host taking the port
    // from -p, localhost, and an https URL with a path. Kinds 3 to 5 fail: the refused port, a
    // port of 70000 + i (above 65535), and IPv6 loopback on the refused port. For example, i = 9
    // gives 9 % 6 = 3, a refused target. The check at the JSON results below expects ok exactly
    // when i % 6 < 3.
    for (int i = 0; i < 50; ++i) {
        switch (i % 6) {
        case 0: targets.push_back("127.0.0.1"); break;  // the port from -p
        case 1: targets.push_back("localhost:" + port); break;
        case 2: targets.push_back("https://127.0.0.1:" + port + "/status?i=" + std::to_string(i)); break;
        case 3: targets.push_back("127.0.0.1:" + std::to_string(refused)); break;
        case 4: targets.push_back("127.0.0.1:" + std::to_string(70000 + i)); break;
        case 5: targets.push_back("[::1]:" + std::to_string(refused)); break;
        }
    }
    for (const char* format : {"--json", "--trace"}) {
        std::vector<std::string> sequential{format, "-p", port};
        sequential.insert(sequential.end(), targets.begin(), targets.end());
        std::vector<std::string> parallel = sequential;
        // The parallel run differs only by a leading "-j 16", so any difference in output comes
        // from running 16 checks at once.
        parallel.insert(parallel.begin(), {"-j", "16"});
        const clitest::CliRun one = runCli(sequential);
        const clitest::CliRun sixteen = runCli(parallel);
        // Both runs exit 1, because some targets fail.
        EXPECT_EQ(one.exitCode, 1) << one.err;
        EXPECT_EQ(sixteen.exitCode, 1) << sixteen.err;
        if (std::string(format) == "--json") {
            // This is the JSON overload from cli_process.h. The unqualified call in the trace
            // branch uses this file's text version.
            const json expected = clitest::withoutTimes(json::parse(one.out));
            const json results = expected.at("results");
            ASSERT_EQ(results.size(), targets.size());
            for (std::size_t i = 0; i < targets.size(); ++i) {
                EXPECT_EQ(results[i].at("target"), targets[i]);
                EXPECT_EQ(results[i].at("ok"), i % 6 < 3) << results[i].dump();
            }
            const json parallelResults = clitest::withoutTimes(json::parse(sixteen.out)).at("results");
            ASSERT_EQ(parallelResults.size(), results.size());
            // Each result is compared separately, and the JSON diff is printed on failure, so a
            // mismatch names the target index.
            for (std::size_t i = 0; i < results.size(); ++i)
                EXPECT_EQ(parallelResults[i], results[i]) << i << ": " << json::diff(results[i], parallelResults[i]);
        } else {
            EXPECT_NE(one.out.find("SSL Handshake Trace:"), std::string::npos);
            // The trace text must match line for line once run-dependent numbers are removed,
            // which also shows that the order is kept.
            EXPECT_EQ(withoutTimes(sixteen.out), withoutTimes(one.out));
        }
    }
}

// More jobs than the limit of open files holds: as many run as fit, the run
// says so once, and every check still gets its true verdict.
TEST_F(CliRuns, JobsFitTheLimitOfOpenFiles) {
    std::vector<std::string> args{"-j", "32"};
    for (int i = 0; i < 40; ++i) args.push_back(s_site->target());
    // A hard limit of 64 lowers -j 32 to 7 and prints one note. A soft limit of 64 under a hard
    // 4096 is raised quietly, and 4096 needs nothing.
    const struct {
        const char* limit;
        std::string note;  // on standard error
    } cases[] = {
        {"--nofile=64:64", "velkor-cli: -j 32 lowered to 7: the process may open only 64 files at once (ulimit -n)\n"},
        // A soft limit below the hard one is raised as far as the jobs need.
        {"--nofile=64:4096", ""},
        {"--nofile=4096:4096", ""},
    };
    for (const auto& c : cases) {
        clitest::CliOptions options;
        options.resourceLimits = {c.limit};
        const clitest::CliRun run = runCli(args, options);
        EXPECT_EQ(run.exitCode, 0) << c.limit << "\n" << run.err;
        // Standard error must equal the note exactly: at most that one line, and nothing per
        // check.
        EXPECT_EQ(run.err, c.note) << c.limit;
        const std::vector<std::string> lines = clitest::lines(run.out);
        // All 40 checks get a "Verdict: Trusted" line, however many run at once.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Verdict: Trusted"), 40) << c.limit << "\n" << run.out;
    }
}

// The system grants fewer threads than jobs, or less memory than the checks
// want: the run goes on with what it has, says so once, and every target
// still gets its result in a whole JSON document.
TEST(CliResources, ThreadsOrMemoryRunningOutEndNoRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a limit on address space leaves the sanitizers no room for their shadow memory";
#endif
    clitest::SiteOptions withoutOcsp;
    withoutOcsp.ocsp = clitest::SiteOptions::Ocsp::None;
    const clitest::Site site(withoutOcsp);
    ScopedEnv certFile{"SSL_CERT_FILE", site.rootFile()};
    ScopedEnv certDir{"SSL_CERT_DIR", site.emptyDirectory()};
    // 40 checks of one target at -j 32, each bounded to 3 seconds.
    std::vector<std::string> args{"--json", "-j", "32", "--timeout", "3"};
    for (int i = 0; i < 40; ++i) args.push_back(site.target());
    const std::regex fewerThreads("velkor-cli: running (\\d+) checks? at once: the system would not start more threads "
                                  "\\([^)]+\\)");
    const std::regex failure(std::regex_replace(site.target(), std::regex("\\."), "\\.") + ": .+");
    // In the first case each thread reserves a 1 GiB stack inside 6 GiB of address space, so only
    // a few threads start and every check passes. The others cap address space at 150, 300 and 500
    // MiB (157286400 is 150 × 1048576), where checks may fail.
    const struct {
        const char* name;
        std::vector<std::string> limits;
        bool allChecked;  // every check succeeds, on fewer threads
    } cases[] = {
        // Thread stacks of 1 GiB in 6 GiB: a few threads, and memory enough.
        {"few threads", {"--stack=1073741824", "--as=6442450944"}, true},
        {"150 MiB", {"--as=157286400"}, false},
        {"300 MiB", {"--as=314572800"}, false},
        {"500 MiB", {"--as=524288000"}, false},
    };
    for (const auto& c : cases) {
        clitest::CliOptions options;
        options.resourceLimits = c.limits;
        const clitest::CliRun run = runCli(args, options);
        ASSERT_FALSE(run.signaled) << c.name << ": ended by signal " << run.exitCode - 128 << "\n" << run.err;
        // When all checks pass the exit must be 0. Otherwise both 0 and 1 are accepted, and any
        // other code is compared against 1.
        EXPECT_EQ(run.exitCode, c.allChecked ? 0 : run.exitCode == 0 ? 0 : 1) << c.name;
        json document;
        // Even when memory runs out, standard output must parse as one whole JSON document.
        ASSERT_NO_THROW(document = json::parse(run.out)) << c.name << "\n" << run.out;
        const json& results = document.at("results");
        ASSERT_EQ(results.size(), 40u) << c.name;
        for (const json& result : results) {
            EXPECT_EQ(result.at("target"), site.target());
            if (c.allChecked) {
                EXPECT_EQ(result.at("ok"), true) << c.name << ": " << result.at("error");
            }
            if (result.at("ok") == false) {
                // Not always in words: the TLS library reports some allocations
                // that fail as keys it cannot decode.
                EXPECT_FALSE(result.at("error").get<std::string>().empty());
            }
        }
        int notes = 0;
        // Every line on standard error must be either the thread note, with a count below 32, or a
        // failure line for the target.
        for (const std::string& line : clitest::lines(run.err)) {
            std::smatch match;
            if (std::regex_match(line, match, fewerThreads)) {
                ++notes;
                EXPECT_LT(std::stoi(match[1]), 32) << line;
            } else {
                EXPECT_TRUE(std::regex_match(line, failure)) << c.name << ": " << line;
            }
        }
        // At most one thread note. Exactly one when threads are what ran short.
        EXPECT_LE(notes, 1) << c.name;
        if (c.allChecked) {
            EXPECT_EQ(notes, 1) << c.name << "\n" << run.err;
        }
    }
}

// Passes a connection on to `port` after `delay`: a server slow to answer.
ScriptedServer::Handler slowRelay(int port, std::chrono::milliseconds delay) {
    // The handler gets the accepted client socket and a flag that is set when the scripted server
    // stops.
    return [port, delay](int client, const std::atomic<bool>& stopping) {
        const auto start = std::chrono::steady_clock::now();
        while (!stopping.load() && std::chrono::steady_clock::now() - start < delay) std::this_thread::sleep_for(10ms);
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // If the site can't be reached, only the outgoing socket is closed here.
        if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(server);
            return;
        }
        char buffer[16384];
        bool open = true;
        while (open && !stopping.load()) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            // The 50 ms timeout lets the loop recheck `stopping` while neither side sends.
            if (poll(fds, 2, 50) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
                // fds[1 - i] is the other socket, so bytes flow both ways. A read of 0 (peer
                // closed), an error or a short send ends the relay. MSG_NOSIGNAL keeps a send to a
                // closed peer from raising SIGPIPE in the test process.
                open = n > 0 && send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
            }
        }
        close(server);
    };
}

TEST(CliTimeout, BoundsTheWholeCheckAcrossASlowServerAndASlowResponder) {
    // The OCSP responder accepts connections and never answers.
    ScriptedServer responder(ScriptedServer::silent());
    clitest::SiteOptions options;
    options.ocsp = clitest::SiteOptions::Ocsp::Url;
    options.ocspUrl = responder.url("/ocsp");
    const clitest::Site site(options);
    ScopedEnv certFile{"SSL_CERT_FILE", site.rootFile()};
    ScopedEnv certDir{"SSL_CERT_DIR", site.emptyDirectory()};
    // The target is the relay, so every handshake waits a full second before reaching the site.
    ScriptedServer slowServer(slowRelay(site.port(), 1s));
    const std::string target = "127.0.0.1:" + std::to_string(slowServer.port());

    // A second for the handshake, then a responder that never answers: each
    // phase alone is within its own ten seconds, the whole check is not.
    const clitest::CliRun run = runCli({"--json", "--timeout", "2.5", target});
    // With --timeout 2.5, up to 2 s more is allowed for starting and ending the process. At least
    // 1 s must pass, because the handshake alone waits that long.
    EXPECT_LT(run.elapsed, 2500ms + 2s);
    EXPECT_GE(run.elapsed, 1s);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const json result = json::parse(run.out).at("results").at(0);
    EXPECT_EQ(result.at("ok"), true);
    // OCSP went unchecked, a problem is named and the responder saw a connection. The check
    // reached the responder and gave up on it within the 2.5 s bound, yet the result is still OK.
    EXPECT_EQ(result.at("certificates").at(0).at("ocspChecked"), false);
    EXPECT_EQ(result.at("diagnosis").at("ocspResponder"), responder.url("/ocsp"));
    EXPECT_NE(result.at("diagnosis").at("queried").at("problem"), "");
    EXPECT_GE(responder.connections(), 1);
    // The tool's own total must be at most 3000 ms: the 2.5 s bound plus 500 ms.
    EXPECT_LE(result.at("diagnosis").at("timings").at("totalMs").get<long>(), 2500 + 500);

    // Shorter than the server's delay: the handshake itself runs out.
    const clitest::CliRun early = runCli({"--timeout", "0.5", target});
    EXPECT_LT(early.elapsed, 500ms + 2s);
    EXPECT_EQ(early.exitCode, 1);
    EXPECT_EQ(early.out, target + ": No answer within 0.5 s\n");
}

TEST_F(CliRuns, AHundredThousandTargetsFromStandardInput) {
    constexpr int kLines = 100000;
    std::string input;
    std::vector<std::string> expectedErrors;
    for (int line = 1; line <= kLines; ++line) {
        const std::string origin = "stdin:" + std::to_string(line) + ": ";
        if (line == 1 || line == kLines) {
            input += s_site->target() + "\n";
        } else if (line % 1000 == 0) {
            input += line % 2000 == 0 ? "# a comment\n" : "   \n";
        } else if (line == 500) {
            input += std::string("bad\0host", 8) + "\n";
            // The NUL byte is shown escaped as \00 in the message.
            expectedErrors.push_back(origin + "bad\\00host: contains a NUL byte");
        } else if (line == 501) {
            input += std::string(10000, 'a') + "\n";
            expectedErrors.push_back(origin + std::string(120, 'a') +
                                     "... (10000 bytes): host name longer than 253 characters");
        } else if (line == 502) {
            input += std::string(70000, 'b') + "\n";
            // The line is read only up to 65536 bytes, and its first 120 are shown.
            expectedErrors.push_back(origin + std::string(120, 'b') + "... (65536 bytes): line longer than 64 KiB");
        } else {
            input += "h" + std::to_string(line) + ":0\n";
            expectedErrors.push_back(origin + "h" + std::to_string(line) +
                                     ":0: not a valid port (a port is a number from 1 to 65535)");
        }
    }
    clitest::CliOptions options;
    options.input = input;
    // "-i -" reads the targets from standard input, with 4 checks at a time.
    const clitest::CliRun run = runCli({"-j", "4", "-i", "-"}, options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(run.signaled);
    // Bad lines are reported on standard output, in place among the results. Standard error stays
    // empty.
    EXPECT_EQ(run.err, "");
    std::vector<std::string> errors;
    std::size_t checked = 0;
    for (const std::string& line : clitest::lines(run.out)) {
        if (line.rfind("stdin:", 0) == 0) errors.push_back(line);
        if (line == "Verdict: Trusted") ++checked;
    }
    EXPECT_EQ(checked, 2u);
    // The output begins with the first line's header even with -j 4.
    EXPECT_EQ(run.out.rfind("=== stdin:1: " + s_site->target() + " ===\n", 0), 0u);
    EXPECT_NE(run.out.find("=== stdin:" + std::to_string(kLines) + ": " + s_site->target() + " ==="),
              std::string::npos);
    ASSERT_EQ(errors.size(), expectedErrors.size());
    EXPECT_EQ(errors, expectedErrors);  // one line each, in input order
}

TEST_F(CliRuns, BadTargetsAndListsAreNamedAndTheRestRuns) {
    testpki::TempDir dir;
    testpki::writeFile(dir.file("empty.txt"), "");
    testpki::writeFile(dir.file("comments.txt"), "# nothing\n\n");
    testpki::writeFile(dir.file("garbage.txt"), std::string("\xff\xfe\x80\n\x01\x02\n", 7));
    testpki::writeFile(dir.file("list.txt"), "# servers\n  " + s_site->target() + "  \r\n[fe80::1%eth0;x]\n-leading.example\n");
    // The first four targets come from the command line and the rest from -i lists. The long one
    // is 10000 'x' plus ":443", 10004 bytes.
    const clitest::CliRun run = runCli({"127.0.0.1:0", "127.0.0.1:70000", std::string(10000, 'x') + ":443", "[foo]", "-i", dir.file("empty.txt"), "-i", dir.file("comments.txt"),
                                        "-i", dir.path(), "-i", dir.file("missing.txt"), "-i", dir.file("garbage.txt"),
                                        "-i", dir.file("list.txt"), "-i", "/dev/null"});
    EXPECT_EQ(run.exitCode, 1);
    const std::string invalidPort = "not a valid port (a port is a number from 1 to 65535)";
    const std::vector<std::string> expectedOut = {
        "127.0.0.1:0: " + invalidPort,
        "127.0.0.1:70000: " + invalidPort,
        std::string(120, 'x') + "... (10004 bytes): host name longer than 253 characters",
        "[foo]: not an IPv6 address in brackets",
        dir.file("garbage.txt") + ":1: \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd: names no host",
        dir.file("garbage.txt") + ":2: \\01\\02: contains control characters",
        "=== " + dir.file("list.txt") + ":2: " + s_site->target() + " ===",
    };
    // Each expected line must appear after the one before it, so this checks the order as well as
    // the content.
    std::size_t at = 0;
    for (const std::string& line : expectedOut) {
        at = run.out.find(line + "\n", at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << run.out;
        if (at == std::string::npos) break;
    }
    EXPECT_NE(run.out.find(dir.file("list.txt") + ":3: [fe80::1%eth0;x]: not an IPv6 address in brackets\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(dir.file("list.txt") + ":4: -leading.example: not a host name: a label starts with a hyphen\n"),
              std::string::npos);
    // Problems with a list as a whole go to standard error in argument order: empty, comments
    // only, a directory, missing, and /dev/null. garbage.txt and list.txt are read, so they add
    // nothing here.
    EXPECT_EQ(run.err, "velkor-cli: " + dir.file("empty.txt") + ": holds no target\n" + "velkor-cli: " +
                           dir.file("comments.txt") + ": holds no target\n" + "velkor-cli: " + dir.path() +
                           ": is a directory\n" + "velkor-cli: " + dir.file("missing.txt") +
                           ": No such file or directory\n" + "velkor-cli: /dev/null: is not a regular file or a pipe\n");
}

TEST_F(CliRuns, AReaderThatLeavesEndsTheRunQuietly) {
    std::vector<std::string> args{"-j", "4", "--jsonl"};
    // 300 targets keep the run writing long after the reader is gone.
    for (int i = 0; i < 300; ++i) args.push_back(s_site->target());
    clitest::CliOptions options;
    // The reader takes one byte of standard output and then closes it.
    options.closeOutputAfter = 1;
    const clitest::CliRun run = runCli(args, options);
    EXPECT_FALSE(run.signaled) << "ended by signal " << run.exitCode - 128;
    // Not every target was checked: the run did not succeed, and the reader knows why.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "");
}

}  // namespace
