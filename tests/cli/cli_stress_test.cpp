// velkor-cli -j 32 over 2,000 checks of good, silent, resetting and garbage
// peers: descriptors, threads and resident memory do not grow between the
// first and the last 500 results.
//
// Prints "FIGURE stress ..." lines; docs/reliability.md lists them.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cert_factory.h"
#include "cli_process.h"
#include "concurrent_servers.h"
#include "scoped_env.h"
#include "test_peers.h"

// posix_spawn is handed this environment, so the child sees SSL_CERT_FILE as set by ScopedEnv just
// before the spawn.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using testpeers::ScriptedServer;

// What the kernel says of a running process.
struct Usage {
    // Entries in /proc/PID/fd, without "." and "..".
    int descriptors = 0;
    // From the "Threads:" line of /proc/PID/status.
    int threads = 0;
    // From the "VmRSS:" line, which the kernel gives in kB.
    long residentKb = 0;
};

// Any field it cannot read stays zero, for instance once the process has gone; the peak code only
// ever takes maxima, so a zero sample does not lower a peak.
Usage usageOf(pid_t pid) {
    Usage usage;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* fds = opendir((base + "/fd").c_str())) {
        while (const dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.') ++usage.descriptors;
        closedir(fds);
    }
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        // The offsets skip the prefixes; stoi and stol skip the tabs that follow and stop at the
        // trailing " kB".
        if (line.rfind("Threads:", 0) == 0) usage.threads = std::stoi(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0) usage.residentKb = std::stol(line.substr(6));
    }
    return usage;
}

// Lingering on with a zero timeout makes the close of this socket reset the connection instead of
// ending it in order.
ScriptedServer::Handler resetting() {
    return [](int fd, const std::atomic<bool>&) {
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    };
}

TEST(CliStress, ManyMixedChecksLeaveNothingBehind) {
    constexpr int kChecks = 2000;
    testpki::TempDir dir;
    const testpki::TestPki pki = testpki::makeTestPki({});
    const testpki::PkiFiles files = pki.writeFiles(dir.path());
    testpeers::ConcurrentTlsServer good(files.chain, files.leafKey);
    ScriptedServer silent(ScriptedServer::silent());
    ScriptedServer reset(resetting());
    // 512 bytes that are not a TLS record, to fail the handshake on parsing rather than on a
    // timeout.
    ScriptedServer garbage(ScriptedServer::sendBytes(std::string(512, '\x42')));
    const std::string targets[] = {
        "127.0.0.1:" + std::to_string(good.port()), "127.0.0.1:" + std::to_string(silent.port()),
        "127.0.0.1:" + std::to_string(reset.port()), "127.0.0.1:" + std::to_string(garbage.port())};
    {
        std::ofstream list(dir.file("targets.txt"));
        // Targets in turn: 500 checks of each kind of peer.
        for (int i = 0; i < kChecks; ++i) list << targets[i % 4] << "\n";
    }

    int output[2];
    // O_CLOEXEC keeps the read end out of the child; dup2 onto descriptor 1 gives the child a copy
    // without the flag.
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // Standard error goes to /dev/null: nothing reads it, and the test judges only the results.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string cli = clitest::cliPath();
    const std::string list = dir.file("targets.txt");
    std::vector<char*> argv;
    for (const char* arg : {cli.c_str(), "--jsonl", "-j", "32", "--timeout", "1", "-i", list.c_str()})
        argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    ScopedEnv trust("SSL_CERT_FILE", files.root);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Without closing the parent's write end, read would never see end of file after the child
    // exits.
    close(output[1]);

    // The most seen while the first 500 results came, and while the last 500
    // did: in-flight checks hold descriptors and threads, so single samples
    // differ; the peaks of the same work do not, unless something accumulates.
    Usage firstPeak;
    Usage lastPeak;
    const auto note = [pid](Usage& peak) {
        const Usage now = usageOf(pid);
        peak.descriptors = std::max(peak.descriptors, now.descriptors);
        peak.threads = std::max(peak.threads, now.threads);
        peak.residentKb = std::max(peak.residentKb, now.residentKb);
    };
    int results = 0;
    std::string pending;
    char buffer[65536];
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        pollfd entry{output[0], POLLIN, 0};
        // The one-second poll lets the 280 s deadline end a run that hangs without output.
        if (poll(&entry, 1, 1000) <= 0) {
            if (std::chrono::steady_clock::now() - start > 280s) break;
            continue;
        }
        const ssize_t n = read(output[0], buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // One JSONL line is one result; a partial line waits in pending for the rest of its bytes.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            ++results;
            if (results <= 500) note(firstPeak);
            // Results 1501 to 1999: the sample after the very last line is left out.
            if (results > kChecks - 500 && results < kChecks) note(lastPeak);
        }
    }
    close(output[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    EXPECT_EQ(results, kChecks);
    // Silent, resetting and garbage peers fail by design, so 1 is the expected exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "some checks fail by design; none may crash";
    const Usage& first = firstPeak;
    const Usage& last = lastPeak;
    std::printf("FIGURE stress checks=%d took=%lld fds=%d->%d threads=%d->%d rssKb=%ld->%ld\n", kChecks,
                static_cast<long long>(took.count()), first.descriptors, last.descriptors, first.threads, last.threads,
                first.residentKb, last.residentKb);
    // A slack of 4 descriptors and 4 threads absorbs timing noise between the two windows.
    EXPECT_LE(last.descriptors, first.descriptors + 4);
    EXPECT_LE(last.threads, first.threads + 4);
#ifndef __SANITIZE_ADDRESS__
    // Under AddressSanitizer freed memory waits in quarantine, so resident
    // memory says nothing there; LeakSanitizer checks the program instead.
    EXPECT_LE(last.residentKb, first.residentKb + 8 * 1024);
#endif
}

}  // namespace
