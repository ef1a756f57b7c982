// velkor-cli and the addresses of a name: --all-addresses finds the node
// that serves another chain, --connect-to (also per list entry) sends the
// connection elsewhere while the name stays the one checked, a dead first
// address costs its head start only, and proxies from the environment or
// --proxy. Names resolve through a private /etc/hosts.
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cert_factory.h"
#include "cli_process.h"
#include "scoped_env.h"
#include "test_peers.h"

namespace {

using namespace std::chrono_literals;
using clitest::CliOptions;
using clitest::runCli;
using nlohmann::json;
using testpeers::Loopback;
using testpeers::TlsServer;
using testpeers::TlsStack;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A chain for `name`, in a directory of its own.
struct Chain {
    explicit Chain(const std::string& name, long daysLeft = 90) {
        testpki::PkiProfile profile;
        profile.leafCommonName = name;
        profile.leafSans = {testpki::San::dns(name)};
        profile.leafNotAfter = testpki::CertTime::fromNowDays(daysLeft, 43200);
        const testpki::TestPki pki = testpki::makeTestPki(profile);
        files = pki.writeFiles(dir.path());
        leafSha256 = testpki::sha256Hex(pki.leaf.cert.get());
    }
    testpki::TempDir dir;
    testpki::PkiFiles files;
    std::string leafSha256;
};

// One server on 127.0.0.1 and, when its chain is given, one on [::1] on the
// same port, as two addresses of one name; the port is tried again when
// [::1] has it taken. `v6` may be null: then [::1] refuses.
struct NameServers {
    NameServers(const Chain& v4Chain, const Chain* v6Chain) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            v4 = std::make_unique<TlsServer>(
                testpeers::TlsServerOptions(TlsStack::OpenSsl, v4Chain.files.chain, v4Chain.files.leafKey));
            if (!v6Chain) return;
            testpeers::TlsServerOptions options(TlsStack::OpenSsl, v6Chain->files.chain, v6Chain->files.leafKey);
            options.family = Loopback::V6;
            options.port = v4->port();
            try {
                v6 = std::make_unique<TlsServer>(options);
                return;
            } catch (const std::exception&) {
            }
        }
        throw std::runtime_error("no port free on both 127.0.0.1 and ::1");
    }
    int port() const { return v4->port(); }
    std::unique_ptr<TlsServer> v4;
    std::unique_ptr<TlsServer> v6;
};

class CliAddresses : public ::testing::Test {
protected:
    // multi.test has both loopback addresses; single.test only 127.0.0.1.
    CliOptions withHosts() const {
        CliOptions options;
        options.hostsFile = m_dir.file("hosts");
        return options;
    }
    void SetUp() override {
        testpki::writeFile(m_dir.file("hosts"), "127.0.0.1 localhost\n::1 multi.test\n127.0.0.1 multi.test\n"
                                                "127.0.0.1 single.test\n");
    }
    testpki::TempDir m_dir;
    ScopedEnv m_noProxy{"https_proxy", std::nullopt};
    ScopedEnv m_noProxyUpper{"HTTPS_PROXY", std::nullopt};
};

std::set<std::string> addressesOf(const json& group) {
    std::set<std::string> addresses;
    for (const json& address : group["addresses"]) addresses.insert(address.get<std::string>());
    return addresses;
}

TEST_F(CliAddresses, AllAddressesNameTheOneWithAnotherChain) {
    const Chain good("multi.test", 90);
    const Chain stale("multi.test", 3);
    NameServers servers(good, &stale);
    const std::string target = "multi.test:" + std::to_string(servers.port());

    // Several jobs: the addresses are checked at once, the results still in target order.
    const std::string single = "single.test:" + std::to_string(servers.port());
    const clitest::CliRun run = runCli({"--json", "-j", "4", "--all-addresses", target, single, target}, withHosts());
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    const json results = json::parse(run.out)["results"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1]["target"], single);
    EXPECT_EQ(results[1]["allAddresses"]["found"], 1);
    EXPECT_TRUE(results[1]["allAddresses"]["sameChain"].get<bool>());
    EXPECT_EQ(clitest::withoutTimes(results[0]), clitest::withoutTimes(results[2]));
    const json result = results[0];
    EXPECT_TRUE(result["ok"].get<bool>());
    const json& summary = result["allAddresses"];
    EXPECT_EQ(summary["found"], 2);
    EXPECT_EQ(summary["checked"], 2);
    EXPECT_FALSE(summary["sameChain"].get<bool>());
    ASSERT_EQ(summary["chains"].size(), 2u);
    std::set<std::pair<std::string, std::set<std::string>>> chains;
    for (const json& group : summary["chains"])
        chains.insert({group["leafSha256"].get<std::string>(), addressesOf(group)});
    EXPECT_EQ(chains, (std::set<std::pair<std::string, std::set<std::string>>>{
                          {good.leafSha256, {"127.0.0.1"}}, {stale.leafSha256, {"::1"}}}));
    ASSERT_EQ(result["addresses"].size(), 2u);
    for (const json& check : result["addresses"]) {
        const std::string address = check["address"];
        EXPECT_EQ(check["diagnosis"]["route"]["connectTo"], address);
        EXPECT_EQ(check["diagnosis"]["hostName"]["result"], "matches");
        EXPECT_EQ(check["certificates"][0]["sha256"], address == "::1" ? stale.leafSha256 : good.leafSha256);
    }

    const clitest::CliRun text = runCli({"--all-addresses", target}, withHosts());
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_TRUE(contains(text.out, "=== " + target + " at 127.0.0.1 ===")) << text.out;
    EXPECT_TRUE(contains(text.out, "=== " + target + " at ::1 ===")) << text.out;
    EXPECT_TRUE(contains(text.out, "Addresses: 2 addresses, 2 different chains")) << text.out;
    EXPECT_TRUE(contains(text.out, "chain with leaf SHA-256 " + stale.leafSha256 + ": ::1")) << text.out;

    // As a monitoring plugin a difference is CRITICAL, counted in the summary and the performance data.
    const clitest::CliRun plugin = runCli({"--all-addresses", "--warn-days", "1", target}, withHosts());
    EXPECT_EQ(plugin.exitCode, 2) << plugin.out;
    EXPECT_TRUE(contains(plugin.out, "VELKOR CRITICAL - " + target + " 2 addresses, 2 different chains: ")) << plugin.out;
    EXPECT_TRUE(contains(plugin.out, "addresses=2 chains=2 failed=0")) << plugin.out;
}

