// Clients that do not behave: bytes that are no HTTP, bad encodings, huge
// query strings, clients that stop halfway, a thousand requests at once.
// The exporter answers each as it can and goes on serving, and no probe it
// took is lost.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cert_factory.h"
#include "concurrent_servers.h"
#include "exporter_peers.h"
#include "scoped_env.h"
#include "test_peers.h"

namespace {

using namespace std::chrono_literals;
using exportertest::sample;

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = testpeers::loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Whether `received` holds a whole response: its headers and the body they announce.
bool whole(const std::string& received) {
    const std::size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::size_t length = received.find("Content-Length: ");
    if (length == std::string::npos || length > end) return true;
    return received.size() >= end + 4 + std::stoul(received.substr(length + 16));
}

// Sends `bytes` and reads until a whole response came, the server closed, or `limit` passed.
std::string talk(int port, const std::string& bytes, std::chrono::milliseconds limit = 30s) {
    const int fd = connectTo(port);
    if (fd < 0) return "(no connection)";
    testpeers::sendAll(fd, bytes);
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (!whole(received)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return received;
}

int statusOf(const std::string& response) {
    if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
    return std::atoi(response.c_str() + 9);
}

std::string bodyOf(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

struct Fleet {
    Fleet() : pki(testpki::makeTestPki({})), files(pki.writeFiles(dir.path())), server(files.chain, files.leafKey) {}
    testpki::TempDir dir;
    testpki::TestPki pki;
    testpki::PkiFiles files;
    testpeers::ConcurrentTlsServer server;
};

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

std::string probeRequest(int port) {
    return "GET /probe?target=127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: exporter\r\nConnection: close\r\n\r\n";
}

TEST(ExporterHostile, AnswersBadBytesAndKeepsServing) {
    const Fleet fleet;
    const ScopedEnv trust("SSL_CERT_FILE", fleet.files.root);
    const ScopedEnv noDirectory("SSL_CERT_DIR", fleet.dir.path());
    exportertest::Exporter exporter;
    const int port = exporter.port();
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int> statuses;  // what may come back; 0: the connection closed without an answer
    };
    const Case cases[] = {
        {"BadPercentEncoding", "GET /probe?target=%ZZ%G1%%%2 HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
        {"RawHighBytes", "GET /probe?target=\xff\xfe\xc3\x28.example HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
        {"EscapeInPath", "GET /\x1b[2J HTTP/1.1\r\nHost: x\r\n\r\n", {400, 404}},
        {"TlsToPlainPort", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, '\0'), {0, 400}},
        {"NoVersion", "GET /metrics\r\n\r\n", {0, 400, 505}},
        {"UnknownVersion", "GET /metrics HTTP/9.9\r\nHost: x\r\n\r\n", {0, 400, 505}},
        {"HeaderWithoutColon", "GET /metrics HTTP/1.1\r\nHost: x\r\nnonsense\r\n\r\n", {0, 400}},
        {"NoHost", "GET /metrics HTTP/1.1\r\n\r\n", {400}},
        {"HugeHeader", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'b') + "\r\n\r\n", {0, 400, 413, 431}},
        {"HugeQuery", "GET /probe?target=" + std::string(1000000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", {0, 400, 414}},
        {"ManyParameters", "GET /probe?" + repeated("target=a&", 300) + " HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
        // More than the library has room to record: it cannot answer, and drops the connection later.
        {"ThousandsOfParameters", "GET /probe?" + repeated("a&", 20000) + " HTTP/1.1\r\nHost: x\r\n\r\n", {0, 400, 414, 431}},
        {"BodyOnGet", "GET /probe?target=a.example HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", {400}},
        {"ChunkedBody", "POST /probe HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {405}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A request the server waits to see the end of is given up on after a while.
        const std::string response = talk(port, c.bytes, 5s);
        const int status = statusOf(response);
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
            << status << ": " << response.substr(0, 300);
        // Whatever came back is safe to print: no control bytes but line ends.
        const std::string body = bodyOf(response);
        EXPECT_TRUE(std::none_of(body.begin(), body.end(), [](char ch) {
            return static_cast<unsigned char>(ch) < 0x20 && ch != '\n' && ch != '\r' && ch != '\t';
        })) << body;
        // And the exporter still probes.
        const std::string after = talk(port, probeRequest(fleet.server.port()));
        ASSERT_EQ(statusOf(after), 200) << after.substr(0, 300) << exporter.output();
        EXPECT_EQ(sample(bodyOf(after), "velkor_probe_success"), 1);
    }
    EXPECT_TRUE(exporter.running());
}

// Clients that connect and stop halfway hold a connection each, never the server.
TEST(ExporterHostile, SlowClientsHoldUpNobody) {
    const Fleet fleet;
    const ScopedEnv trust("SSL_CERT_FILE", fleet.files.root);
    const ScopedEnv noDirectory("SSL_CERT_DIR", fleet.dir.path());
    exportertest::Exporter exporter;
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(exporter.port());
        ASSERT_GE(fd, 0);
        // Half a request line, a whole header block without its end, or nothing at all.
        const std::string start[] = {"GET /pro", "GET /metrics HTTP/1.1\r\nHost: x\r\n", ""};
        testpeers::sendAll(fd, start[i % 3]);
        slow.push_back(fd);
    }
    for (int i = 0; i < 5; ++i) {
        const exportertest::Reply reply = exportertest::get(exporter.url("/probe?target=127.0.0.1:" + std::to_string(fleet.server.port())));
        ASSERT_EQ(reply.status, 200) << reply.error;
        EXPECT_EQ(sample(reply.body, "velkor_probe_success"), 1);
    }
    for (const int fd : slow) close(fd);
}

// A thousand requests at once: every one gets a whole answer, a probe or a
// 503, and the exporter's own counts add up to exactly what was answered.
TEST(ExporterHostile, AThousandParallelProbesLoseNothing) {
    const Fleet fleet;
    const ScopedEnv trust("SSL_CERT_FILE", fleet.files.root);
    const ScopedEnv noDirectory("SSL_CERT_DIR", fleet.dir.path());
    constexpr int kMaxProbes = 50;
    exportertest::Exporter exporter({"--max-probes", std::to_string(kMaxProbes)});
    constexpr int kRequests = 1000;
    const std::string request = probeRequest(fleet.server.port());

    std::vector<int> fds;
    for (int i = 0; i < kRequests; ++i) {
        const int fd = connectTo(exporter.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
    }
    for (const int fd : fds) testpeers::sendAll(fd, request);
    std::vector<std::string> responses(kRequests);
    std::vector<bool> done(kRequests, false);
    int open = kRequests;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<int> which;
        for (int i = 0; i < kRequests; ++i)
            if (!done[i]) {
                waiting.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        if (poll(waiting.data(), waiting.size(), 1000) <= 0) continue;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (!(waiting[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = recv(waiting[k].fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                responses[which[k]].append(buffer, static_cast<std::size_t>(n));
            } else {
                done[which[k]] = true;
                --open;
            }
        }
    }
    for (const int fd : fds) close(fd);
    ASSERT_EQ(open, 0) << "requests without a whole answer";

    int probed = 0;
    int busy = 0;
    for (const std::string& response : responses) {
        const int status = statusOf(response);
        ASSERT_TRUE(status == 200 || status == 503) << response.substr(0, 300);
        if (status == 503) {
            ++busy;
            EXPECT_EQ(bodyOf(response).rfind("busy: ", 0), 0u);
            continue;
        }
        ++probed;
        EXPECT_EQ(sample(bodyOf(response), "velkor_probe_success"), 1) << bodyOf(response).substr(0, 2000);
    }
    EXPECT_GE(probed, kMaxProbes);
    const exportertest::Reply metrics = exportertest::get(exporter.url("/metrics"));
    EXPECT_EQ(sample(metrics.body, "velkor_exporter_probes_total", {{"result", "success"}}), probed);
    EXPECT_EQ(sample(metrics.body, "velkor_exporter_probes_total", {{"result", "failure"}}), std::nullopt);
    EXPECT_EQ(sample(metrics.body, "velkor_exporter_requests_refused_total", {{"reason", "busy"}}).value_or(0), busy);
    EXPECT_EQ(sample(metrics.body, "velkor_exporter_probes_in_flight"), 0);
    EXPECT_TRUE(exporter.running());
}

}  // namespace
