// Name lookups against resolvers that never answer: each check ends within its
// bound, and lookups do not pile up beyond the checks running at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cert_factory.h"
#include "net/network_wait.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/ssl_checker.h"

namespace {

using namespace std::chrono_literals;

// Set in the copy of this program that runs inside a private network and
// mount namespace, whose resolver configuration names a DNS server that never answers.
constexpr const char* kInsideMarker = "VELKOR_TEST_PRIVATE_RESOLVER";

struct RunFigures {
    int failures = 0;
    int mostLookupsAlive = 0;
    std::chrono::milliseconds longestCheck{0};
};

// Runs `checks` checks of `host` on `workers` threads, each with its own
// engine, while sampling how many lookups are alive.
RunFigures runChecks(const std::string& host, int checks, int workers, std::chrono::milliseconds bound) {
    netwait::setMaxConcurrentLookups(workers);
    RunFigures figures;
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::atomic<long long> longest{0};
    std::atomic<bool> running{true};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (running.load()) {
            most = std::max(most.load(), netwait::activeLookups());
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            while (next.fetch_add(1) < checks) {
                SSLChecker checker;
                checker.setHandshakeTimeout(bound);
                CertificateChain chain;
                const auto start = std::chrono::steady_clock::now();
                if (!checker.checkCertificate(host, 443, chain)) ++failures;
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
                long long seen = longest.load();
                while (took.count() > seen && !longest.compare_exchange_weak(seen, took.count())) {
                }
            }
        });
    }
    for (std::thread& t : pool) t.join();
    running = false;
    sampler.join();
    netwait::setMaxConcurrentLookups(netwait::kDefaultMaxLookups);
    figures.failures = failures.load();
    figures.mostLookupsAlive = most.load();
    figures.longestCheck = std::chrono::milliseconds(longest.load());
    return figures;
}

bool lookupsEndWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (netwait::activeLookups() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(NameLookups, SlowResolverLeavesNoPileOfLookups) {
    const netwait::Resolver previous =
        netwait::setResolver([](const std::string&, const std::string&, std::vector<netwait::ResolvedAddress>&) {
            std::this_thread::sleep_for(800ms);  // far longer than any check waits
            return EAI_AGAIN;
        });
    const RunFigures figures = runChecks("slow.example", 40, 4, 200ms);
    netwait::setResolver(previous);
    EXPECT_EQ(figures.failures, 40);
    EXPECT_LE(figures.mostLookupsAlive, 4);
    EXPECT_LT(figures.longestCheck, 200ms + 2s);
    EXPECT_TRUE(lookupsEndWithin(5s)) << netwait::activeLookups() << " lookups still alive";
}

// Lookups one after another, as a batch of checks makes them, run on a thread
// that is kept between them rather than on a new thread each.
TEST(NameLookups, LookupsInTurnShareTheirThread) {
    std::mutex mutex;
    std::vector<std::thread::id> ranOn;
    const netwait::Resolver previous = netwait::setResolver(
        [&](const std::string&, const std::string&, std::vector<netwait::ResolvedAddress>&) {
            std::lock_guard<std::mutex> lock(mutex);
            ranOn.push_back(std::this_thread::get_id());
            return EAI_NONAME;
        });
    for (int i = 0; i < 20; ++i) {
        std::vector<netwait::ResolvedAddress> found;
        int lookupError = 0;
        const netwait::WaitLimit limit{netwait::Clock::now() + 5s};
        EXPECT_NE(netwait::resolveWithin("in-turn.example", "443", limit, found, &lookupError), 0);
        EXPECT_EQ(lookupError, EAI_NONAME);
        // The next lookup starts once this one's thread is waiting again.
        ASSERT_TRUE(lookupsEndWithin(5s));
        std::this_thread::sleep_for(5ms);
    }
    netwait::setResolver(previous);
    std::sort(ranOn.begin(), ranOn.end());
    const auto threads = std::unique(ranOn.begin(), ranOn.end()) - ranOn.begin();
    EXPECT_EQ(ranOn.size(), 20u);
    // A few: those kept from earlier lookups take turns, and on a busy machine
    // a lookup may come before the last thread is back to waiting. Twenty
    // would be a thread for each.
    EXPECT_LE(threads, 10) << "a thread for each lookup";
}

// The system resolver itself, asking a DNS server on 127.0.0.1 that reads
// every query and answers none; only inside the private namespaces.
TEST(NameLookups, SilentDnsServerInsidePrivateNamespace) {
    if (!std::getenv(kInsideMarker)) GTEST_SKIP() << "runs inside NameLookups.SilentDnsServer";
    const int dns = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const RunFigures figures = runChecks("nowhere.test", 200, 20, 1s);
    const auto endStart = std::chrono::steady_clock::now();
    const bool ended = lookupsEndWithin(5s);
    std::printf("FIGURE SilentDnsServer checks=200 atOnce=20 bound=1000 longest=%lld mostLookupsAlive=%d "
                "lastLookupEndedAfter=%lld\n",
                static_cast<long long>(figures.longestCheck.count()), figures.mostLookupsAlive,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - endStart)
                                           .count()));
    EXPECT_EQ(figures.failures, 200);
    EXPECT_LE(figures.mostLookupsAlive, 20);
    EXPECT_LT(figures.longestCheck, 1s + 3s);
    EXPECT_TRUE(ended) << netwait::activeLookups() << " lookups still alive";
    close(dns);
}

// Starts this test program again in a private network and mount namespace
// (as an unprivileged user namespace where needed) in which /etc/resolv.conf
// names the silent server above: no query can leave the machine.
TEST(NameLookups, SilentDnsServer) {
    if (std::getenv(kInsideMarker)) GTEST_SKIP() << "already inside";
    testpki::TempDir dir;
    // The resolver's own wait is what a lookup its check gave up on lasts.
    testpki::writeFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    testpki::writeFile(dir.file("nsswitch.conf"), "hosts: dns\n");
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const std::string program(self, static_cast<std::size_t>(length));
    const std::string script =
        "ip link set lo up && mount --bind '" + dir.file("resolv.conf") + "' /etc/resolv.conf && mount --bind '" +
        dir.file("nsswitch.conf") + "' /etc/nsswitch.conf && exec env " + kInsideMarker + "=1 '" + program +
        "' --gtest_filter=NameLookups.SilentDnsServerInsidePrivateNamespace";
    testpeers::ChildProcess inside({"unshare", "--map-root-user", "--mount", "--net", "sh", "-c", script});
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (inside.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    const std::string output = inside.output();
    if (output.find("unshare failed") != std::string::npos || output.find("Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "no private namespaces here: " << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    const std::size_t figure = output.find("FIGURE ");
    if (figure != std::string::npos)
        std::printf("%s\n", output.substr(figure, output.find('\n', figure) - figure).c_str());
}

}  // namespace
