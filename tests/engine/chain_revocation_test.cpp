// Revocation of the whole chain in a real check: CRLs served by a real HTTP
// server (lighttpd) on 127.0.0.1, through a real proxy (tinyproxy) where a
// test says so, and servers that misbehave on purpose. Whatever they do, the
// check ends within its bound and never says good or revoked unverified.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cert_factory.h"
#include "revocation/chain_revocation.h"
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

    // The disk cache in a folder of the test's own, with `maxBytes` at most.
    void useDiskCache(std::size_t maxBytes = 100 << 20) {
        RevocationSettings settings;
        settings.diskCache = true;
        settings.cacheDirectory = cacheRoot();
        settings.maxCacheBytes = maxBytes;
        checker.setRevocation(settings);
    }
    std::string cacheRoot() const { return cacheHome.path() + "/velkor"; }
    std::string kept(const std::string& path) const { return CrlDiskCache(cacheRoot()).pathFor(http.url(path)); }

    static std::string answersText(const CertificateRevocation& cert) {
        std::string text;
        for (const RevocationAnswer& answer : cert.answers) text += answer.source + " " + answer.url + ": " + answer.problem + "\n";
        return text;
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
    testpki::TempDir cacheHome;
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
               "more than 1 redirect"},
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

// ---------------------------------------------------------------- what a check may ask

