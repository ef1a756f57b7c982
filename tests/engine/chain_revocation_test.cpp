// Revocation of the whole chain in a real check: CRLs served by a real HTTP
// server (lighttpd) on 127.0.0.1, through a real proxy (tinyproxy) where a
// test says so, and servers that misbehave on purpose. Whatever they do, the
// check ends within its bound and never says good or revoked unverified.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cert_factory.h"
#include "revocation/crl_disk_cache.h"
#include "revocation/crl_fetch.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/ssl_checker.h"

namespace {

using namespace std::chrono_literals;
using testpeers::ScriptedServer;
using testpki::CertTime;
using testpki::CrlProfile;
using testpki::Serial;

constexpr const char* kLeafSubject = "CN=localhost,O=Velkor Test,C=US";
constexpr const char* kIntermediateSubject = "CN=Velkor Test Intermediate 1,O=Velkor Test,C=US";

// root -> intermediate -> leaf, each CRL on the HTTP server: the root's
// (about the intermediate) at /root.crl, the intermediate's at /int.crl.
class ChainRevocation : public ::testing::Test {
public:
    ChainRevocation() {
        clearRevocationCaches();
        std::filesystem::create_directories(www());
    }

    std::string www() const { return dir.file("www"); }

    // Makes the PKI with the leaf's CRL at `leafCrlUrls` (the server's /int.crl by default).
    void makePki(const std::function<void(testpki::PkiProfile&)>& change = {}) {
        testpki::PkiProfile profile;
        profile.leafCrlDistributionPoints = {{http.url("/int.crl")}};
        profile.intermediateCrlDistributionPoints = {{http.url("/root.crl")}};
        if (change) change(profile);
        pki = testpki::makeTestPki(profile);
        testpki::writeChainPem(dir.file("trusted.pem"), {pki.root.cert.get()});
    }

    void publish(const std::string& name, const std::string& bytes) { testpki::writeFile(www() + "/" + name, bytes); }
    std::string intermediateCrl(const CrlProfile& profile = {}) {
        return testpki::makeCrl(profile, pki.intermediates[0].cert.get(), pki.intermediates[0].key.get());
    }
    std::string rootCrl(const CrlProfile& profile = {}) {
        return testpki::makeCrl(profile, pki.root.cert.get(), pki.root.key.get());
    }
    void publishGood() {
        publish("int.crl", intermediateCrl());
        publish("root.crl", rootCrl());
    }

    void serve(std::vector<std::string> extraArgs = {}) {
        testpki::writeChainPem(dir.file("served.pem"), pki.servedChain());
        testpki::writeKeyPem(dir.file("served.key"), pki.leaf.key.get());
        server = std::make_unique<testpeers::TlsServer>(testpeers::TlsServerOptions{
            testpeers::TlsStack::OpenSsl, dir.file("served.pem"), dir.file("served.key"),
            testpeers::TlsVersion::Default, std::move(extraArgs)});
    }

    const CheckDiagnosis& check(SSLChecker& with) {
        CertificateChain chain;
        EXPECT_TRUE(with.checkCertificate("127.0.0.1", server->port(), chain)) << diagnosisText(with.diagnosis());
        return with.diagnosis();
    }
    const CheckDiagnosis& check() { return check(checker); }

    static const CertificateRevocation& at(const CheckDiagnosis& d, int depth) {
        for (const CertificateRevocation& cert : d.revocation.certificates)
            if (cert.depth == depth) return cert;
        ADD_FAILURE() << "no revocation record at depth " << depth << "\n" << diagnosisText(d);
        static const CertificateRevocation none;
        return none;
    }
    static const RevocationAnswer* crlAnswer(const CertificateRevocation& cert) {
        for (const RevocationAnswer& answer : cert.answers)
            if (answer.source == "CRL") return &answer;
        return nullptr;
    }