TEST_F(CliAddresses, AllAddressesWithOneChainAndWithAFailedAddress) {
    const Chain chain("multi.test");
    {
        NameServers servers(chain, &chain);
        const std::string target = "multi.test:" + std::to_string(servers.port());
        const clitest::CliRun plugin = runCli({"--all-addresses", "--warn-days", "1", target}, withHosts());
        EXPECT_EQ(plugin.exitCode, 0) << plugin.out << plugin.err;
        EXPECT_TRUE(contains(plugin.out, "VELKOR OK - " + target + " 2 addresses, same chain at all 2 that answered"))
            << plugin.out;
        EXPECT_TRUE(contains(plugin.out, "addresses=2 chains=1 failed=0")) << plugin.out;
    }
    NameServers onlyV4(chain, nullptr);
    const std::string target = "multi.test:" + std::to_string(onlyV4.port());
    const clitest::CliRun plugin = runCli({"--all-addresses", "--warn-days", "1", target}, withHosts());
    EXPECT_EQ(plugin.exitCode, 2) << plugin.out;
    EXPECT_TRUE(contains(plugin.out, "1 failed: ::1 failed: Connection refused")) << plugin.out;
    EXPECT_TRUE(contains(plugin.out, "addresses=2 chains=1 failed=1")) << plugin.out;

    const clitest::CliRun run = runCli({"--jsonl", "--all-addresses", target}, withHosts());
    EXPECT_EQ(run.exitCode, 1);
    const json result = json::parse(clitest::lines(run.out).front());
    EXPECT_FALSE(result["ok"].get<bool>());
    EXPECT_EQ(result["error"], "1 of 2 addresses failed");
    ASSERT_EQ(result["allAddresses"]["failed"].size(), 1u);
    EXPECT_EQ(result["allAddresses"]["failed"][0]["address"], "::1");
    EXPECT_EQ(result["allAddresses"]["failed"][0]["error"], "Connection refused");

    // A name that does not resolve is one failure, not a sweep.
    const clitest::CliRun missing = runCli({"--all-addresses", "missing.test:443"}, withHosts());
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(contains(missing.out, "missing.test:443: Name not found: missing.test")) << missing.out;
}

// The dead first address of a name: the check still succeeds, in about its
// head start rather than the connect wait, and says which address it used.
TEST_F(CliAddresses, DeadFirstAddressIsPassedOver) {
    const Chain chain("multi.test");
    NameServers servers(chain, nullptr);
    const testpeers::SilentListener dead(Loopback::V6, servers.port());
    const clitest::CliRun run =
        runCli({"--json", "--timeout", "20", "multi.test:" + std::to_string(servers.port())}, withHosts());
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    const json route = json::parse(run.out)["results"][0]["diagnosis"]["route"];
    EXPECT_EQ(route["usedAddress"], "127.0.0.1");
    ASSERT_EQ(route["attempts"].size(), 2u);
    EXPECT_EQ(route["attempts"][0]["address"], "::1");
    EXPECT_FALSE(route["attempts"][0]["connected"].get<bool>());
    EXPECT_LT(run.elapsed, 250ms + 10s);  // far below the 20 s the dead address could cost
}