// Answers every HTTP request with a 404 and closes, counting connections.
ScriptedServer::Handler notFound() {
    return ScriptedServer::httpRespond([](const std::string&) {
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
}

// A chain that does not verify could be anyone's: nothing its certificates
// name is asked, apart from the OCSP page's own query of the server certificate.
TEST_F(ChainRevocation, UnverifiedChainAsksNothingItsCertificatesName) {
    ScriptedServer named(notFound());
    ScriptedServer responder(notFound());
    makePki([&](testpki::PkiProfile& p) {
        p.leafOcspUrls = {responder.url("/")};
        p.leafCrlDistributionPoints = {{named.url("/leaf.crl")}};
        p.leafFreshestCrl = {{named.url("/leaf-delta.crl")}};
        p.intermediateCrlDistributionPoints = {{named.url("/int.crl")}};
        p.intermediateOcspUrls = {named.url("/int-ocsp")};
    });
    testpki::writeFile(dir.file("trusted.pem"), "");  // its root is trusted by nobody
    serve();
    const CheckDiagnosis& d = check();
    EXPECT_EQ(diagnosisVerdict(d), "Not trusted: unable to get local issuer certificate");
    EXPECT_EQ(named.connections(), 0);
    EXPECT_EQ(responder.connections(), 1);  // the OCSP page's query
    EXPECT_NE(d.revocation.notAskedReason.find("does not verify to a trust anchor"), std::string::npos);
    ASSERT_EQ(d.revocation.certificates.size(), 1u) << diagnosisText(d);
    const CertificateRevocation& leaf = at(d, 0);
    ASSERT_EQ(leaf.answers.size(), 1u) << answersText(leaf);
    EXPECT_EQ(leaf.answers[0].url, responder.url("/"));
    EXPECT_NE(diagnosisText(d).find("  not asked: the chain does not verify to a trust anchor"), std::string::npos)
        << diagnosisText(d);
}

// Each certificate gets at most two responders and three CRL locations
// asked, and the whole check at most a dozen URLs.
TEST_F(ChainRevocation, RequestsOfOneCheckAreBounded) {
    ScriptedServer named(notFound());
    const auto urls = [&](const std::string& prefix, int count) {
        std::vector<std::string> list;
        for (int i = 0; i < count; ++i) list.push_back(named.url("/" + prefix + std::to_string(i)));
        return list;
    };
    makePki([&](testpki::PkiProfile& p) {
        p.intermediates = 3;
        p.leafOcspUrls = urls("leaf-ocsp-", 3);
        p.leafCrlDistributionPoints = {urls("leaf-crl-", 5)};
        p.intermediateOcspUrls = urls("int-ocsp-", 3);
        p.intermediateCrlDistributionPoints = {urls("int-crl-", 5)};
    });
    serve();
    const CheckDiagnosis& d = check();
    EXPECT_EQ(diagnosisVerdict(d), "Trusted");
    EXPECT_EQ(named.connections(), 1 + kMaxRevocationRequestsPerCheck);  // the OCSP page's query, then the bound

    const std::string leaf = answersText(at(d, 0));
    EXPECT_NE(leaf.find(named.url("/leaf-ocsp-2") + ": not asked: 2 responders were asked already"), std::string::npos)
        << leaf;
    EXPECT_NE(leaf.find(named.url("/leaf-crl-3") + ": not fetched: 3 CRL locations were tried already"),
              std::string::npos)
        << leaf;
    const std::string later = answersText(at(d, 2)) + answersText(at(d, 3));
    EXPECT_NE(later.find("not asked: the check asked 12 URLs about revocation already"), std::string::npos) << later;
}

// A CRL location may redirect once, to any plain http URL; a second redirect is refused.
TEST_F(ChainRevocation, CrlFollowsOneRedirect) {
    makePki();
    publishGood();
    const std::string target = http.url("/int.crl");
    ScriptedServer redirecting(ScriptedServer::httpRespond([target](const std::string& request) {
        // "/hop-2" sends to "/hop-1", which sends to the CRL.
        const bool second = request.rfind("GET /hop-2 ", 0) == 0;
        const std::string next = second ? "/hop-1" : target;
        return "HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }));
    struct Hops {
        const char* path;
        std::string status;
        std::string problem;
    };
    for (const Hops& c : {Hops{"/hop-1", "good", ""},
                          Hops{"/hop-2", "", "more than 1 redirect (the last to 127.0.0.1:" +
                                                 std::to_string(redirecting.port()) + ")"}}) {
        clearRevocationCaches();
        makePki([&](testpki::PkiProfile& p) { p.leafCrlDistributionPoints = {{redirecting.url(c.path)}}; });
        serve();
        const CheckDiagnosis& d = check();
        const RevocationAnswer* crl = crlAnswer(at(d, 0));
        ASSERT_NE(crl, nullptr);
        EXPECT_EQ(crl->status, c.status) << c.path << ": " << crl->problem;
        EXPECT_NE(crl->problem.find(c.problem), std::string::npos) << c.path << ": " << crl->problem;
    }
}

// A failure names the server that failed: a redirect's target, the proxy.
TEST_F(ChainRevocation, FailuresNameTheHostThatFailed) {
    const int dead = testpeers::freePort();
    const std::string deadUrl = "http://127.0.0.1:" + std::to_string(dead) + "/int.crl";
    const std::string missing = http.url("/missing.crl");
    ScriptedServer redirecting(ScriptedServer::httpRespond([&](const std::string& request) {
        const std::string to = request.rfind("GET /to-dead ", 0) == 0 ? deadUrl : missing;
        return "HTTP/1.1 301 Moved\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }));
    struct Failure {
        const char* name;
        std::string url;
        std::optional<std::string> httpProxy;
        std::string problem;
    };
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(testpeers::freePort());
    for (const Failure& c : {Failure{"redirected to a dead server", redirecting.url("/to-dead"), std::nullopt,
                                     "cannot connect to 127.0.0.1:" + std::to_string(dead)},
                             Failure{"redirected to a missing file", redirecting.url("/to-missing"), std::nullopt,
                                     "127.0.0.1:" + std::to_string(http.port()) + " answered HTTP 404"},
                             Failure{"a dead proxy", http.url("/int.crl"), deadProxy,
                                     "cannot connect to the proxy " + deadProxy}}) {
        clearRevocationCaches();
        ScopedEnv proxy{"http_proxy", c.httpProxy};
        makePki([&](testpki::PkiProfile& p) { p.leafCrlDistributionPoints = {{c.url}}; });
        publishGood();
        serve();
        const CheckDiagnosis& d = check();
        const RevocationAnswer* crl = crlAnswer(at(d, 0));
        ASSERT_NE(crl, nullptr);
        EXPECT_EQ(crl->status, "") << c.name;
        EXPECT_NE(crl->problem.find(c.problem), std::string::npos) << c.name << ": " << crl->problem;
    }
}

// Several responders: each in order, until one answers.
TEST_F(ChainRevocation, LaterRespondersAreAskedWhenTheFirstCannotAnswer) {
    makePki();
    const testpki::PkiFiles files = pki.writeFiles(work.path());
    testpki::writeKeyPem(work.file("root.key"), pki.root.key.get());
    testpeers::OcspResponder forLeaf({files.leafIssuerCert, files.leafIssuerCert, files.leafIssuerKey,
                                      {testpeers::OcspIndexEntry{"1000"}}, work.path()});
    testpki::TempDir rootWork;
    testpeers::OcspResponder forIntermediate(
        {files.root, files.root, work.file("root.key"), {testpeers::OcspIndexEntry{"0100"}}, rootWork.path()});
    ScriptedServer broken(notFound());
    // The same keys again, now naming the responders; no CRLs, so OCSP alone answers.
    makePki([&](testpki::PkiProfile& p) {
        p.leafCrlDistributionPoints = {};
        p.intermediateCrlDistributionPoints = {};
        p.leafOcspUrls = {"ldap://127.0.0.1:1/cn=ocsp", forLeaf.url()};
        p.intermediateOcspUrls = {broken.url("/ocsp"), forIntermediate.url()};
    });
    serve();
    const CheckDiagnosis& d = check();
    EXPECT_EQ(at(d, 0).status, "good") << diagnosisText(d);
    EXPECT_EQ(at(d, 1).status, "good") << diagnosisText(d);
    const auto answeredBy = [](const CertificateRevocation& cert) {
        for (const RevocationAnswer& answer : cert.answers)
            if (answer.verified) return answer.url;
        return std::string();
    };
    EXPECT_EQ(answeredBy(at(d, 0)), forLeaf.url());
    EXPECT_EQ(answeredBy(at(d, 1)), forIntermediate.url());
    EXPECT_EQ(broken.connections(), 1);
    EXPECT_EQ(d.ocspResponder, "ldap://127.0.0.1:1/cn=ocsp");  // the OCSP page asks the first, as it always has
}

// ---------------------------------------------------------------- delta CRLs and freshness

TEST_F(ChainRevocation, DeltaCrlAnswersWithItsCrl) {
    makePki([this](testpki::PkiProfile& p) { p.leafFreshestCrl = {{http.url("/int-delta.crl")}}; });
    CrlProfile base;
    base.number = 5;
    CrlProfile delta;
    delta.delta = true;
    delta.baseNumber = 5;
    delta.number = 6;
    delta.entries = {testpki::CrlEntry{Serial::of(0x1000), CertTime::fromNowDays(-1), 1}};
    publish("int.crl", intermediateCrl(base));
    publish("int-delta.crl", intermediateCrl(delta));
    publish("root.crl", rootCrl());
    serve();
    const CheckDiagnosis& d = check();
    EXPECT_EQ(diagnosisVerdict(d), std::string("Revoked: ") + kLeafSubject + " (CRL, keyCompromise)");
    const RevocationAnswer* crl = crlAnswer(at(d, 0));
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(crl->crlNumber, "5");
    EXPECT_TRUE(crl->delta.used) << crl->delta.problem;
    EXPECT_EQ(crl->delta.listed, "revoked");
    EXPECT_EQ(crl->delta.crlNumber, "6");
    EXPECT_NE(diagnosisText(d).find("CRL number 5"), std::string::npos) << diagnosisText(d);
    EXPECT_NE(diagnosisText(d).find("      delta CRL " + http.url("/int-delta.crl") +
                                    ": used, it lists the certificate as revoked, CRL number 6"),
              std::string::npos)
        << diagnosisText(d);

    // Named by the CRL itself, and built on a newer CRL than the one served: not used, and said why.
    clearRevocationCaches();
    makePki();
    base.freshestCrl = {{http.url("/int-delta.crl")}};
    delta.baseNumber = 7;
    delta.number = 8;
    publish("int.crl", intermediateCrl(base));
    publish("int-delta.crl", intermediateCrl(delta));
    serve();
    const CheckDiagnosis& unused = check();
    EXPECT_EQ(diagnosisVerdict(unused), "Trusted");
    const RevocationAnswer* plain = crlAnswer(at(unused, 0));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->status, "good");
    EXPECT_EQ(plain->delta.url, http.url("/int-delta.crl"));
    EXPECT_FALSE(plain->delta.used);
    EXPECT_NE(plain->delta.problem.find("needs a complete CRL numbered 7 or later"), std::string::npos)
        << plain->delta.problem;
}

// A CRL a little past its nextUpdate is used within the allowance for clock skew, and the diagnosis says so.
TEST_F(ChainRevocation, ClockSkewAllowanceIsNamed) {
    makePki();
    CrlProfile late;
    late.thisUpdate = CertTime::fromNowDays(-7);
    late.nextUpdate = CertTime::fromNow(-90);
    publish("int.crl", intermediateCrl(late));
    publish("root.crl", rootCrl());
    serve();
    const CheckDiagnosis& d = check();
    const RevocationAnswer* crl = crlAnswer(at(d, 0));
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(crl->status, "good") << crl->problem;
    EXPECT_GE(crl->clockSkewSeconds, 85);
    EXPECT_NE(diagnosisText(d).find(" s after its next update, within the 300 s allowed for clock skew"),
              std::string::npos)
        << diagnosisText(d);
}

// ---------------------------------------------------------------- the disk cache

// A CRL that did not verify for the certificate is never written to disk.
TEST_F(ChainRevocation, DiskKeepsOnlyCrlsThatVerified) {
    makePki();
    CrlProfile foreign;
    foreign.fillerEntries = 1000;
    const EvpPkeyPtr stranger = testpki::sharedKey(testpki::KeyType::EcP256, 78);
    publish("int.crl", testpki::makeCrl(foreign, pki.intermediates[0].cert.get(), stranger.get()));
    publish("root.crl", rootCrl());
    serve();
    useDiskCache();
    const CheckDiagnosis& d = check();
    EXPECT_NE(crlAnswer(at(d, 0))->problem.find("signature does not verify"), std::string::npos);
    EXPECT_EQ(at(d, 1).status, "good");
    EXPECT_FALSE(std::filesystem::exists(kept("/int.crl")));
    EXPECT_TRUE(std::filesystem::exists(kept("/root.crl")));
}

// The cache holds its total size: the expired go first, then the oldest.
TEST_F(ChainRevocation, DiskCacheHoldsItsSizeExpiredFirstThenOldest) {
    makePki([](testpki::PkiProfile& p) { p.intermediateCrlDistributionPoints = {}; });
    CrlProfile sized;
    sized.fillerEntries = 200;
    const std::size_t crlBytes = intermediateCrl(sized).size();
    CrlProfile expired = sized;  // current only within the allowance for clock skew
    expired.thisUpdate = CertTime::fromNowDays(-7);
    expired.nextUpdate = CertTime::fromNow(-60);
    for (const char* name : {"a.crl", "b.crl", "c.crl", "d.crl"}) publish(name, intermediateCrl(sized));
    publish("expired.crl", intermediateCrl(expired));
    // Room for three CRLs with their heads, not for four.
    useDiskCache(3 * (crlBytes + 512));
    for (const char* path : {"/a.crl", "/expired.crl", "/b.crl", "/c.crl"}) {
        makePki([&](testpki::PkiProfile& p) {
            p.leafCrlDistributionPoints = {{http.url(path)}};
            p.intermediateCrlDistributionPoints = {};
        });
        serve();
        EXPECT_EQ(at(check(), 0).status, "good") << path;
    }
    EXPECT_FALSE(std::filesystem::exists(kept("/expired.crl")));
    for (const char* path : {"/a.crl", "/b.crl", "/c.crl"}) EXPECT_TRUE(std::filesystem::exists(kept(path))) << path;

    makePki([&](testpki::PkiProfile& p) {
        p.leafCrlDistributionPoints = {{http.url("/d.crl")}};
        p.intermediateCrlDistributionPoints = {};
    });
    serve();
    EXPECT_EQ(at(check(), 0).status, "good");
    EXPECT_FALSE(std::filesystem::exists(kept("/a.crl")));
    for (const char* path : {"/b.crl", "/c.crl", "/d.crl"}) EXPECT_TRUE(std::filesystem::exists(kept(path))) << path;
}

struct HostileCache {
    const char* name;
    // Prepares the cache folder (`root`, whose CRLs go in root/crl) around the entry of the leaf's CRL.
    std::function<void(const std::string& root, const std::string& entry, const std::string& elsewhere)> prepare;
    // Checks what is left afterwards.
    std::function<void(const std::string& root, const std::string& entry, const std::string& elsewhere)> after;
};

void PrintTo(const HostileCache& c, std::ostream* os) { *os << c.name; }

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

class HostileCacheFolders : public ChainRevocation, public ::testing::WithParamInterface<HostileCache> {};

// Whatever sits in the cache folder, the check ends within its bound with
// the server's CRL, reads no special file and changes no mode but that of a
// folder it made itself.
TEST_P(HostileCacheFolders, NeitherWaitNorReadNorChangeWhatIsNotOurs) {
    const HostileCache& c = GetParam();
    makePki();
    publishGood();
    serve();
    useDiskCache();
    testpki::TempDir elsewhere;
    ASSERT_EQ(chmod(elsewhere.path().c_str(), 0755), 0);
    const std::string entry = kept("/int.crl");
    c.prepare(cacheRoot(), entry, elsewhere.path());
    checker.setOcspTimeout(5s);
    const auto started = std::chrono::steady_clock::now();
    const CheckDiagnosis& d = check();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(at(d, 0).status, "good") << diagnosisText(d);
    c.after(cacheRoot(), entry, elsewhere.path());
}

INSTANTIATE_TEST_SUITE_P(
    Folders, HostileCacheFolders,
    ::testing::Values(
        HostileCache{"FifoAtTheEntry",
                     [](const std::string& root, const std::string& entry, const std::string&) {
                         std::filesystem::create_directories(root + "/crl");
                         ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
                     },
                     [](const std::string&, const std::string& entry, const std::string&) {
                         EXPECT_TRUE(S_ISREG(modeOf(entry)));  // the verified CRL took its place
                     }},
        HostileCache{"LinkToDevZeroAtTheEntry",
                     [](const std::string& root, const std::string& entry, const std::string&) {
                         std::filesystem::create_directories(root + "/crl");
                         ASSERT_EQ(symlink("/dev/zero", entry.c_str()), 0);
                     },
                     [](const std::string&, const std::string& entry, const std::string&) {
                         EXPECT_TRUE(S_ISREG(modeOf(entry)));
                     }},
        HostileCache{"CacheFolderIsALink",
                     [](const std::string& root, const std::string&, const std::string& elsewhere) {
                         ASSERT_EQ(symlink(elsewhere.c_str(), root.c_str()), 0);
                     },
                     [](const std::string&, const std::string&, const std::string& elsewhere) {
                         EXPECT_EQ(modeOf(elsewhere) & 0777, 0755u);
                         EXPECT_FALSE(std::filesystem::exists(elsewhere + "/crl"));
                     }},
        HostileCache{"ExistingFoldersKeepTheirModes",
                     [](const std::string& root, const std::string&, const std::string&) {
                         std::filesystem::create_directories(root + "/crl");
                         ASSERT_EQ(chmod(root.c_str(), 0750), 0);
                         ASSERT_EQ(chmod((root + "/crl").c_str(), 0750), 0);
                     },
                     [](const std::string& root, const std::string& entry, const std::string&) {
                         EXPECT_EQ(modeOf(root) & 0777, 0750u);
                         EXPECT_EQ(modeOf(root + "/crl") & 0777, 0750u);
                         EXPECT_EQ(modeOf(entry) & 0777, 0600u);
                     }}),
    [](const ::testing::TestParamInfo<HostileCache>& info) { return std::string(info.param.name); });

// A kept copy that is damaged is fetched again at once, in the same check.
TEST_F(ChainRevocation, DamagedDiskCopyIsFetchedAgainAtOnce) {
    makePki();
    publishGood();
    serve({"-naccept", "10"});
    useDiskCache();
    struct Damage {
        const char* name;
        std::function<std::string(const std::string& file)> damage;
    };
    const auto headOf = [](const std::string& file) { return file.substr(0, file.find("\n\n") + 2); };
    int downloads = 1;
    for (const Damage& c : {Damage{"not a CRL after its head", [&](const std::string& file) { return headOf(file) + "garbage"; }},
                            Damage{"a broken signature", [](std::string file) {
                                       file.back() = static_cast<char>(file.back() ^ 0x01);
                                       return file;
                                   }}}) {
        clearRevocationCaches();
        EXPECT_EQ(at(check(), 0).status, "good") << c.name;
        std::ifstream in(kept("/int.crl"), std::ios::binary);
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_NE(file.find("\n\n"), std::string::npos) << c.name;
        testpki::writeFile(kept("/int.crl"), c.damage(file));

        clearRevocationCaches();  // as a new process starts
        const CheckDiagnosis& d = check();
        EXPECT_EQ(at(d, 0).status, "good") << c.name << "\n" << diagnosisText(d);
        EXPECT_EQ(crlAnswer(at(d, 0))->cache, "") << c.name;  // fetched whole, not confirmed as kept
        downloads += 1;
    }
    EXPECT_EQ(http.served("/int.crl", 200), downloads) << http.accessLog();
}

// ---------------------------------------------------------------- bounds

// A check that joins another's download waits by its own bound, and tries
// itself when the other ran out of its own time.
TEST_F(ChainRevocation, AWaitingCheckTriesItselfWhenTheFetcherRunsOutOfItsTime) {
    makePki();
    const std::string crl = intermediateCrl();
    ScriptedServer slow([crl](int fd, const std::atomic<bool>& stopping) {
        testpeers::readHttpRequest(fd, stopping);
        for (int i = 0; i < 40 && !stopping.load(); ++i) std::this_thread::sleep_for(50ms);  // 2 s
        testpeers::sendAll(fd, ok(crl));
    });
    const std::string url = slow.url("/int.crl");
    CrlFetchSettings hurried;
    hurried.proxy = http::Proxy{http::Proxy::Source::None, {}};
    hurried.limit.deadline = netwait::deadlineAfter(1s);
    std::string hurriedProblem;
    std::thread first([&] {
        try {
            obtainCrl(url, hurried, nullptr);
        } catch (const std::exception& e) {
            hurriedProblem = e.what();
        }
    });
    ASSERT_TRUE(slow.waitForConnection());
    CrlFetchSettings patient = hurried;
    patient.limit.deadline = netwait::deadlineAfter(10s);
    bool reused = true;
    std::shared_ptr<const CrlDownload> obtained;
    EXPECT_NO_THROW(obtained = obtainCrl(url, patient, &reused));
    first.join();
    EXPECT_NE(hurriedProblem.find("within the time limit"), std::string::npos) << hurriedProblem;
    ASSERT_NE(obtained, nullptr);
    EXPECT_EQ(obtained->der, crl);
    EXPECT_FALSE(reused);
    EXPECT_EQ(slow.connections(), 2);
}

// With every step slow and no bound set for the whole check, the check ends
// within the documented whole bound, not the sum of its steps' bounds.
TEST_F(ChainRevocation, EveryStepSharesTheCheckBound) {
    ScriptedServer silent(ScriptedServer::silent());
    makePki([&](testpki::PkiProfile& p) {
        p.leafOcspUrls = {silent.url("/ocsp")};
        p.leafCrlDistributionPoints = {{silent.url("/int.crl")}};
    });
    serve();
    const auto stepBound = SSLChecker::kDefaultCheckTimeout * 4 / 5;  // each step alone could use most of it
    checker.setOcspTimeout(stepBound);
    const auto started = std::chrono::steady_clock::now();
    const CheckDiagnosis& d = check();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, SSLChecker::kDefaultCheckTimeout - 1s);
    EXPECT_LT(took, SSLChecker::kDefaultCheckTimeout + 3s);
    EXPECT_NE(crlAnswer(at(d, 0))->problem.find("within the time limit"), std::string::npos) << diagnosisText(d);
}

}  // namespace