    testpki::TempDir dir;
    testpki::TempDir work;
    ScopedEnv certFile{"SSL_CERT_FILE", dir.file("trusted.pem")};
    ScopedEnv certDir{"SSL_CERT_DIR", dir.path()};
    ScopedEnv noProxy{"http_proxy", std::nullopt};
    testpeers::HttpFileServer http{dir.file("www"), work.path()};
    testpki::TestPki pki;
    std::unique_ptr<testpeers::TlsServer> server;
    SSLChecker checker;
};

TEST_F(ChainRevocation, GoodChainIsAnsweredForLeafAndIntermediate) {
    makePki();
    publishGood();
    serve();
    const CheckDiagnosis& d = check();
    EXPECT_EQ(diagnosisVerdict(d), "Trusted");
    EXPECT_TRUE(d.revocation.checked);
    ASSERT_EQ(d.revocation.certificates.size(), 2u) << diagnosisText(d);  // the root is the trust anchor
    for (int depth : {0, 1}) {
        const CertificateRevocation& cert = at(d, depth);
        EXPECT_EQ(cert.status, "good") << diagnosisText(d);
        const RevocationAnswer* crl = crlAnswer(cert);
        ASSERT_NE(crl, nullptr);
        EXPECT_TRUE(crl->verified);
        EXPECT_EQ(crl->url, http.url(depth == 0 ? "/int.crl" : "/root.crl"));
        EXPECT_FALSE(crl->thisUpdate.empty());
        EXPECT_FALSE(crl->nextUpdate.empty());
    }
    EXPECT_EQ(at(d, 0).subject, kLeafSubject);
    EXPECT_EQ(at(d, 0).serialNumber, "1000");
    EXPECT_NE(diagnosisText(d).find("Revocation:\n  0 " + std::string(kLeafSubject) + ": good\n    CRL " +
                                    http.url("/int.crl") + ": good, signature verified"),
              std::string::npos)
        << diagnosisText(d);
}

TEST_F(ChainRevocation, RevokedLeafIsTheVerdict) {
    makePki();
    CrlProfile revoked;
    revoked.entries = {testpki::CrlEntry{Serial::of(0x1000), CertTime::fromNowDays(-1), 1}};
    publish("int.crl", intermediateCrl(revoked));
    publish("root.crl", rootCrl());
    serve();
    const CheckDiagnosis& d = check();
    EXPECT_EQ(diagnosisVerdict(d), std::string("Revoked: ") + kLeafSubject + " (CRL, keyCompromise)");
    EXPECT_EQ(at(d, 0).status, "revoked");
    EXPECT_EQ(at(d, 1).status, "good");
}

TEST_F(ChainRevocation, RevokedIntermediateIsTheVerdictOverAHostMismatch) {
    makePki([](testpki::PkiProfile& p) { p.leafSans = {testpki::San::dns("elsewhere.test")}; });
    CrlProfile revoked;
    revoked.entries = {testpki::CrlEntry{Serial::of(0x100), CertTime::fromNowDays(-1), 2}};
    publish("int.crl", intermediateCrl());
    publish("root.crl", rootCrl(revoked));
    serve();
    const CheckDiagnosis& d = check();
    EXPECT_EQ(diagnosisVerdict(d), std::string("Revoked: ") + kIntermediateSubject + " (CRL, cACompromise)");
    EXPECT_EQ(at(d, 0).status, "good");
    EXPECT_EQ(at(d, 1).status, "revoked");
}

// A CRL is only as good as its signer and its date: neither gives an answer.
TEST_F(ChainRevocation, StaleOrForeignCrlsGiveNoAnswer) {
    makePki();
    CrlProfile stale;
    stale.thisUpdate = CertTime::fromNowDays(-10);
    stale.nextUpdate = CertTime::fromNowDays(-3);
    stale.entries = {testpki::CrlEntry{Serial::of(0x1000)}};
    publish("int.crl", intermediateCrl(stale));
    CrlProfile wrongSigner;
    wrongSigner.entries = {testpki::CrlEntry{Serial::of(0x100)}};
    const EvpPkeyPtr stranger = testpki::sharedKey(testpki::KeyType::EcP256, 78);
    publish("root.crl", testpki::makeCrl(wrongSigner, pki.root.cert.get(), stranger.get()));
    serve();
    const CheckDiagnosis& d = check();
    EXPECT_EQ(diagnosisVerdict(d), "Trusted");
    EXPECT_EQ(at(d, 0).status, "");
    EXPECT_NE(crlAnswer(at(d, 0))->problem.find("stale"), std::string::npos);
    EXPECT_EQ(at(d, 1).status, "");
    EXPECT_NE(crlAnswer(at(d, 1))->problem.find("signature does not verify"), std::string::npos);
}

// Partitioned CRLs: the CRL must say it is the partition the certificate named.
TEST_F(ChainRevocation, PartitionedCrlMustMatchTheDistributionPoint) {
    makePki([this](testpki::PkiProfile& p) { p.leafCrlDistributionPoints = {{http.url("/part-7.crl")}}; });
    CrlProfile matching;
    matching.idp = testpki::IssuingDistributionPoint{{http.url("/part-7.crl")}, true};
    matching.entries = {testpki::CrlEntry{Serial::of(0x1000), CertTime::fromNowDays(-1), 4}};
    publish("part-7.crl", intermediateCrl(matching));
    publish("root.crl", rootCrl());
    serve();
    EXPECT_EQ(diagnosisVerdict(check()), std::string("Revoked: ") + kLeafSubject + " (CRL, superseded)");

    // The same list, signed as another partition, and served where this one should be.
    clearRevocationCaches();
    CrlProfile other = matching;
    other.idp = testpki::IssuingDistributionPoint{{http.url("/part-8.crl")}, true};
    publish("part-7.crl", intermediateCrl(other));
    const CheckDiagnosis& d = check();
    EXPECT_EQ(diagnosisVerdict(d), "Trusted");
    EXPECT_EQ(at(d, 0).status, "");
    EXPECT_NE(crlAnswer(at(d, 0))->problem.find("another partition"), std::string::npos)
        << crlAnswer(at(d, 0))->problem;
}

TEST_F(ChainRevocation, MustStapleWithoutStapleIsNamed) {
    makePki([](testpki::PkiProfile& p) { p.leafMustStaple = true; });
    publishGood();
    serve();
    const CheckDiagnosis& d = check();
    EXPECT_TRUE(d.revocation.mustStaple);
    EXPECT_NE(d.revocation.mustStapleProblem.find("sent none"), std::string::npos);
    EXPECT_NE(diagnosisText(d).find("Must-Staple: the server certificate requires a stapled OCSP response"),
              std::string::npos);

    makePki();
    publishGood();
    serve();
    const CheckDiagnosis& plain = check();
    EXPECT_FALSE(plain.revocation.mustStaple);
    EXPECT_TRUE(plain.revocation.mustStapleProblem.empty());
}

TEST_F(ChainRevocation, TurnedOffAsksNoCrl) {
    makePki();
    publishGood();
    serve();
    RevocationSettings off;
    off.checkChain = false;
    checker.setRevocation(off);
    const CheckDiagnosis& d = check();
    EXPECT_FALSE(d.revocation.checked);
    EXPECT_EQ(http.served("/int.crl", 200) + http.served("/root.crl", 200), 0);
    EXPECT_EQ(diagnosisVerdict(d), "Trusted");
}

// Checks at once that need one CRL wait for one download; later ones reuse it.
TEST_F(ChainRevocation, OneDownloadServesABatch) {
    makePki();
    publishGood();
    serve({"-naccept", "100"});
    constexpr int kChecks = 8;
    std::vector<std::string> statuses(kChecks);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChecks; ++i)
        threads.emplace_back([&, i] {
            SSLChecker own;
            CertificateChain chain;
            own.checkCertificate("127.0.0.1", server->port(), chain);
            const auto& certs = own.diagnosis().revocation.certificates;
            statuses[i] = certs.empty() ? "none" : certs.front().status;
        });
    for (std::thread& thread : threads) thread.join();
    for (const std::string& status : statuses) EXPECT_EQ(status, "good");
    const CheckDiagnosis& later = check();
    EXPECT_EQ(crlAnswer(at(later, 0))->cache, "memory");
    EXPECT_EQ(http.served("/int.crl", 200), 1) << http.accessLog();
    EXPECT_EQ(http.served("/root.crl", 200), 1) << http.accessLog();
}

