// How a check reaches its server: every address of a name raced (a dead
// first address costs a head start, not the whole wait), a chosen address in
// place of the name's, and HTTP proxies, real (tinyproxy) and misbehaving.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include "cert_factory.h"
#include "log_capture.h"
#include "net/address_race.h"
#include "net/network_wait.h"
#include "net/proxy_config.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/address_lookup.h"
#include "velkor/ssl_checker.h"

namespace {

using namespace std::chrono_literals;
using testpeers::Loopback;
using testpeers::ScriptedServer;
using testpeers::SilentListener;
using testpeers::TinyProxy;
using testpeers::TlsServer;
using testpeers::TlsStack;

// Stands in for DNS: each name has the addresses listed, on the port asked
// for; any other name is not found. Restores the system's resolver on destruction.
class ScopedResolver {
public:
    explicit ScopedResolver(std::map<std::string, std::vector<std::string>> names) {
        m_previous = netwait::setResolver([names = std::move(names)](const std::string& host, const std::string& service,
                                                                     std::vector<netwait::ResolvedAddress>& found) {
            const auto entry = names.find(host);
            if (entry == names.end()) return EAI_NONAME;
            for (const std::string& address : entry->second) {
                netwait::ResolvedAddress resolved;
                if (netwait::parseNumericAddress(address, std::stoi(service), resolved)) found.push_back(resolved);
            }
            return found.empty() ? EAI_NONAME : 0;
        });
    }
    ~ScopedResolver() { netwait::setResolver(m_previous); }
    ScopedResolver(const ScopedResolver&) = delete;
    ScopedResolver& operator=(const ScopedResolver&) = delete;

private:
    netwait::Resolver m_previous;
};

// A PKI whose leaf names `name`, written into its own directory, and trusted.
struct Site {
    explicit Site(const std::string& name, long daysLeft = 90) {
        testpki::PkiProfile profile;
        profile.leafCommonName = name;
        profile.leafSans = {testpki::San::dns(name)};
        profile.leafNotAfter = testpki::CertTime::fromNowDays(daysLeft);
        const testpki::TestPki pki = testpki::makeTestPki(profile);
        files = pki.writeFiles(dir.path());
        leafSha256 = testpki::sha256Hex(pki.leaf.cert.get());
    }
    testpki::TempDir dir;
    testpki::PkiFiles files;
    std::string leafSha256;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

netwait::ResolvedAddress address(const std::string& text) {
    netwait::ResolvedAddress resolved;
    EXPECT_TRUE(netwait::parseNumericAddress(text, 443, resolved)) << text;
    return resolved;
}

std::vector<std::string> numeric(const std::vector<netwait::ResolvedAddress>& addresses) {
    std::vector<std::string> texts;
    for (const auto& a : addresses) texts.push_back(netwait::numericAddress(a));
    return texts;
}

// ---------------------------------------------------------------- several addresses

TEST(AddressOrder, FamiliesTakeTurnsStartingWithTheFirst) {
    EXPECT_EQ(numeric(netwait::interleaveFamilies(
                  {address("2001:db8::1"), address("2001:db8::2"), address("192.0.2.1"), address("192.0.2.2")})),
              (std::vector<std::string>{"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}));
    EXPECT_EQ(numeric(netwait::interleaveFamilies({address("192.0.2.1"), address("2001:db8::1"), address("2001:db8::2"),
                                                   address("2001:db8::3")})),
              (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "2001:db8::2", "2001:db8::3"}));
    EXPECT_EQ(numeric(netwait::interleaveFamilies({address("192.0.2.1"), address("192.0.2.2")})),
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_TRUE(netwait::interleaveFamilies({}).empty());
}

// The first address drops packets: the second one is tried after the head
// start and wins; the dead one is closed and named.
TEST(AddressRacing, DeadFirstAddressCostsOnlyItsHeadStart) {
    const Site site("racing.test");
    ScopedEnv certFile("SSL_CERT_FILE", site.files.root);
    TlsServer good({TlsStack::OpenSsl, site.files.chain, site.files.leafKey});
    const SilentListener dead(Loopback::V6, good.port());
    ScopedResolver resolver({{"racing.test", {"::1", "127.0.0.1"}}});

    SSLChecker checker;
    checker.setHandshakeTimeout(10s);
    std::vector<CheckProgress> progress;
    checker.setProgressObserver([&progress](const CheckProgress& p) { progress.push_back(p); });
    CertificateChain chain;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(checker.checkCertificate("racing.test", good.port(), chain)) << diagnosisText(checker.diagnosis());
    const auto took = std::chrono::steady_clock::now() - start;

    const CheckDiagnosis& d = checker.diagnosis();
    EXPECT_TRUE(d.trust.trusted);
    EXPECT_EQ(d.hostName.result, HostMatch::Matches);
    // The dead address's head start, not the 10 s connect wait; slack for a loaded machine.
    EXPECT_LT(took, 250ms + 3s);
    EXPECT_GE(d.timings.connectMs, 240);
    ASSERT_EQ(d.route.attempts.size(), 2u);
    EXPECT_EQ(d.route.attempts[0].address, "::1");
    EXPECT_FALSE(d.route.attempts[0].connected);
    EXPECT_TRUE(contains(d.route.attempts[0].outcome, "given up when 127.0.0.1 connected")) << d.route.attempts[0].outcome;
    EXPECT_EQ(d.route.attempts[1].address, "127.0.0.1");
    EXPECT_TRUE(d.route.attempts[1].connected);
    EXPECT_GE(d.route.attempts[1].startedMs, 240);
    EXPECT_EQ(d.route.usedAddress, "127.0.0.1");
    EXPECT_EQ(d.connection.address, "127.0.0.1");
    EXPECT_EQ(d.route.lookedUp, "racing.test");
    EXPECT_EQ(d.route.addresses, (std::vector<std::string>{"::1", "127.0.0.1"}));

    const std::string text = diagnosisText(d);
    EXPECT_TRUE(contains(text, "Addresses: racing.test has 2 addresses: ::1, 127.0.0.1")) << text;
    EXPECT_TRUE(contains(text, "Address used: 127.0.0.1 port " + std::to_string(good.port()))) << text;

    // Each address is reported as it is tried, then the handshake.
    std::vector<std::string> connecting;
    for (const CheckProgress& p : progress)
        if (p.stage == CheckStage::Connecting) connecting.push_back(p.detail);
    const std::string port = std::to_string(good.port());
    EXPECT_EQ(connecting, (std::vector<std::string>{"[::1]:" + port, "127.0.0.1:" + port}));
    ASSERT_FALSE(progress.empty());
}

// A refused address hands over at once, without waiting for the delay.
TEST(AddressRacing, RefusedAddressHandsOverAtOnce) {
    const Site site("refused-first.test");
    ScopedEnv certFile("SSL_CERT_FILE", site.files.root);
    TlsServer good({TlsStack::OpenSsl, site.files.chain, site.files.leafKey});
    ScopedResolver resolver({{"refused-first.test", {"127.0.0.2", "127.0.0.1"}}});
    SSLChecker checker;
    CertificateChain chain;
    ASSERT_TRUE(checker.checkCertificate("refused-first.test", good.port(), chain));
    const ConnectionRoute& route = checker.diagnosis().route;
    ASSERT_EQ(route.attempts.size(), 2u);
    EXPECT_EQ(route.attempts[0].outcome, "Connection refused");
    EXPECT_LT(route.attempts[1].startedMs, 200);
    EXPECT_EQ(route.usedAddress, "127.0.0.1");
}

// Every address dead or refusing: one failure that names each address's
// reason, within the check's bound, and the specified failure lines.
TEST(AddressRacing, EveryAddressDeadFailsNamingEachWithinTheBound) {
    SilentListener silentV6(Loopback::V6);
    const SilentListener silentV4(Loopback::V4, silentV6.port());
    ScopedResolver resolver({{"all-dead.test", {"::1", "127.0.0.1", "127.0.0.2"}}});
    SSLChecker checker;
    checker.setHandshakeTimeout(1500ms);
    LogCapture log;
    CertificateChain chain;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(checker.checkCertificate("all-dead.test", silentV6.port(), chain));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms + 5s);

    const CheckDiagnosis& d = checker.diagnosis();
    EXPECT_EQ(d.failure.stage, FailureStage::Connect);
    const std::string port = std::to_string(silentV6.port());
    EXPECT_TRUE(contains(d.failure.reason, "None of the 3 addresses of all-dead.test answered: ")) << d.failure.reason;
    EXPECT_TRUE(contains(d.failure.reason, "[::1]:" + port + " no answer within ")) << d.failure.reason;
    EXPECT_TRUE(contains(d.failure.reason, "127.0.0.1:" + port + " no answer within ")) << d.failure.reason;
    EXPECT_TRUE(contains(d.failure.reason, "127.0.0.2:" + port + " Connection refused")) << d.failure.reason;
    EXPECT_EQ(d.route.attempts.size(), 3u);
    EXPECT_EQ(log.count("SSLChecker: SSL handshake failed with error code: 5"), 1u);
    EXPECT_EQ(log.count("SSLChecker: I/O error occurred"), 1u);
    EXPECT_FALSE(checker.sslTrace().empty());
}

// A thousand addresses: a bounded number are tried and listed, and the
// diagnosis says how many there were and what the cap is.
TEST(AddressRacing, ThousandAddressesAreCapped) {
    std::vector<std::string> many;
    for (int i = 0; i < 1000; ++i) many.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    ScopedResolver resolver({{"many.test", many}});
    const int port = testpeers::freePort();

    SSLChecker checker;
    checker.setHandshakeTimeout(5s);
    CertificateChain chain;
    EXPECT_FALSE(checker.checkCertificate("many.test", port, chain));
    const CheckDiagnosis& d = checker.diagnosis();
    EXPECT_EQ(d.route.addressCount, 1000u);
    EXPECT_EQ(d.route.addresses.size(), netwait::kMaxAddressesTried);
    EXPECT_EQ(d.route.attempts.size(), netwait::kMaxAddressesTried);
    EXPECT_TRUE(contains(d.failure.reason, "None of the 16 addresses tried (of 1000, at most 16 are tried)"))
        << d.failure.reason;
    EXPECT_TRUE(contains(diagnosisText(d), "many.test has 1000 addresses")) << diagnosisText(d);

    const AddressLookup lookup = lookUpAddresses("many.test", port, 5s);
    ASSERT_TRUE(lookup.succeeded());
    EXPECT_EQ(lookup.found, 1000u);
    EXPECT_EQ(lookup.addresses.size(), kMaxAddressesChecked);
    EXPECT_EQ(lookup.addresses.front(), "127.1.0.1");
}

TEST(AddressLookups, NamesAddressesAndFailures) {
    ScopedResolver resolver({{"two.test", {"::1", "127.0.0.1"}}});
    const AddressLookup two = lookUpAddresses("two.test", 443, 5s);
    EXPECT_EQ(two.addresses, (std::vector<std::string>{"::1", "127.0.0.1"}));
    EXPECT_EQ(two.found, 2u);
    const AddressLookup literal = lookUpAddresses("[::1]", 443, 5s);
    EXPECT_EQ(literal.addresses, std::vector<std::string>{"::1"});
    const AddressLookup missing = lookUpAddresses("missing.test", 443, 5s);
    EXPECT_EQ(missing.failure.stage, FailureStage::NameLookup);
    EXPECT_EQ(missing.failure.reason, "Name not found: missing.test");
}

// ---------------------------------------------------------------- a chosen address

// The connection goes to the chosen address; the name stays what is checked
// (server name, host match), and it is never looked up.
TEST(ConnectTo, ConnectsThereAndChecksTheName) {
    const Site site("chosen.test");
    ScopedEnv certFile("SSL_CERT_FILE", site.files.root);
    testpeers::TlsServerOptions v6Options(TlsStack::OpenSsl, site.files.chain, site.files.leafKey);
    v6Options.family = Loopback::V6;
    TlsServer server(v6Options);
    ScopedResolver resolver({});  // no name resolves

    SSLChecker checker;
    checker.setConnectTo("[::1]", server.port());
    CertificateChain chain;
    ASSERT_TRUE(checker.checkCertificate("chosen.test", 1, chain)) << diagnosisText(checker.diagnosis());
    const CheckDiagnosis& d = checker.diagnosis();
    EXPECT_EQ(d.hostName.result, HostMatch::Matches);
    EXPECT_EQ(d.route.connectTo, "::1");
    EXPECT_TRUE(d.route.lookedUp.empty());
    EXPECT_EQ(d.connection.address, "::1");
    EXPECT_EQ(d.connection.port, server.port());
    EXPECT_TRUE(contains(diagnosisText(d), "Address: ::1, chosen instead of the host's own")) << diagnosisText(d);

    // Without a port of its own the chosen address is asked on the checked port.
    SSLChecker samePort;
    samePort.setConnectTo("::1");
    EXPECT_TRUE(samePort.checkCertificate("chosen.test", server.port(), chain));
}

TEST(ConnectTo, TextThatIsNoAddressIsRefusedAsInput) {
    ScriptedServer server(ScriptedServer::silent());
    for (const std::string& bad : {std::string("example.org"), std::string("127.0.0.1:443"), std::string("::1]"),
                                   std::string("127.0.0.1\0x", 11), std::string("1.2.3")}) {
        SSLChecker checker;
        checker.setConnectTo(bad, server.port());
        CertificateChain chain;
        EXPECT_FALSE(checker.checkCertificate("127.0.0.1", server.port(), chain)) << bad;
        EXPECT_EQ(checker.diagnosis().failure.stage, FailureStage::Input) << bad;
        EXPECT_TRUE(contains(checker.diagnosis().failure.reason, "Not an IP address to connect to"));
    }
    EXPECT_EQ(server.connections(), 0);
}

// ---------------------------------------------------------------- through a proxy

ProxySetting explicitProxy(const std::string& url) { return ProxySetting{ProxySetting::Source::Explicit, url}; }

// Everything the check shows of itself, to look for what must never be there.
std::string everythingShown(const SSLChecker& checker, const LogCapture& log) {
    return diagnosisText(checker.diagnosis()) + diagnosisVerdict(checker.diagnosis()) + joinedLines(log.lines()) +
           joinedLines(checker.sslTrace());
}

struct ProxiedSite {
    ProxiedSite() : site("127.0.0.1"), server({TlsStack::OpenSsl, site.files.chain, site.files.leafKey}) {}
    Site site;
    TlsServer server;
};

TEST(Proxy, TunnelsThroughTinyproxy) {
    ProxiedSite target;
    ScopedEnv certFile("SSL_CERT_FILE", target.site.files.root);
    testpki::TempDir dir;
    TinyProxy proxy({dir.path(), {target.server.port()}, {}, {}});

    SSLChecker checker;
    checker.setProxy(explicitProxy(proxy.url()));
    std::vector<CheckProgress> progress;
    checker.setProgressObserver([&progress](const CheckProgress& p) { progress.push_back(p); });
    LogCapture log;
    CertificateChain chain;
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", target.server.port(), chain))
        << diagnosisText(checker.diagnosis()) << proxy.output();
    const CheckDiagnosis& d = checker.diagnosis();
    EXPECT_TRUE(d.trust.trusted);
    EXPECT_EQ(d.route.proxy, proxy.url());
    EXPECT_EQ(d.route.proxySource, "the check's setting");
    EXPECT_TRUE(contains(d.route.proxyAnswer, " 200 ")) << d.route.proxyAnswer;
    EXPECT_EQ(d.route.usedAddress, "127.0.0.1");
    EXPECT_EQ(d.route.usedPort, proxy.port());
    EXPECT_EQ(d.connection.port, target.server.port());
    EXPECT_TRUE(contains(proxy.output(), "CONNECT 127.0.0.1:" + std::to_string(target.server.port()))) << proxy.output();
    const std::string text = diagnosisText(d);
    EXPECT_TRUE(contains(text, "Proxy: " + proxy.url() + " (from the check's setting), answered: HTTP/1.")) << text;
    EXPECT_TRUE(contains(text, "tunnel ")) << text;
    EXPECT_EQ(log.count("SSLChecker: Connecting through proxy " + proxy.url() + " (the check's setting)"), 1u);
    const auto proxied = std::find_if(progress.begin(), progress.end(),
                                      [](const CheckProgress& p) { return p.stage == CheckStage::Proxy; });
    ASSERT_NE(proxied, progress.end());
    EXPECT_EQ(proxied->detail, proxy.url());
}

// The environment names the proxy as curl reads it: the scheme's own variable
// before all_proxy, the lower-case name first, an empty one as unset; no_proxy
// exempts hosts, from the check's own proxy too, and "*" only as the whole list.
TEST(Proxy, FollowsTheEnvironment) {
    ProxiedSite target;
    ScopedEnv certFile("SSL_CERT_FILE", target.site.files.root);
    testpki::TempDir dir;
    TinyProxy proxy({dir.path(), {target.server.port()}, {}, {}});
    const std::string dead = "http://127.0.0.1:" + std::to_string(testpeers::freePort());
    const std::string environment = "environment";
    const struct {
        std::map<std::string, std::string> variables;  // those not named are unset
        std::string setting;                           // a proxy URL for the check, or "environment"
        std::string expectedSource;                    // empty: direct
    } cases[] = {
        {{{"https_proxy", proxy.url()}}, environment, "https_proxy"},
        {{{"HTTPS_PROXY", proxy.url()}}, environment, "HTTPS_PROXY"},
        {{{"https_proxy", proxy.url()}, {"HTTPS_PROXY", dead}}, environment, "https_proxy"},
        {{{"https_proxy", proxy.url()}, {"no_proxy", "example.org, 127.0.0.0/8"}}, environment, ""},
        {{{"https_proxy", proxy.url()}, {"no_proxy", "*"}}, environment, ""},
        {{{"https_proxy", proxy.url()}, {"no_proxy", "example.org,.test"}}, environment, "https_proxy"},
        {{}, environment, ""},
        {{{"all_proxy", proxy.url()}}, environment, "all_proxy"},
        {{{"ALL_PROXY", proxy.url()}}, environment, "ALL_PROXY"},
        {{{"all_proxy", proxy.url()}, {"ALL_PROXY", dead}}, environment, "all_proxy"},
        {{{"HTTPS_PROXY", proxy.url()}, {"all_proxy", dead}}, environment, "HTTPS_PROXY"},
        {{{"https_proxy", ""}, {"all_proxy", proxy.url()}}, environment, "all_proxy"},
        {{{"all_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}, environment, ""},
        {{{"all_proxy", proxy.url()}, {"no_proxy", "*,example.org"}}, environment, "all_proxy"},
        {{{"all_proxy", proxy.url()}, {"no_proxy", "example.org *"}}, environment, "all_proxy"},
        {{{"https_proxy", proxy.url()}, {"no_proxy", ""}, {"NO_PROXY", "127.0.0.1"}}, environment, ""},
        {{{"no_proxy", "127.0.0.1"}}, dead, ""},
        {{{"NO_PROXY", "127.0.0.0/8"}}, dead, ""},
        {{{"no_proxy", "*"}}, dead, ""},
        {{{"no_proxy", "example.org"}, {"https_proxy", dead}}, proxy.url(), "the check's setting"},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<ScopedEnv>> scoped;
        std::string shown;
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            const auto set = c.variables.find(name);
            scoped.push_back(std::make_unique<ScopedEnv>(
                name, set == c.variables.end() ? std::nullopt : std::optional<std::string>(set->second)));
            if (set != c.variables.end()) shown += std::string(name) + "='" + set->second + "' ";
        }
        shown += "setting " + c.setting;
        SSLChecker checker;
        if (c.setting != environment) checker.setProxy(explicitProxy(c.setting));
        CertificateChain chain;
        ASSERT_TRUE(checker.checkCertificate("127.0.0.1", target.server.port(), chain))
            << shown << ": " << diagnosisText(checker.diagnosis());
        const ConnectionRoute& route = checker.diagnosis().route;
        EXPECT_EQ(route.proxySource, c.expectedSource) << shown;
        EXPECT_EQ(route.proxy.empty(), c.expectedSource.empty()) << shown;
        const bool exempted = c.variables.count("no_proxy") + c.variables.count("NO_PROXY") > 0 && c.expectedSource.empty();
        if (exempted) {
            const std::string text = diagnosisText(checker.diagnosis());
            EXPECT_TRUE(contains(text, "Proxy: none, the host matches " + route.noProxyEntry + " in " +
                                           route.noProxyVariable))
                << shown << "\n" << text;
            EXPECT_FALSE(route.noProxyEntry.empty()) << shown;
        }
    }
    // No proxy at all, whatever the environment says.
    ScopedEnv lower("https_proxy", proxy.url());
    SSLChecker direct;
    direct.setProxy(ProxySetting{ProxySetting::Source::None, {}});
    CertificateChain chain;
    ASSERT_TRUE(direct.checkCertificate("127.0.0.1", target.server.port(), chain));
    EXPECT_TRUE(direct.diagnosis().route.proxy.empty());
}

// Basic authentication from the URL's user and password; the password never
// appears in the diagnosis, the lines or the trace, whether it works or not.
TEST(Proxy, AuthenticatesAndNeverShowsTheCredentials) {
    ProxiedSite target;
    ScopedEnv certFile("SSL_CERT_FILE", target.site.files.root);
    testpki::TempDir dir;
    TinyProxy proxy({dir.path(), {target.server.port()}, "alice", "s3cr3t-pw"});
    const std::string port = std::to_string(proxy.port());
    const struct {
        std::string url;
        bool works;
        std::string refusal;  // tinyproxy's status line when it refuses
    } cases[] = {
        {"http://alice:s3cr3t-pw@127.0.0.1:" + port, true, ""},
        {"http://alice:s3cr3t%2Dpw@127.0.0.1:" + port + "/", true, ""},  // percent-encoded
        {"http://alice:wr0ng-pw@127.0.0.1:" + port, false, "HTTP/1.0 401 Unauthorized"},
        {"http://127.0.0.1:" + port, false, "HTTP/1.0 407 Proxy Authentication Required"},
    };
    for (const auto& c : cases) {
        SSLChecker checker;
        checker.setProxy(explicitProxy(c.url));
        LogCapture log;
        CertificateChain chain;
        EXPECT_EQ(checker.checkCertificate("127.0.0.1", target.server.port(), chain), c.works) << c.url;
        const CheckDiagnosis& d = checker.diagnosis();
        if (!c.works) {
            EXPECT_EQ(d.failure.stage, FailureStage::Proxy);
            EXPECT_EQ(d.failure.reason, "Proxy http://127.0.0.1:" + port + " answered: " + c.refusal);
        }
        const std::string shown = everythingShown(checker, log);
        for (const char* secret : {"s3cr3t", "wr0ng", "alice:", "YWxpY2"}) EXPECT_FALSE(contains(shown, secret)) << shown;
        EXPECT_EQ(d.route.proxy, "http://127.0.0.1:" + port);
    }
}

// What tinyproxy refuses is a failure at stage proxy with its status line.
TEST(Proxy, RefusalsFailAtStageProxyWithTheStatusLine) {
    ProxiedSite target;
    testpki::TempDir dir;
    const int closedPort = testpeers::freePort();
    TinyProxy proxy({dir.path(), {target.server.port(), closedPort}, {}, {}});
    const struct {
        int port;
        std::string statusLine;
    } cases[] = {
        {target.server.port() + (target.server.port() == 65535 ? -1 : 1), "HTTP/1.1 403 Access violation"},
        {closedPort, "HTTP/1.1 500 Unable to connect"},
    };
    for (const auto& c : cases) {
        SSLChecker checker;
        checker.setProxy(explicitProxy(proxy.url()));
        CertificateChain chain;
        EXPECT_FALSE(checker.checkCertificate("127.0.0.1", c.port, chain));
        const CheckDiagnosis& d = checker.diagnosis();
        EXPECT_EQ(d.failure.stage, FailureStage::Proxy);
        EXPECT_EQ(d.failure.reason, "Proxy " + proxy.url() + " answered: " + c.statusLine);
        EXPECT_EQ(d.route.proxyAnswer, c.statusLine);
    }
}

// Proxies that misbehave as no real one does on purpose: each ends the check
// at its stage, within the bound, with a reason that says what happened.
struct HostileProxyCase {
    const char* name;
    std::function<ScriptedServer::Handler()> handler;
    FailureStage stage;
    std::string reasonPart;
};

class HostileProxies : public ::testing::TestWithParam<HostileProxyCase> {};

ScriptedServer::Handler afterRequest(std::function<void(int fd, const std::atomic<bool>& stopping)> then) {
    return [then](int fd, const std::atomic<bool>& stopping) {
        testpeers::readHttpRequest(fd, stopping);
        then(fd, stopping);
    };
}

void waitForClose(int fd, const std::atomic<bool>& stopping) {
    char byte;
    while (!stopping.load() && recv(fd, &byte, 1, MSG_DONTWAIT) != 0) std::this_thread::sleep_for(20ms);
}

TEST_P(HostileProxies, EndTheCheckWithinTheBound) {
    const HostileProxyCase& c = GetParam();
    ScriptedServer proxy(c.handler());
    SSLChecker checker;
    checker.setProxy(explicitProxy(proxy.url("")));
    checker.setHandshakeTimeout(1500ms);
    LogCapture log;
    CertificateChain chain;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(checker.checkCertificate("server.test", 443, chain));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms + 5s);
    const CheckDiagnosis& d = checker.diagnosis();
    EXPECT_EQ(d.failure.stage, c.stage) << d.failure.reason;
    EXPECT_TRUE(contains(d.failure.reason, c.reasonPart)) << d.failure.reason;
    // Nothing the proxy sent reaches the text unescaped.
    for (const char control : {'\x1b', '\x07', '\r'}) EXPECT_FALSE(contains(diagnosisText(d), std::string(1, control)));
    EXPECT_EQ(log.count("SSLChecker: Exception caught: SSL handshake failed"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostileProxies,
    ::testing::Values(
        HostileProxyCase{"TunnelThenGarbage",
                         [] {
                             return afterRequest([](int fd, const std::atomic<bool>& stopping) {
                                 testpeers::sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\nthis is no TLS\r\n");
                                 waitForClose(fd, stopping);
                             });
                         },
                         FailureStage::TlsHandshake, "The server does not speak TLS"},
        HostileProxyCase{"GarbageInsteadOfHttp",
                         [] {
                             return afterRequest([](int fd, const std::atomic<bool>& stopping) {
                                 testpeers::sendAll(fd, "\x1b[31mSSH-2.0-nope\r\n\x07");
                                 waitForClose(fd, stopping);
                             });
                         },
                         FailureStage::Proxy, "does not answer in HTTP: it sent \"\\1B[31mSSH-2.0-nope"},
        HostileProxyCase{"OneByteASecond",
                         [] {
                             return afterRequest([](int fd, const std::atomic<bool>& stopping) {
                                 for (const char byte : std::string("HTTP/1.1 200 Connection established\r\n\r\n")) {
                                     if (stopping.load() || !testpeers::sendAll(fd, std::string(1, byte))) return;
                                     std::this_thread::sleep_for(1s);
                                 }
                             });
                         },
                         FailureStage::Proxy, "No answer within 1.5 s from proxy"},
        HostileProxyCase{"NeverAnswers", [] { return ScriptedServer::silent(); }, FailureStage::Proxy,
                         "No answer within 1.5 s from proxy"},
        HostileProxyCase{"ClosesAtOnce", [] { return ScriptedServer::closeAtOnce(); }, FailureStage::Proxy,
                         "closed the connection without answering"},
        HostileProxyCase{"EndlessHeader",
                         [] {
                             return afterRequest([](int fd, const std::atomic<bool>& stopping) {
                                 testpeers::sendAll(fd, "HTTP/1.1 200 OK\r\n");
                                 for (int i = 0; i < 2000 && !stopping.load(); ++i)
                                     if (!testpeers::sendAll(fd, "X-Padding: yes\r\n")) return;
                                 waitForClose(fd, stopping);
                             });
                         },
                         FailureStage::Proxy, "sent an answer header longer than 16 KiB"}),
    [](const ::testing::TestParamInfo<HostileProxyCase>& info) { return std::string(info.param.name); });

TEST(Proxy, UnreachableOrUnusableProxyFailsAtStageProxy) {
    const int closed = testpeers::freePort();
    const struct {
        std::string url;
        std::string reasonPart;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed), "Cannot reach proxy http://127.0.0.1:" + std::to_string(closed) +
                                                          ": Connection refused"},
        {"socks5://127.0.0.1:1080", "proxies of the scheme socks5:// are not supported"},
        {"https://user:hunter2@127.0.0.1:1", "proxies of the scheme https:// are not supported"},
        {"http://user:hunter2@[::1:3128", "lacks its closing bracket"},
        {"http://user:hunter2@127.0.0.1:99999", "not a number from 1 to 65535"},
        {"http://127.0.0.1:3128/path", "names no path"},
    };
    for (const auto& c : cases) {
        SSLChecker checker;
        checker.setProxy(explicitProxy(c.url));
        LogCapture log;
        CertificateChain chain;
        EXPECT_FALSE(checker.checkCertificate("server.test", 443, chain)) << c.url;
        EXPECT_EQ(checker.diagnosis().failure.stage, FailureStage::Proxy) << c.url;
        EXPECT_TRUE(contains(checker.diagnosis().failure.reason, c.reasonPart)) << checker.diagnosis().failure.reason;
        EXPECT_FALSE(contains(everythingShown(checker, log), "hunter2"));
    }
}

// ---------------------------------------------------------------- proxy settings as curl reads them

TEST(ProxySettings, NoProxyListsMatchAsCurlDoes) {
    const struct {
        const char* list;
        const char* host;
        bool exempt;
    } cases[] = {
        {"example.org", "example.org", true},
        {"example.org", "www.example.org", true},
        {".example.org", "www.example.org", true},
        {".example.org", "example.org", true},
        {"example.org", "badexample.org", false},
        {"example.org", "example.org.evil", false},
        {"EXAMPLE.ORG", "www.Example.org.", true},
        {"a.test, b.test", "b.test", true},
        {"a.test b.test", "b.test", true},
        {"*", "anything.test", true},
        {"*,example.org", "anything.test", false},  // "*" means every host only as the whole list
        {"*,example.org", "www.example.org", true},
        {"example.org *", "anything.test", false},
        {" *", "anything.test", false},
        {"*.example.org", "www.example.org", false},  // no wildcards in names
        {"192.0.2.0/24", "192.0.2.77", true},
        {"192.0.2.0/24", "192.0.3.1", false},
        {"192.0.2.7", "192.0.2.7", true},
        {"2001:db8::/32", "2001:db8:1::5", true},
        {"[2001:db8::1]", "2001:db8::1", true},
        {"2001:db8::/32", "192.0.2.1", false},
        {"127.0.0.1", "localhost", false},
        {"", "example.org", false},
        {",,", "example.org", false},
        {"192.0.2.0/99", "192.0.2.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::exempts(c.list, c.host), c.exempt) << c.list << " / " << c.host;
}

TEST(ProxySettings, UrlsAreReadAsCurlReadsThem) {
    std::string problem;
    const auto plain = proxy::parseUrl("proxy.example:3128", problem);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "proxy.example");
    EXPECT_EQ(plain->port, 3128);
    EXPECT_FALSE(plain->hasCredentials);
    const auto defaulted = proxy::parseUrl("HTTP://proxy.example/", problem);
    ASSERT_TRUE(defaulted);
    EXPECT_EQ(defaulted->port, 1080);
    const auto v6 = proxy::parseUrl("http://u%40x:p%3Aw@[2001:db8::1]:8080", problem);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "2001:db8::1");
    EXPECT_EQ(v6->user, "u@x");
    EXPECT_EQ(v6->password, "p:w");
    EXPECT_EQ(v6->shown(), "http://[2001:db8::1]:8080");
    for (const char* bad : {"http://", "http://:8080", "http://host:0", "http://host:8x", "ftp://host",
                            "http://ho st:1", "http://2001:db8::1:8080"}) {
        problem.clear();
        EXPECT_FALSE(proxy::parseUrl(bad, problem)) << bad;
        EXPECT_FALSE(problem.empty()) << bad;
    }
}

}  // namespace