TEST_F(CliAddresses, ConnectToSendsTheConnectionElsewhere) {
    const Chain chain("chosen.test");
    NameServers servers(chain, nullptr);
    const std::string port = std::to_string(servers.port());
    const struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"--json", "--connect-to", "127.0.0.1", "chosen.test:" + port}, ""},
        {{"--json", "--connect-to", "127.0.0.1:" + port, "chosen.test:1"}, ""},
        {{"--json", "-i", "-"}, "chosen.test:" + port + " connect-to=127.0.0.1\n"},
        {{"--json", "--connect-to", "192.0.2.1", "-i", "-"}, "chosen.test:1  connect-to=127.0.0.1:" + port + "\n"},
    };
    for (const auto& c : cases) {
        CliOptions options;
        options.input = c.input;
        const clitest::CliRun run = runCli(c.args, options);  // no hosts file: chosen.test resolves nowhere
        ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
        const json result = json::parse(run.out)["results"][0];
        EXPECT_EQ(result["address"], "127.0.0.1");
        EXPECT_EQ(result["host"], "chosen.test");
        EXPECT_EQ(result["diagnosis"]["hostName"]["result"], "matches");
        EXPECT_EQ(result["diagnosis"]["route"]["connectTo"], "127.0.0.1");
        EXPECT_EQ(result["diagnosis"]["connection"]["port"], servers.port());
    }
    const clitest::CliRun text = runCli({"--connect-to", "127.0.0.1", "chosen.test:" + port});
    EXPECT_TRUE(contains(text.out, "=== chosen.test:" + port + " at 127.0.0.1 ===")) << text.out;
    EXPECT_TRUE(contains(text.out, "Address: 127.0.0.1, chosen instead of the host's own")) << text.out;
}

TEST_F(CliAddresses, ConnectToThatIsNoAddressIsRefused) {
    for (const std::string bad : {"example.org", "[2001:db8::1]443", "[::1", "127.0.0.1:0", "127.0.0.1:x", "1.2.3", ""}) {
        const clitest::CliRun run = runCli({"--connect-to", bad, "example.org"});
        EXPECT_EQ(run.exitCode, 2) << bad;
        EXPECT_TRUE(contains(run.err, "--connect-to")) << run.err;
    }
    const clitest::CliRun both = runCli({"--connect-to", "127.0.0.1", "--all-addresses", "example.org"});
    EXPECT_EQ(both.exitCode, 2);

    CliOptions options;
    options.input = "example.org connect-to=example.net\nexample.org port=443\n";
    const clitest::CliRun listed = runCli({"-i", "-"}, options);
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_TRUE(contains(listed.out, "stdin:1: example.org connect-to=example.net: connect-to is not an IP address"))
        << listed.out;
    EXPECT_TRUE(contains(listed.out, "stdin:2: example.org port=443: unexpected text after the target")) << listed.out;
}

// The proxy of the environment, --proxy and --no-proxy; the proxy's password
// is never printed, in any output format or in the diagnostic lines.
TEST_F(CliAddresses, ProxyFromTheEnvironmentOrTheCommandLine) {
    const Chain chain("127.0.0.1");
    NameServers servers(chain, nullptr);
    testpki::TempDir dir;
    testpeers::TinyProxy proxy({dir.path(), {servers.port()}, "carol", "pr0xy-pass"});
    const std::string target = "127.0.0.1:" + std::to_string(servers.port());
    const std::string withCredentials = "http://carol:pr0xy-pass@127.0.0.1:" + std::to_string(proxy.port());

    CliOptions environment;
    environment.env = {{"https_proxy", withCredentials}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
    const clitest::CliRun run = runCli({"--json", "-v", target}, environment);
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    const json route = json::parse(run.out)["results"][0]["diagnosis"]["route"];
    EXPECT_EQ(route["proxy"], proxy.url());
    EXPECT_EQ(route["proxySource"], "https_proxy");
    EXPECT_TRUE(route["proxyAuthentication"].get<bool>());
    EXPECT_FALSE(contains(run.out + run.err, "pr0xy-pass"));

    const clitest::CliRun direct = runCli({"--json", "--no-proxy", target}, environment);
    ASSERT_EQ(direct.exitCode, 0) << direct.err;
    EXPECT_TRUE(json::parse(direct.out)["results"][0]["diagnosis"]["route"]["proxy"].is_null());

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--proxy", withCredentials, "--trace", target},
          std::vector<std::string>{"--proxy", withCredentials, "--require-trusted", target},
          std::vector<std::string>{"--proxy", "http://carol:wrong-pass@127.0.0.1:" + std::to_string(proxy.port()),
                                   "-v", "--json", target}}) {
        const clitest::CliRun shown = runCli(args);
        for (const char* secret : {"pr0xy-pass", "wrong-pass", "carol:"})
            EXPECT_FALSE(contains(shown.out + shown.err, secret)) << shown.out << shown.err;
    }
    const clitest::CliRun refused = runCli(
        {"--proxy", "http://carol:wrong-pass@127.0.0.1:" + std::to_string(proxy.port()), target});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.out, target + ": Proxy " + proxy.url() + " answered: HTTP/1.0 401 Unauthorized"))
        << refused.out;
}

}  // namespace