// Across runs the disk cache asks only whether the CRL changed.
TEST_F(ChainRevocation, DiskCacheAsksWhetherTheCrlChanged) {
    makePki();
    publishGood();
    serve({"-naccept", "10"});
    testpki::TempDir cacheHome;
    ScopedEnv xdg{"XDG_CACHE_HOME", cacheHome.path()};
    RevocationSettings settings;
    settings.diskCache = true;
    checker.setRevocation(settings);
    EXPECT_EQ(at(check(), 0).status, "good");
    EXPECT_EQ(http.served("/int.crl", 200), 1);

    // What the disk holds is the owner's alone.
    const std::string file = CrlDiskCache(cacheHome.path() + "/velkor").pathFor(http.url("/int.crl"));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((cacheHome.path() + "/velkor/crl").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    clearRevocationCaches();  // as a new process starts
    const CheckDiagnosis& again = check();
    EXPECT_EQ(at(again, 0).status, "good");
    EXPECT_EQ(crlAnswer(at(again, 0))->cache, "disk, not modified");
    EXPECT_EQ(http.served("/int.crl", 200), 1) << http.accessLog();
    EXPECT_EQ(http.served("/int.crl", 304), 1) << http.accessLog();

    // A new CRL on the server replaces the kept one.
    clearRevocationCaches();
    CrlProfile revoked;
    revoked.entries = {testpki::CrlEntry{Serial::of(0x1000), CertTime::fromNowDays(-1), 1}};
    revoked.number = 2;
    std::this_thread::sleep_for(1100ms);  // a Last-Modified one second later
    publish("int.crl", intermediateCrl(revoked));
    EXPECT_EQ(at(check(), 0).status, "revoked");
    EXPECT_EQ(http.served("/int.crl", 200), 2) << http.accessLog();

    // A damaged copy on disk is not used: the server is asked afresh.
    clearRevocationCaches();
    testpki::writeFile(file, "velkor-crl 1\nurl " + http.url("/int.crl") + "\nlast-modified x\netag y\n\ngarbage");
    EXPECT_EQ(at(check(), 0).status, "revoked");
    EXPECT_EQ(http.served("/int.crl", 200), 3) << http.accessLog();
}

// Every fetch goes through the proxy the check names, or the environment's
// lower-case http_proxy; the upper-case HTTP_PROXY is ignored on purpose.
TEST_F(ChainRevocation, FetchesGoThroughTheProxy) {
    makePki();
    publishGood();
    serve({"-naccept", "10"});
    testpki::TempDir proxyDir;
    testpeers::HttpProxy proxy(proxyDir.path());
    const std::string leafCrlRequest = "GET " + http.url("/int.crl") + " HTTP/1.1";
    const auto proxied = [&] {
        int count = 0;
        for (const std::string& line : proxy.requests()) count += line == leafCrlRequest;
        return count;
    };

    checker.setProxy(ProxySetting{ProxySetting::Source::Explicit, proxy.url()});
    EXPECT_EQ(at(check(), 0).status, "good");
    EXPECT_EQ(proxied(), 1);

    clearRevocationCaches();
    {
        ScopedEnv lower{"http_proxy", proxy.url()};
        checker.setProxy(ProxySetting{});
        EXPECT_EQ(at(check(), 0).status, "good");
        EXPECT_EQ(proxied(), 2);
        // Unless the check says direct.
        clearRevocationCaches();
        checker.setProxy(ProxySetting{ProxySetting::Source::None, {}});
        EXPECT_EQ(at(check(), 0).status, "good");
        EXPECT_EQ(proxied(), 2);
    }
    clearRevocationCaches();
    {
        ScopedEnv upper{"HTTP_PROXY", proxy.url()};
        checker.setProxy(ProxySetting{});
        EXPECT_EQ(at(check(), 0).status, "good");
        EXPECT_EQ(proxied(), 2);
    }
}

// A proxy that wants credentials gets them from the URL, and no output ever shows them.
TEST_F(ChainRevocation, ProxyCredentialsWorkAndAreNeverShown) {
    makePki();
    publishGood();
    serve({"-naccept", "10"});
    testpki::TempDir proxyDir;
    testpeers::HttpProxy proxy(proxyDir.path(), "velkoruser", "Pa55word");
    const std::string withCredentials = "http://velkoruser:Pa55word@127.0.0.1:" + std::to_string(proxy.port());
    checker.setProxy(ProxySetting{ProxySetting::Source::Explicit, withCredentials});
    EXPECT_EQ(at(check(), 0).status, "good");

    // The connection to the server takes the same proxy, so wrong credentials
    // or a proxy that cannot be reached end the check there; no output shows them.
    for (const std::string& url : {"http://velkoruser:Wr0ngPass@127.0.0.1:" + std::to_string(proxy.port()),
                                   std::string("http://velkoruser:Wr0ngPass@127.0.0.1:1")}) {
        clearRevocationCaches();
        checker.setProxy(ProxySetting{ProxySetting::Source::Explicit, url});
        CertificateChain chain;
        EXPECT_FALSE(checker.checkCertificate("127.0.0.1", server->port(), chain)) << url;
        const std::string text = diagnosisText(checker.diagnosis());
        EXPECT_EQ(checker.diagnosis().failure.stage, FailureStage::Proxy) << text;
        EXPECT_EQ(text.find("Wr0ngPass"), std::string::npos) << text;
        EXPECT_EQ(text.find("velkoruser"), std::string::npos) << text;
    }
}

// ---------------------------------------------------------------- bad input

// Sends `bytes` one a second, after the request.
ScriptedServer::Handler trickle(std::string bytes) {
    return [bytes](int fd, const std::atomic<bool>& stopping) {
        testpeers::readHttpRequest(fd, stopping);
        for (const char c : bytes) {
            if (stopping.load() || !testpeers::sendAll(fd, std::string(1, c))) return;
            for (int i = 0; i < 20 && !stopping.load(); ++i) std::this_thread::sleep_for(50ms);
        }
    };
}

// Answers every request with `head` and then `bodyBytes` of `fill`, as fast as the client reads.
ScriptedServer::Handler flood(std::string head, std::size_t bodyBytes) {
    return [head, bodyBytes](int fd, const std::atomic<bool>& stopping) {
        testpeers::readHttpRequest(fd, stopping);
        if (!testpeers::sendAll(fd, head)) return;
        const std::string chunk(64 * 1024, 'x');
        for (std::size_t sent = 0; sent < bodyBytes && !stopping.load(); sent += chunk.size())
            if (!testpeers::sendAll(fd, chunk)) return;
    };
}

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/pkix-crl\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

struct BadCrl {
    const char* name;
    // Starts what serves the leaf's CRL and returns the leaf's distribution points.
    std::function<std::vector<std::vector<std::string>>(ChainRevocation&, std::unique_ptr<ScriptedServer>&)> start;
    std::string problem;
};

void PrintTo(const BadCrl& c, std::ostream* os) { *os << c.name; }

class BadCrls : public ChainRevocation, public ::testing::WithParamInterface<BadCrl> {
public:
    std::string crlOf(const CrlProfile& profile) { return intermediateCrl(profile); }
    static CrlProfile revokingLeaf() {
        CrlProfile profile;
        profile.entries = {testpki::CrlEntry{Serial::of(0x1000), CertTime::fromNowDays(-1), 1}};
        return profile;
    }
};

std::vector<std::vector<std::string>> scripted(std::unique_ptr<ScriptedServer>& peer, ScriptedServer::Handler handler,
                                               const std::string& path = "/int.crl") {
    peer = std::make_unique<ScriptedServer>(std::move(handler));
    return {{peer->url(path)}};
}

TEST_P(BadCrls, EndWithinTheBoundWithANamedReason) {
    const BadCrl& c = GetParam();
    std::unique_ptr<ScriptedServer> peer;
    // A PKI first, whose issuer signs the CRLs a scripted server sends; then
    // the same one again (the factory's keys are the same per slot) with the
    // leaf naming where the bad CRL is served.
    makePki();
    const std::vector<std::vector<std::string>> points = c.start(*this, peer);
    makePki([&](testpki::PkiProfile& p) { p.leafCrlDistributionPoints = points; });
    publish("root.crl", rootCrl());
    serve();

    RevocationSettings settings;
    settings.maxCrlBytes = 256 * 1024;
    checker.setRevocation(settings);
    checker.setOcspTimeout(4s);
    const auto started = std::chrono::steady_clock::now();
    const CheckDiagnosis& d = check();
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("FIGURE %s bound=4000 took=%lld\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 12s);  // the 4 s bound, with slack for a loaded machine
    const CertificateRevocation& cert = at(d, 0);
    EXPECT_EQ(cert.status, "") << diagnosisText(d);
    EXPECT_EQ(diagnosisVerdict(d), "Trusted");
    ASSERT_FALSE(cert.answers.empty());
    bool named = false;
    for (const RevocationAnswer& answer : cert.answers) {
        EXPECT_FALSE(answer.verified);
        named = named || answer.problem.find(c.problem) != std::string::npos;
    }
    EXPECT_TRUE(named) << diagnosisText(d);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, BadCrls,
    ::testing::Values(
        BadCrl{"HugeAnnounced",
               [](ChainRevocation&, std::unique_ptr<ScriptedServer>& peer) {
                   return scripted(peer, flood("HTTP/1.1 200 OK\r\nContent-Length: 52428800\r\n\r\n", 50u << 20));
               },
               "larger than the CRL size cap of 256 KiB"},
        BadCrl{"HugeChunked",
               [](ChainRevocation&, std::unique_ptr<ScriptedServer>& peer) {
                   return scripted(peer, flood("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n", 1u << 20));
               },
               "larger than the CRL size cap of 256 KiB"},
        BadCrl{"HugeUntilClose",
               [](ChainRevocation&, std::unique_ptr<ScriptedServer>& peer) {
                   return scripted(peer, flood("HTTP/1.0 200 OK\r\n\r\n", 1u << 20));
               },
               "larger than the CRL size cap of 256 KiB"},
        BadCrl{"AByteASecond",
               [](ChainRevocation& t, std::unique_ptr<ScriptedServer>& peer) {
                   return scripted(peer, trickle(ok(static_cast<BadCrls&>(t).crlOf(BadCrls::revokingLeaf()))));
               },
               "within the time limit"},
        BadCrl{"Truncated",
               [](ChainRevocation& t, std::unique_ptr<ScriptedServer>& peer) {
                   const std::string crl = static_cast<BadCrls&>(t).crlOf(BadCrls::revokingLeaf());
                   return scripted(peer, ScriptedServer::httpRespond([crl](const std::string&) {
                                       return ok(crl.substr(0, crl.size() / 2));
                                   }));
               },
               "cut short"},
        BadCrl{"EndsEarly",
               [](ChainRevocation& t, std::unique_ptr<ScriptedServer>& peer) {
                   const std::string crl = static_cast<BadCrls&>(t).crlOf(BadCrls::revokingLeaf());
                   return scripted(peer, ScriptedServer::httpRespond([crl](const std::string&) {
                                       return ok(crl).substr(0, ok(crl).size() - 10);
                                   }));
               },
               "ended early"},
        BadCrl{"NotDer",
               [](ChainRevocation&, std::unique_ptr<ScriptedServer>& peer) {
                   return scripted(peer, ScriptedServer::httpRespond([](const std::string&) {
                                       return ok("<html><body>Moved</body></html>");
                                   }));
               },
               "not a CRL"},
        BadCrl{"SignedByAnotherKey",
               [](ChainRevocation& t, std::unique_ptr<ScriptedServer>& peer) {
                   const EvpPkeyPtr stranger = testpki::sharedKey(testpki::KeyType::EcP256, 79);
                   const std::string crl =
                       testpki::makeCrl(BadCrls::revokingLeaf(), t.pki.intermediates[0].cert.get(), stranger.get());
                   return scripted(peer, ScriptedServer::httpRespond([crl](const std::string&) { return ok(crl); }));
               },
               "signature does not verify"},
        BadCrl{"AboutAnotherIssuer",
               [](ChainRevocation& t, std::unique_ptr<ScriptedServer>& peer) {
                   const std::string crl = testpki::makeCrl(BadCrls::revokingLeaf(), t.pki.root.cert.get(),
                                                            t.pki.root.key.get());
                   return scripted(peer, ScriptedServer::httpRespond([crl](const std::string&) { return ok(crl); }));
               },
               "another issuer"},
        BadCrl{"Stale",
               [](ChainRevocation& t, std::unique_ptr<ScriptedServer>& peer) {
                   CrlProfile stale = BadCrls::revokingLeaf();
                   stale.thisUpdate = CertTime::fromNowDays(-9);
                   stale.nextUpdate = CertTime::fromNowDays(-2);
                   const std::string crl = static_cast<BadCrls&>(t).crlOf(stale);
                   return scripted(peer, ScriptedServer::httpRespond([crl](const std::string&) { return ok(crl); }));
               },
               "stale"},
        BadCrl{"MismatchingDistributionPoint",
               [](ChainRevocation& t, std::unique_ptr<ScriptedServer>& peer) {
                   CrlProfile other = BadCrls::revokingLeaf();
                   other.idp = testpki::IssuingDistributionPoint{{"http://127.0.0.1:1/other.crl"}};
                   const std::string crl = static_cast<BadCrls&>(t).crlOf(other);
                   return scripted(peer, ScriptedServer::httpRespond([crl](const std::string&) { return ok(crl); }));
               },
               "another partition"},
        BadCrl{"RedirectLoop",
               [](ChainRevocation&, std::unique_ptr<ScriptedServer>& peer) {
                   return scripted(peer, ScriptedServer::httpRespond([](const std::string&) {
                                       return std::string("HTTP/1.1 302 Found\r\nLocation: /int.crl\r\n"
                                                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
                                   }));
               },
               "more than 5 redirects"},
        BadCrl{"RedirectToHttps",
               [](ChainRevocation&, std::unique_ptr<ScriptedServer>& peer) {
                   return scripted(peer, ScriptedServer::httpRespond([](const std::string&) {
                                       return std::string("HTTP/1.1 301 Moved\r\nLocation: https://127.0.0.1:1/x.crl\r\n"
                                                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
                                   }));
               },
               "not plain http"},
        BadCrl{"Http404",
               [](ChainRevocation&, std::unique_ptr<ScriptedServer>& peer) {
                   return scripted(peer, ScriptedServer::httpRespond([](const std::string&) {
                                       return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                                   }));
               },
               "answered HTTP 404"},
        BadCrl{"NeverAnswers",
               [](ChainRevocation&, std::unique_ptr<ScriptedServer>& peer) {
                   return scripted(peer, ScriptedServer::silent());
               },
               "within the time limit"},
        BadCrl{"FiftyLocations",
               [](ChainRevocation&, std::unique_ptr<ScriptedServer>& peer) {
                   peer = std::make_unique<ScriptedServer>(ScriptedServer::silent());
                   std::vector<std::string> urls;
                   for (int i = 0; i < 50; ++i) urls.push_back(peer->url("/crl-" + std::to_string(i) + ".crl"));
                   return std::vector<std::vector<std::string>>{urls};
               },
               "more CRL locations not listed"},
        BadCrl{"OnlyLdapAndHttps",
               [](ChainRevocation&, std::unique_ptr<ScriptedServer>&) {
                   return std::vector<std::vector<std::string>>{
                       {"ldap://127.0.0.1:1/cn=Velkor%20Test%20Intermediate%201", "https://127.0.0.1:1/int.crl"}};
               },
               "only http CRL locations are fetched"}),
    [](const ::testing::TestParamInfo<BadCrl>& info) { return std::string(info.param.name); });

// A million entries are read within the bound, for a serial listed and one not.
TEST_F(ChainRevocation, MillionEntryCrlIsReadWithinTheBound) {
    makePki();
    CrlProfile huge;
    huge.fillerEntries = 1000000;
    huge.entries = {testpki::CrlEntry{Serial::of(0x100), CertTime::fromNowDays(-1), 1}};
    publish("root.crl", rootCrl(huge));
    publish("int.crl", intermediateCrl());
    serve();
    RevocationSettings settings;
    settings.maxCrlBytes = 64 << 20;
    checker.setRevocation(settings);
    const auto started = std::chrono::steady_clock::now();
    const CheckDiagnosis& d = check();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(at(d, 1).status, "revoked") << diagnosisText(d);
    EXPECT_EQ(diagnosisVerdict(d), std::string("Revoked: ") + kIntermediateSubject + " (CRL, keyCompromise)");
}

}  // namespace
