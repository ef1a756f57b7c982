// velkor-cli and the proxy variables users set for curl: the connection to
// the server and the CRL fetch read them alike, through a real proxy
// (tinyproxy) to a real server (openssl s_server) and CRL host (lighttpd).
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert_factory.h"
#include "cli_process.h"
#include "test_peers.h"

namespace {

// Fixture shared by every case of the test below: one TLS server whose leaf names a single CRL on
// the local HTTP file server, and a proxy whose log records each request line. Nothing is reset
// between cases, so the test compares the proxy's counters before and after each run rather than
// their totals.
class CliProxy : public ::testing::Test {
protected:
    // The order matters here. The www folder must exist before the CRL is written into it, and the
    // PKI must exist before its files are written and the intermediate signs the CRL. The server
    // starts last, from the chain and leaf key already on disk. The leaf's CRL URL can come from
    // `http` because members are built before this body runs.
    CliProxy() {
        std::filesystem::create_directories(dir.file("www"));
        testpki::PkiProfile profile;
        profile.leafCrlDistributionPoints = {{http.url("/int.crl")}};
        pki = testpki::makeTestPki(profile);
        files = pki.writeFiles(dir.path());
        testpki::writeFile(dir.file("www/int.crl"),
                           testpki::makeCrl({}, pki.intermediates[0].cert.get(), pki.intermediates[0].key.get()));
        server = std::make_unique<testpeers::TlsServer>(
            testpeers::TlsServerOptions{testpeers::TlsStack::OpenSsl, files.chain, files.leafKey});
    }

    std::string target() const { return "127.0.0.1:" + std::to_string(server->port()); }

    // How often the proxy was asked for the tunnel to the server and for the CRL.
    struct Proxied {
        long tunnels = 0;
        long crls = 0;
    };
    // Counts exact lines in the proxy's log. A CONNECT to the server's address is the TLS tunnel,
    // and an absolute-form GET of the CRL URL is the fetch. Both counts only grow across runs.
    Proxied proxied() const {
        const std::vector<std::string> requests = proxy.requests();
        const auto count = [&](const std::string& line) {
            return static_cast<long>(std::count(requests.begin(), requests.end(), line));
        };
        return {count("CONNECT " + target() + " HTTP/1.1"), count("GET " + http.url("/int.crl") + " HTTP/1.1")};
    }

    // Declaration order is construction order. `dir`, `work` and `proxyDir` must come before
    // `http` and `proxy`, which are built from their paths.
    testpki::TempDir dir;
    testpki::TempDir work;
    testpki::TempDir proxyDir;
    testpeers::HttpFileServer http{dir.file("www"), work.path()};
    testpeers::HttpProxy proxy{proxyDir.path()};
    testpki::TestPki pki;
    testpki::PkiFiles files;
    std::unique_ptr<testpeers::TlsServer> server;
};

// all_proxy and ALL_PROXY stand in where no scheme names a proxy; no_proxy
// exempts a host from --proxy's proxy too; "*" means every host only alone.
TEST_F(CliProxy, ConnectionAndFetchesReadTheVariablesAsCurlDoes) {
    // A port found free, so a proxy URL on it should lead nowhere. A case that sets all_proxy to
    // it passes only if another variable or option wins over all_proxy.
    const std::string dead = "http://127.0.0.1:" + std::to_string(testpeers::freePort());
    const struct {
        std::map<std::string, std::string> variables;  // those not named are unset
        std::vector<std::string> options;
        std::string expectedSource;  // empty: direct, for the fetch too
    } cases[] = {
        {{{"all_proxy", proxy.url()}}, {}, "all_proxy"},
        {{{"ALL_PROXY", proxy.url()}}, {}, "ALL_PROXY"},
        {{{"https_proxy", proxy.url()}, {"http_proxy", proxy.url()}, {"all_proxy", dead}}, {}, "https_proxy"},
        {{{"all_proxy", proxy.url()}, {"no_proxy", "*,example.org"}}, {}, "all_proxy"},
        {{{"all_proxy", proxy.url()}, {"no_proxy", "example.org, 127.0.0.1"}}, {}, ""},
        {{{"no_proxy", "127.0.0.1"}}, {"--proxy", proxy.url()}, ""},
        {{{"NO_PROXY", "127.0.0.0/8"}, {"all_proxy", dead}}, {"--proxy", proxy.url()}, ""},
        {{{"no_proxy", "example.org"}, {"all_proxy", dead}}, {"--proxy", proxy.url()}, "the check's setting"},
    };
    for (const auto& c : cases) {
        clitest::CliOptions options;
        // The child trusts the test root through SSL_CERT_FILE, so the chain verifies whichever
        // way the connection goes.
        options.env = {{"SSL_CERT_FILE", files.root}, {"SSL_CERT_DIR", dir.file("www")}};
        std::string shown;
        // Every proxy variable in this list is either set to the case's value or removed.
        // Variables from the test runner's own environment therefore can't change the route.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                 "NO_PROXY"}) {
            const auto set = c.variables.find(name);
            options.env.emplace_back(name, set == c.variables.end() ? std::nullopt
                                                                     : std::optional<std::string>(set->second));
            // `shown` gathers the case's variables and options, so a failure message names the
            // case that failed.
            if (set != c.variables.end()) shown += std::string(name) + "='" + set->second + "' ";
        }
        std::vector<std::string> args{"--json", "--no-cache"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(target());
        for (const std::string& option : c.options) shown += option + " ";

        const Proxied before = proxied();
        const clitest::CliRun run = clitest::runCli(args, options);
        ASSERT_EQ(run.exitCode, 0) << shown << run.out << run.err;
        const Proxied after = proxied();
        const nlohmann::json d = nlohmann::json::parse(run.out).at("results").at(0).at("diagnosis");
        const nlohmann::json& route = d.at("route");
        // Each direct case here sets a no_proxy or NO_PROXY entry that matches 127.0.0.1. A direct
        // route must therefore report the entry that caused it, not just a null proxy.
        const bool viaProxy = !c.expectedSource.empty();
        if (viaProxy) {
            EXPECT_EQ(route.at("proxy"), proxy.url()) << shown;
            EXPECT_EQ(route.at("proxySource"), c.expectedSource) << shown;
        } else {
            EXPECT_TRUE(route.at("proxy").is_null()) << shown << route.dump();
            EXPECT_FALSE(route.at("noProxyEntry").is_null()) << shown << route.dump();
        }
        // With --no-cache the CRL is fetched on every run. A proxied run must add exactly one
        // tunnel and one CRL GET, which shows that the connection and the fetch share the route. A
        // direct run must add neither.
        EXPECT_EQ(after.tunnels - before.tunnels, viaProxy ? 1 : 0) << shown;
        EXPECT_EQ(after.crls - before.crls, viaProxy ? 1 : 0) << shown;
        const nlohmann::json& leaf = d.at("revocation").at("certificates").at(0);
        // "good" shows the CRL was fetched and checked on either route.
        EXPECT_EQ(leaf.at("status"), "good") << shown << leaf.dump();
    }
}

}  // namespace
