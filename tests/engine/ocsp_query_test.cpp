// checkOcspStatus against a real responder (`openssl ocsp`) and in-test
// responders that answer what no real one answers on purpose.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "cert_factory.h"
#include "log_capture.h"
#include "ocsp_answers.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/ssl_checker.h"

namespace {

using namespace std::chrono_literals;
using testpeers::OcspResponder;
using testpeers::ScriptedServer;
using testpki::Issued;
using testpki::KeyType;

// The real responder's index entries name this serial as "1000", the hex form its index file uses,
// so kGoodLeaf and kRevokedLeaf match only a leaf issued with this default serial.
constexpr std::uint64_t kLeafSerial = 0x1000;

// Shared by the root, the intermediate, the stranger and the impostor; the impostor reuses an
// issuer's common name here, and with the same organisation that gives it the same subject name as
// that issuer.
testpki::CertProfile caProfile(const std::string& commonName) {
    testpki::CertProfile profile;
    profile.subject = testpki::dn({{"O", "Velkor OCSP Test"}, {"CN", commonName}});
    profile.isCa = true;
    profile.notAfter = testpki::CertTime::fromNowDays(365);
    return profile;
}

// A root, the leaf's issuer (an intermediate, or the root itself) and the
// certificates that may sign responses, with the files a real responder reads.
struct OcspPki {
    // Holds the PEM files that write() produces and that a real responder is started with; its
    // path is also handed to the responder as its working directory.
    testpki::TempDir dir;
    Issued root;
    Issued intermediate;
    // Chooses what issuer() returns, and so who signs leaves, delegated and unauthorised, and
    // whose name the impostor takes.
    bool issuerIsRoot;
    Issued delegated;     // issued by the issuer, with the OCSP signing key usage
    Issued unauthorised;  // issued by the issuer, without it
    Issued stranger;      // a CA of its own
    Issued impostor;      // self-signed, with the issuer's name but another key
    Issued rootResponder; // issued by the root, with the OCSP signing key usage
    Issued leafKey;       // another certificate for the tested leaf's own key

    // issuerIsRoot is set in the initialiser list, before the body calls issuer(), and root and
    // intermediate are issued before anything issued under issuer().
    explicit OcspPki(bool leafUnderRoot = false) : issuerIsRoot(leafUnderRoot) {
        root = testpki::issue(caProfile("OCSP Test Root"), KeyType::EcP256, nullptr, 400);
        intermediate = testpki::issue(caProfile("OCSP Test Intermediate"), KeyType::EcP256, &root, 401);
        testpki::CertProfile responder;
        responder.subject = testpki::dn({{"CN", "OCSP Test Responder"}});
        responder.serverAuth = false;
        responder.ocspSigning = true;
        // The responder profile is reused below; each later use changes only the subject and the
        // OCSP signing flag.
        delegated = testpki::issue(responder, KeyType::EcP256, &issuer(), 402);
        responder.ocspSigning = false;
        responder.subject = testpki::dn({{"CN", "OCSP Test Unauthorised"}});
        unauthorised = testpki::issue(responder, KeyType::EcP256, &issuer(), 403);
        stranger = testpki::issue(caProfile("Stranger CA"), KeyType::EcP256, nullptr, 404);
        // Same name as whichever certificate is issuer(), so only the key tells them apart.
        testpki::CertProfile impostorProfile = caProfile(leafUnderRoot ? "OCSP Test Root" : "OCSP Test Intermediate");
        impostor = testpki::issue(impostorProfile, KeyType::EcP256, nullptr, 405);
        responder.subject = testpki::dn({{"CN", "OCSP Test Root Responder"}});
        // Turned back on after the unauthorised certificate cleared it.
        responder.ocspSigning = true;
        rootResponder = testpki::issue(responder, KeyType::EcP256, &root, 407);
        // A leaf with no OCSP or CA issuers URL.
        leafKey = leaf({});
        // Only these three are written to disk, under the stems realResponder's signer argument
        // names; a test that needs another certificate as a file writes it itself.
        write("issuer", issuer());
        write("delegated", delegated);
        write("unauthorised", unauthorised);
    }

    // Returns a reference into this object, so it must not outlive the OcspPki.
    const Issued& issuer() const { return issuerIsRoot ? root : intermediate; }

    // The stem is the name given to write(), e.g. "delegated" gives delegated.pem and
    // delegated.key in dir.
    std::string certFile(const std::string& name) const { return dir.file(name + ".pem"); }
    std::string keyFile(const std::string& name) const { return dir.file(name + ".key"); }

    // Each call issues a new certificate; the URLs go in in the order given, which
    // OnlyTheFirstOcspUriIsAsked relies on.
    Issued leaf(const std::vector<std::string>& ocspUrls, const std::vector<std::string>& caIssuerUrls = {},
                std::uint64_t serial = kLeafSerial) const {
        testpki::CertProfile profile;
        profile.subject = testpki::dn({{"CN", "ocsp-leaf.test"}});
        profile.sans = {testpki::San::dns("ocsp-leaf.test")};  // browsers read the name only there
        profile.serial = testpki::Serial::of(serial);
        profile.ocspUrls = ocspUrls;
        profile.caIssuerUrls = caIssuerUrls;
        // Always signed by issuer(), so an answer about the same serial refers to this leaf.
        return testpki::issue(profile, KeyType::EcP256, &issuer(), 406);
    }

private:
    void write(const std::string& name, const Issued& issued) const {
        testpki::writeCertPem(certFile(name), issued.cert.get());
        testpki::writeKeyPem(keyFile(name), issued.key.get());
    }
};

// What an in-test responder signs.
struct Answer {
    // Field order matters: cases write {OCSP_RESPONSE_STATUS_TRYLATER} or
    // {OCSP_RESPONSE_STATUS_SUCCESSFUL, 0x2000}, which fill responseStatus and then serial by
    // position.
    int responseStatus = OCSP_RESPONSE_STATUS_SUCCESSFUL;
    std::uint64_t serial = kLeafSerial;  // the certificate the answer is about
    const Issued* signer = nullptr;      // null: the issuer
    // Seconds relative to now, as the cases' multiples of 3600 and 86400 show; the default answer
    // was produced a minute ago and is valid for an hour more.
    long thisUpdateOffset = -60;
    long nextUpdateOffset = 3600;
    bool hasNextUpdate = true;
    bool corruptSignature = false;
    int paddingCertificates = 0;  // extra copies of the root sent along, to make the answer big
};

// Starts from the defaults so a case states only what it changes, e.g. just corruptSignature =
// true.
Answer makeAnswer(const std::function<void(Answer&)>& change) {
    Answer answer;
    change(answer);
    return answer;
}

// Copies the test's Answer into the testocsp one and adds what only the PKI knows: the root as
// padding certificate, the subject leaf and the signer.
std::string answerDer(const OcspPki& pki, const Answer& answer) {
    testocsp::Answer wanted;
    wanted.responseStatus = answer.responseStatus;
    wanted.thisUpdateOffset = answer.thisUpdateOffset;
    wanted.nextUpdateOffset = answer.nextUpdateOffset;
    wanted.hasNextUpdate = answer.hasNextUpdate;
    wanted.corruptSignature = answer.corruptSignature;
    // Padding is always the root; paddingCertificates only sets how many copies go along.
    wanted.padding = pki.root.cert.get();
    wanted.paddingCount = answer.paddingCertificates;
    // Same issuer and serial give the same certificate identifier as the tested leaf.
    const Issued subject = pki.leaf({}, {}, answer.serial);
    // A null signer means the issuer's own certificate and key sign the answer.
    const Issued& signer = answer.signer ? *answer.signer : pki.issuer();
    return testocsp::der(wanted, subject.cert.get(), pki.issuer().cert.get(), signer.cert.get(), signer.key.get());
}

// A running responder of any kind and the URL to put into the leaf.
struct Responder {
    // Exactly one of real and scripted is set by the factories that start a server;
    // nobodyListening sets neither. Holding them here keeps the server running for as long as the
    // Responder lives.
    std::unique_ptr<OcspResponder> real;
    std::unique_ptr<ScriptedServer> scripted;
    // Put into the leaf's OCSP URL and expected back in checkOcspStatus's url output.
    std::string url;
};

using ResponderFactory = std::function<Responder(const OcspPki&)>;

// The process's peak resident memory in kB (VmHWM), or -1.
long peakMemoryKb() {
    // Scans the status file line by line for the VmHWM entry; no such line, or an unreadable file,
    // gives -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Starts counting the peak anew from now; returns the memory now, or -1.
long resetPeakMemoryKb() {
    // On Linux, writing 5 to clear_refs resets the peak resident size, so the VmHWM read next is
    // the memory in use now.
    std::ofstream("/proc/self/clear_refs") << "5";
    return peakMemoryKb();
}

// Captures signer and entries by value, since the factory runs later, once per test case, with
// that case's PKI; signer must be one of the stems OcspPki writes.
ResponderFactory realResponder(const std::string& signer, std::vector<testpeers::OcspIndexEntry> entries) {
    return [signer, entries](const OcspPki& pki) {
        Responder r;
        r.real = std::make_unique<OcspResponder>(testpeers::OcspResponderOptions{
            pki.certFile("issuer"), pki.certFile(signer), pki.keyFile(signer), entries, pki.dir.path()});
        r.url = r.real->url();
        return r;
    };
}

ResponderFactory scripted(std::function<ScriptedServer::Handler(const OcspPki&)> handler,
                          const std::string& scheme = "http") {
    return [handler, scheme](const OcspPki& pki) {
        Responder r;
        r.scripted = std::make_unique<ScriptedServer>(handler(pki));
        r.url = scheme + "://127.0.0.1:" + std::to_string(r.scripted->port()) + "/ocsp";
        return r;
    };
}

// The DER is built when the factory runs, against the case's own PKI, so its serial and issuer
// match that case's leaf.
ResponderFactory scriptedAnswer(Answer answer) {
    return scripted(
        [answer](const OcspPki& pki) { return ScriptedServer::httpAnswer(answerDer(pki, answer)); });
}

// A well-formed "good" answer signed by one of the PKI's other certificates.
ResponderFactory answerSignedBy(Issued OcspPki::*signer) {
    // The member pointer picks which certificate of the PKI signs; the pointer taken into pki is
    // used only during answerDer, while pki is alive.
    return scripted([signer](const OcspPki& pki) {
        return ScriptedServer::httpAnswer(answerDer(pki, makeAnswer([&](Answer& a) { a.signer = &(pki.*signer); })));
    });
}

// Answers the request with `answer`, the first `fast` bytes at once and the
// rest one a second.
ResponderFactory trickled(std::function<std::string(const OcspPki&)> answer, std::size_t fast) {
    // Bytes are built once per responder. With okHeader's 78 bytes plus the length's digits, fast
    // 0 trickles the status line, 17 (the exact length of "HTTP/1.0 200 OK\r\n") starts trickling
    // at the headers, and 100 falls inside the body.
    return scripted([answer, fast](const OcspPki& pki) {
        const std::string bytes = answer(pki);
        return ScriptedServer::Handler([bytes, fast](int fd, const std::atomic<bool>& stopping) {
            // The whole request is read first, so the client is already waiting for the answer
            // when the slow bytes begin.
            testpeers::readHttpRequest(fd, stopping);
            testpeers::sendAll(fd, bytes.substr(0, fast));
            // One byte per second against a 2 s bound means only about three bytes arrive before
            // the client must give up.
            for (std::size_t i = fast; i < bytes.size() && !stopping.load(); ++i) {
                if (!testpeers::sendAll(fd, bytes.substr(i, 1))) return;
                // The one-second pause is cut into twenty 50 ms sleeps, so a stopping server
                // leaves within 50 ms rather than a full second.
                for (int slice = 0; slice < 20 && !stopping.load(); ++slice) std::this_thread::sleep_for(50ms);
            }
        });
    });
}

std::string okHeader(std::size_t length) {
    return "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// A default Answer, so a "good" answer about the leaf signed by its issuer.
std::string goodAnswerWithHeader(const OcspPki& pki) {
    const std::string body = answerDer(pki, {});
    return okHeader(body.size()) + body;
}

// Sends a huge body as fast as the client takes it, announced or not.
ResponderFactory fiftyMegabytes(bool announced) {
    // announced sends a Content-Length of the full 50 MiB; unannounced sends none, so the body
    // only ends when the connection closes.
    return scripted([announced](const OcspPki&) {
        return ScriptedServer::Handler([announced](int fd, const std::atomic<bool>& stopping) {
            constexpr std::size_t kTotal = 50u * 1024 * 1024;
            testpeers::readHttpRequest(fd, stopping);
            testpeers::sendAll(fd, announced ? okHeader(kTotal) : "HTTP/1.0 200 OK\r\n\r\n");
            // 50 MiB in 64 KiB chunks is 800 sends; the loop stops early once a send fails or the
            // server is stopping.
            const std::string chunk(64 * 1024, '\x30');
            for (std::size_t sent = 0; sent < kTotal && !stopping.load(); sent += chunk.size())
                if (!testpeers::sendAll(fd, chunk)) return;
        });
    });
}

// The bytes go out exactly as built, status line included, whatever request arrives.
ResponderFactory answeringRaw(std::function<std::string(const OcspPki&)> answer) {
    return scripted([answer](const OcspPki& pki) {
        const std::string bytes = answer(pki);
        return ScriptedServer::httpRespond([bytes](const std::string&) { return bytes; });
    });
}

// Starts no server: only a port number from freePort goes into the URL, and nothing is set to
// listen on it here.
ResponderFactory nobodyListening() {
    return [](const OcspPki&) {
        Responder r;
        r.url = "http://127.0.0.1:" + std::to_string(testpeers::freePort()) + "/";
        return r;
    };
}

// Each entry gives a hex serial, whether it is revoked, and a subject.
const std::vector<testpeers::OcspIndexEntry> kGoodLeaf = {{"1000", false, "/CN=ocsp-leaf.test"}};
const std::vector<testpeers::OcspIndexEntry> kRevokedLeaf = {{"1000", true, "/CN=ocsp-leaf.test"}};
// Lists only serial 2000, so the responder knows nothing of the leaf and the case expects
// "Unknown".
const std::vector<testpeers::OcspIndexEntry> kOtherCertificateOnly = {{"2000", false, "/CN=other.test"}};

struct OcspCase {
    const char* name;
    ResponderFactory responder;
    // The value checkOcspStatus is expected to return.
    bool expectResult;
    // The status output expected after the call; "Error" for every failing case here.
    std::string expectStatus;
    bool expectTimeSet;  // false: the query failed before any answer arrived
    // Passed to OcspPki, making the root itself the leaf's issuer.
    bool leafUnderRoot = false;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const OcspCase& c, std::ostream* os) { *os << c.name; }

class OcspOutcomes : public ::testing::TestWithParam<OcspCase> {};

TEST_P(OcspOutcomes, FillOutputsAsTheOutcomeDictates) {
    const OcspCase& c = GetParam();
    // A fresh PKI per case, so no case sees another's files or responder.
    const OcspPki pki(c.leafUnderRoot);
    // Started before the leaf is issued, because the leaf has to carry the responder's URL.
    const Responder responder = c.responder(pki);
    const Issued leaf = pki.leaf({responder.url});

    SSLChecker checker;
    checker.setOcspTimeout(2s);
    // The "unchanged" starting values show afterwards which outputs the call wrote.
    std::string status = "unchanged";
    std::string url = "unchanged";
    std::string time = "unchanged";
    // Reset right before the call, so the later peak difference is what this one query added.
    const long peakBefore = resetPeakMemoryKb();
    const auto start = std::chrono::steady_clock::now();
    const bool result = checker.checkOcspStatus(leaf.cert.get(), pki.issuer().cert.get(), status, url, time);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("FIGURE %s bound=2000 took=%lld\n", c.name, static_cast<long long>(took.count()));
    // Only a loose upper bound: 10 s of slack over the 2 s OCSP timeout.
    EXPECT_LT(took, 2s + 10s);
    // What a responder sends is capped: memory stays flat whatever it sends.
    if (peakBefore > 0) {
        // 16 MiB, far below the 50 MiB the largest responders send.
        EXPECT_LT(peakMemoryKb() - peakBefore, 16 * 1024) << "kB more at the peak";
    }

    EXPECT_EQ(result, c.expectResult);
    EXPECT_EQ(status, c.expectStatus);
    // The URL output is expected to hold the responder's URL in every case, failing ones too.
    EXPECT_EQ(url, responder.url);
    if (c.expectTimeSet) {
        // At least one digit and "ms", e.g. "37ms": size 4, the first non-digit at 2, which is 4
        // minus 2.
        ASSERT_GE(time.size(), 3u) << time;
        EXPECT_EQ(time.substr(time.size() - 2), "ms");
        EXPECT_EQ(time.find_first_not_of("0123456789"), time.size() - 2) << time;
    } else {
        // The cases with expectTimeSet false expect the time output to stay as it was.
        EXPECT_EQ(time, "unchanged");
    }
}

// Each case's name becomes the test name, so names must stay unique and be valid gtest names.
INSTANTIATE_TEST_SUITE_P(
    Responders, OcspOutcomes,
    ::testing::Values(
        OcspCase{"GoodSignedByIssuer", realResponder("issuer", kGoodLeaf), true, "Good", true},
        OcspCase{"GoodSignedByIssuingRoot", realResponder("issuer", kGoodLeaf), true, "Good", true, true},
        OcspCase{"Revoked", realResponder("issuer", kRevokedLeaf), true, "Revoked", true},
        OcspCase{"UnknownToTheResponder", realResponder("issuer", kOtherCertificateOnly), true, "Unknown",
                 true},
        OcspCase{"GoodFromDelegatedResponder", realResponder("delegated", kGoodLeaf), true, "Good", true},
        OcspCase{"SignerWithoutOcspSigningUsage", realResponder("unauthorised", kGoodLeaf), false, "Error",
                 true},
        OcspCase{"SignerWithoutOcspSigningUsageUnderRoot", realResponder("unauthorised", kGoodLeaf), false,
                 "Error", true, true},
        OcspCase{"TryLater", scriptedAnswer({OCSP_RESPONSE_STATUS_TRYLATER}), false, "Error", true},
        OcspCase{"Unauthorized", scriptedAnswer({OCSP_RESPONSE_STATUS_UNAUTHORIZED}), false, "Error", true},
        OcspCase{"AboutAnotherCertificate", scriptedAnswer({OCSP_RESPONSE_STATUS_SUCCESSFUL, 0x2000}), false,
                 "Error", true},
        OcspCase{"BadSignature", scriptedAnswer(makeAnswer([](Answer& a) { a.corruptSignature = true; })),
                 false, "Error", true},
        OcspCase{"SignedByStranger", answerSignedBy(&OcspPki::stranger),
                 false, "Error", true},
        // Authority to answer comes from the leaf's own issuer only, not from the CA above it.
        OcspCase{"SignedByTheIssuersCa", answerSignedBy(&OcspPki::root),
                 false, "Error", true},
        OcspCase{"DelegatedByTheIssuersCa", answerSignedBy(&OcspPki::rootResponder),
                 false, "Error", true},
        OcspCase{"SignedByImpostorWithIssuerName", answerSignedBy(&OcspPki::impostor),
                 false, "Error", true},
        OcspCase{"Stale", scriptedAnswer(makeAnswer([](Answer& a) {
                     // Produced two hours ago and already expired an hour ago.
                     a.thisUpdateOffset = -7200;
                     a.nextUpdateOffset = -3600;
                 })),
                 false, "Error", true},
        // No nextUpdate: fresh information at any time, so an old answer is a replay.
        OcspCase{"RecentWithoutNextUpdate", scriptedAnswer(makeAnswer([](Answer& a) {
                     // 23 hours old with no nextUpdate: still accepted as Good.
                     a.thisUpdateOffset = -23 * 3600;
                     a.hasNextUpdate = false;
                 })),
                 true, "Good", true},
        OcspCase{"OldWithoutNextUpdate", scriptedAnswer(makeAnswer([](Answer& a) {
                     // 400 days old, with no nextUpdate to extend it: rejected.
                     a.thisUpdateOffset = -400L * 86400;
                     a.hasNextUpdate = false;
                 })),
                 false, "Error", true},
        OcspCase{"DayOldWithoutNextUpdate", scriptedAnswer(makeAnswer([](Answer& a) {
                     // 25 hours 5 minutes old: rejected; with the 23-hour case, this puts the
                     // accepted age for such answers between those two.
                     a.thisUpdateOffset = -25 * 3600 - 300;
                     a.hasNextUpdate = false;
                 })),
                 false, "Error", true},
        OcspCase{"ResponderClockAheadWithinLeeway",
                 scriptedAnswer(makeAnswer([](Answer& a) { a.thisUpdateOffset = 120; })), true, "Good", true},
        OcspCase{"ResponderClockFarAhead", scriptedAnswer(makeAnswer([](Answer& a) {
                     // An hour ahead of the local clock; with the 120 s case accepted, the allowed
                     // skew lies between 2 minutes and an hour.
                     a.thisUpdateOffset = 3600;
                     a.nextUpdateOffset = 7200;
                 })),
                 false, "Error", true},
        OcspCase{"NotAnOcspResponse", scripted([](const OcspPki&) {
                     // A 200 answer with an HTML body that is not an OCSP response.
                     return ScriptedServer::httpAnswer("<html>no</html>", "text/html");
                 }),
                 false, "Error", false},
        // A valid, correctly signed answer, but larger than the engine takes from a peer.
        OcspCase{"OversizedResponse",
                 scriptedAnswer(makeAnswer([](Answer& a) { a.paddingCertificates = 400; })), false, "Error",
                 false},
        OcspCase{"LargeResponseWithinTheCap",
                 scriptedAnswer(makeAnswer([](Answer& a) { a.paddingCertificates = 20; })), true, "Good",
                 true},
        OcspCase{"NeverAnswers", scripted([](const OcspPki&) { return ScriptedServer::silent(); }), false,
                 "Error", false},
        OcspCase{"ClosesAtOnce", scripted([](const OcspPki&) { return ScriptedServer::closeAtOnce(); }),
                 false, "Error", false},
        OcspCase{"Unreachable", nobodyListening(), false, "Error", false},
        OcspCase{"HttpsResponder", scripted([](const OcspPki&) { return ScriptedServer::silent(); }, "https"),
                 false, "Error", false},
        // The bound holds over the whole exchange, however slowly the bytes come.
        OcspCase{"StatusLineTrickles", trickled(goodAnswerWithHeader, 0), false, "Error", false},
        OcspCase{"HeadersTrickle", trickled(goodAnswerWithHeader, 17), false, "Error", false},
        OcspCase{"BodyTrickles",
                 trickled([](const OcspPki& pki) { return goodAnswerWithHeader(pki); }, 100), false, "Error", false},
        OcspCase{"FiftyMegabytesAnnounced", fiftyMegabytes(true), false, "Error", false},
        OcspCase{"FiftyMegabytesUnannounced", fiftyMegabytes(false), false, "Error", false},
        OcspCase{"Http500",
                 answeringRaw([](const OcspPki&) { return std::string("HTTP/1.0 500 Oops\r\nContent-Length: 0\r\n\r\n"); }),
                 false, "Error", false},
        OcspCase{"Redirect",
                 answeringRaw([](const OcspPki&) {
                     // The Location points at port 1 on loopback; the case expects "Error" and no
                     // time.
                     return std::string("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n");
                 }),
                 false, "Error", false},
        OcspCase{"ContinueThenAnswer",
                 answeringRaw([](const OcspPki& pki) { return "HTTP/1.1 100 Continue\r\n\r\n" + goodAnswerWithHeader(pki); }),
                 true, "Good", true},
        OcspCase{"SignedByTheLeafsKey", answerSignedBy(&OcspPki::leafKey), false, "Error", true}),
    [](const ::testing::TestParamInfo<OcspCase>& info) { return std::string(info.param.name); });

// No OCSP timeout is set here; the test relies on the https URL not being connected to at all.
TEST(OcspQuery, HttpsResponderIsNeverContacted) {
    const OcspPki pki;
    ScriptedServer server(ScriptedServer::silent());
    // The URL carries the real port of a listening server, so any connection attempt would show up
    // in connections().
    const Issued leaf = pki.leaf({"https://127.0.0.1:" + std::to_string(server.port()) + "/"});
    SSLChecker checker;
    std::string status, url, time;
    EXPECT_FALSE(checker.checkOcspStatus(leaf.cert.get(), pki.issuer().cert.get(), status, url, time));
    EXPECT_EQ(status, "Error");
    EXPECT_EQ(server.connections(), 0);
}

// A certificate's URL goes on the wire only when it is plain http and can
// change nothing in the request: no control characters, spaces or NULs.
TEST(OcspQuery, UnsafeOrNonHttpUrlsAreNeverContacted) {
    // The server would give a valid Good answer, so a zero connection count can only come from the
    // URLs being refused.
    const OcspPki pki;
    ScriptedServer server(ScriptedServer::httpAnswer(answerDer(pki, {})));
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    // In order: CRLF and bare LF header injection, a space, an embedded NUL, a tab, DEL, no
    // scheme, ftp and https.
    const std::string urls[] = {
        "http://" + hostPort + "/ocsp\r\nX-Injected: yes",
        "http://" + hostPort + "/\nX-Injected: yes",
        "http://" + hostPort + "/a b",
        std::string("http://") + hostPort + "/" + std::string(1, '\0') + "tail",
        "http://" + hostPort + "/\t",
        "http://" + hostPort + "/\x7f",
        hostPort + "/ocsp",
        "ftp://" + hostPort + "/",
        "https://" + hostPort + "/",
    };
    // A fresh leaf and checker for each URL, so one refusal cannot affect the next.
    for (const std::string& bad : urls) {
        const Issued leaf = pki.leaf({bad});
        SSLChecker checker;
        // time starts at "unchanged" to prove nothing was timed for any of these URLs.
        std::string status, url, time = "unchanged";
        EXPECT_FALSE(checker.checkOcspStatus(leaf.cert.get(), pki.issuer().cert.get(), status, url, time)) << bad;
        EXPECT_EQ(status, "Error") << bad;
        EXPECT_EQ(time, "unchanged") << bad;
    }
    // Summed over all nine URLs.
    EXPECT_EQ(server.connections(), 0);
}

// The scheme is matched in any case; the Host header names the port unless it is 80.
TEST(OcspQuery, RequestNamesHostWithPortAndPathWithQuery) {
    const OcspPki pki;
    // Shared with the server, which stores the raw request it reads.
    auto received = std::make_shared<std::string>();
    // Held in an optional so reset() can stop and join the server before the request is inspected.
    std::optional<ScriptedServer> server(std::in_place, ScriptedServer::httpAnswer(answerDer(pki, {}),
                                                                                  "application/ocsp-response",
                                                                                  received));
    const std::string hostPort = "127.0.0.1:" + std::to_string(server->port());
    // Upper-case scheme, a query and a fragment: the scheme still matches, the query is kept and
    // the fragment is not sent.
    const Issued leaf = pki.leaf({"HTTP://" + hostPort + "/ocsp/v1?x=1#fragment"});
    SSLChecker checker;
    std::string status, url, time;
    EXPECT_TRUE(checker.checkOcspStatus(leaf.cert.get(), pki.issuer().cert.get(), status, url, time));
    EXPECT_EQ(status, "Good");
    server.reset();  // joins the server thread: *received is complete
    // Request line at offset 0: POST, path with query and no fragment, HTTP/1.0.
    EXPECT_EQ(received->rfind("POST /ocsp/v1?x=1 HTTP/1.0\r\n", 0), 0u) << *received;
    // Port included because the server's port is not 80.
    EXPECT_NE(received->find("\r\nHost: " + hostPort + "\r\n"), std::string::npos) << *received;
    EXPECT_NE(received->find("\r\nContent-Type: application/ocsp-request\r\n"), std::string::npos);
}

TEST(OcspQuery, Ipv6ResponderIsAsked) {
    const OcspPki pki;
    auto received = std::make_shared<std::string>();
    // The same server bound to the IPv6 loopback.
    std::optional<ScriptedServer> server(std::in_place,
                                         ScriptedServer::httpAnswer(answerDer(pki, {}), "application/ocsp-response",
                                                                    received),
                                         testpeers::Loopback::V6);
    const std::string url = server->url("/ocsp");
    // The literal address is bracketed in the URL.
    ASSERT_EQ(url.rfind("http://[::1]:", 0), 0u);
    const Issued leaf = pki.leaf({url});
    SSLChecker checker;
    std::string status, responderUrl, time;
    EXPECT_TRUE(checker.checkOcspStatus(leaf.cert.get(), pki.issuer().cert.get(), status, responderUrl, time));
    EXPECT_EQ(status, "Good");
    EXPECT_EQ(responderUrl, url);
    EXPECT_EQ(server->connections(), 1);
    server.reset();
    // The Host header keeps the brackets as well.
    EXPECT_NE(received->find("\r\nHost: [::1]:"), std::string::npos) << *received;
}

TEST(OcspQuery, OnlyTheFirstOcspUriIsAsked) {
    const OcspPki pki;
    // The issuer signs its own answers here, the usual real responder setup.
    OcspResponder first(
        {pki.certFile("issuer"), pki.certFile("issuer"), pki.keyFile("issuer"), kGoodLeaf, pki.dir.path()});
    ScriptedServer second(ScriptedServer::silent());
    // The silent server is both the second OCSP URL and a CA issuers URL, so any use of either
    // would show as a connection.
    const Issued leaf = pki.leaf({first.url(), second.url()}, {second.url("/ca.crt")});
    SSLChecker checker;
    std::string status, url, time;
    EXPECT_TRUE(checker.checkOcspStatus(leaf.cert.get(), pki.issuer().cert.get(), status, url, time));
    EXPECT_EQ(status, "Good");
    EXPECT_EQ(url, first.url());
    // Zero: neither the second OCSP URL nor the CA issuers URL was contacted.
    EXPECT_EQ(second.connections(), 0);
}

// Without an OCSP location nothing is sent, the URL is emptied and the status kept.
TEST(OcspQuery, LeafWithoutResponderAsksNobody) {
    const OcspPki pki;
    ScriptedServer caIssuers(ScriptedServer::silent());
    // One leaf with no URLs at all, and one with only a CA issuers URL.
    for (const Issued& leaf : {pki.leaf({}), pki.leaf({}, {caIssuers.url("/ca.crt")})}) {
        LogCapture log;
        SSLChecker checker;
        std::string status = "unchanged", url = "unchanged", time = "unchanged";
        EXPECT_FALSE(checker.checkOcspStatus(leaf.cert.get(), pki.issuer().cert.get(), status, url, time));
        EXPECT_EQ(status, "unchanged");
        EXPECT_EQ(url, "");
        EXPECT_EQ(time, "unchanged");
        // Exactly one log line, naming an empty responder URL.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"OCSP responder URL: "});
    }
    // A CA issuers URL is not fetched in place of a missing OCSP URL.
    EXPECT_EQ(caIssuers.connections(), 0);
}

TEST(OcspQuery, MissingLeafOrIssuerTouchesNothing) {
    const OcspPki pki;
    const Issued leaf = pki.leaf({"http://127.0.0.1:1/"});
    SSLChecker checker;
    LogCapture log;
    // A null leaf, then a null issuer; each pair is checked with fresh outputs.
    for (auto [subject, issuer] : {std::pair<X509*, X509*>{nullptr, pki.issuer().cert.get()},
                                   std::pair<X509*, X509*>{leaf.cert.get(), nullptr}}) {
        std::string status = "s", url = "u", time = "t";
        EXPECT_FALSE(checker.checkOcspStatus(subject, issuer, status, url, time));
        // Each output keeps its one-letter starting value.
        EXPECT_EQ(status + url + time, "sut");
    }
    // No log line either, not even the responder URL.
    EXPECT_TRUE(log.lines().empty());
}

TEST(OcspQuery, CancelEndsAHangingExchange) {
    const OcspPki pki;
    ScriptedServer server(ScriptedServer::silent());
    const Issued leaf = pki.leaf({server.url()});
    SSLChecker checker;
    // 60 s is far beyond the 20 s check below, so only cancel() can end the call in time.
    checker.setOcspTimeout(60s);
    // Cancels only once the server has accepted the connection, so the cancel lands during the
    // exchange rather than before it.
    std::thread canceller([&] {
        server.waitForConnection();
        checker.cancel();
    });
    std::string status, url, time;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(checker.checkOcspStatus(leaf.cert.get(), pki.issuer().cert.get(), status, url, time));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(status, "Error");
    // Exactly one connection: the cancelled query is not retried.
    EXPECT_EQ(server.connections(), 1);
}

// ---------------------------------------------------------------- through a whole check

class OcspInCheck : public ::testing::Test {
protected:
    // Serves leaf + issuer from a real TLS server; the root is trusted via SSL_CERT_FILE.
    void serve(const Issued& leaf) {
        // root.pem is the file SSL_CERT_FILE names, so writing it here sets what the check trusts.
        testpki::writeCertPem(pki.dir.file("root.pem"), pki.root.cert.get());
        // The server sends the leaf followed by its issuer.
        testpki::writeChainPem(pki.dir.file("served.pem"), {leaf.cert.get(), pki.issuer().cert.get()});
        testpki::writeKeyPem(pki.dir.file("served.key"), leaf.key.get());
        server = std::make_unique<testpeers::TlsServer>(testpeers::TlsServerOptions{
            testpeers::TlsStack::OpenSsl, pki.dir.file("served.pem"), pki.dir.file("served.key")});
    }

    // Declared before certFile, so the temporary directory exists when its path is put into the
    // environment.
    OcspPki pki;
    ScopedEnv certFile{"SSL_CERT_FILE", pki.dir.file("root.pem")};
    std::unique_ptr<testpeers::TlsServer> server;
};

TEST_F(OcspInCheck, GoodCheckComposesEveryLineInOrder) {
    OcspResponder responder(
        {pki.certFile("issuer"), pki.certFile("issuer"), pki.keyFile("issuer"), kGoodLeaf, pki.dir.path()});
    const Issued leaf = pki.leaf({responder.url()});
    serve(leaf);

    SSLChecker checker;
    LogCapture log;
    CertificateChain chain;
    // Connects by address, not name, so no lookup takes part.
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server->port(), chain));
    const std::string address = "127.0.0.1:" + std::to_string(server->port());
    // The whole log, compared in order: the OCSP lines fall between processing certificate 1 and
    // certificate 2.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "SSLChecker: Starting certificate check for " + address,
                               "SSLChecker: Creating SSL context...",
                               "SSLChecker: Setting up SSL context options...",
                               "SSLChecker: Loading system certificates...",
                               "SSLChecker: Creating connection BIO for " + address + "...",
                               "SSLChecker: Creating SSL object...",
                               "SSLChecker: Performing SSL handshake...",
                               "SSLChecker: SSL handshake successful",
                               "SSLChecker: Getting peer certificate chain...",
                               "SSLChecker: Found 2 certificates in the chain",
                               "SSLChecker: Certificate chain is trusted",
                               "SSLChecker: Processing certificate 1 of 2",
                               "SSLChecker: Checking OCSP for leaf certificate...",
                               "OCSP responder URL: " + responder.url(),
                               "SSLChecker: OCSP check successful, status: Good",
                               "SSLChecker: Processing certificate 2 of 2",
                               "SSLChecker: Certificate check completed successfully",
                               "SSLChecker: Cleaning up resources...",
                           }));
    ASSERT_EQ(chain.certificates.size(), 2u);
    const CertificateInfo& info = chain.certificates[0];
    EXPECT_TRUE(info.ocspChecked);
    EXPECT_EQ(info.ocspStatus, "Good");
    EXPECT_EQ(info.ocspResponderUrl, responder.url());
    EXPECT_FALSE(info.ocspResponseTime.empty());
    // Only the leaf is asked about; the second certificate's OCSP fields stay empty.
    EXPECT_FALSE(chain.certificates[1].ocspChecked);
    EXPECT_TRUE(chain.certificates[1].ocspStatus.empty());
}

TEST_F(OcspInCheck, FailedQueryLeavesLeafFieldsEmptyAndCheckSucceeds) {
    // A TRYLATER answer, so the responder is reached but the query fails.
    ScriptedServer responder(ScriptedServer::httpAnswer(answerDer(pki, {OCSP_RESPONSE_STATUS_TRYLATER})));
    const Issued leaf = pki.leaf({responder.url()});
    serve(leaf);

    SSLChecker checker;
    LogCapture log;
    CertificateChain chain;
    // The check as a whole still succeeds; only the OCSP part fails.
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server->port(), chain));
    EXPECT_EQ(responder.connections(), 1);
    EXPECT_EQ(log.count("SSLChecker: OCSP check failed or not available"), 1u);
    const CertificateInfo& info = chain.certificates.at(0);
    // A failed query leaves every OCSP field of the leaf empty, not "Error".
    EXPECT_FALSE(info.ocspChecked);
    EXPECT_TRUE(info.ocspStatus.empty());
    EXPECT_TRUE(info.ocspResponderUrl.empty());
    EXPECT_TRUE(info.ocspResponseTime.empty());
    EXPECT_TRUE(chain.isTrusted);
}

// A server that sends [leaf, X], X self-signed under the real issuer's name
// with another key, while a responder answers "Good" in X's name: X must
// never vouch for the leaf, whether or not the chain is trusted otherwise.
class ImpostorIssuer : public OcspInCheck, public ::testing::WithParamInterface<bool> {};

TEST_P(ImpostorIssuer, NeverVouchesForTheLeaf) {
    const bool trustRealIssuer = GetParam();
    // OcspPki writes no impostor files, so they are written here for the responder.
    testpki::writeCertPem(pki.dir.file("impostor.pem"), pki.impostor.cert.get());
    testpki::writeKeyPem(pki.dir.file("impostor.key"), pki.impostor.key.get());
    // The impostor is both the responder's CA certificate and its signer.
    OcspResponder responder({pki.dir.file("impostor.pem"), pki.dir.file("impostor.pem"), pki.dir.file("impostor.key"),
                             kGoodLeaf, pki.dir.path()});
    const Issued leaf = pki.leaf({responder.url()});
    // Served in place of the real issuer, after the leaf.
    testpki::writeChainPem(pki.dir.file("served.pem"), {leaf.cert.get(), pki.impostor.cert.get()});
    testpki::writeKeyPem(pki.dir.file("served.key"), leaf.key.get());
    server = std::make_unique<testpeers::TlsServer>(testpeers::TlsServerOptions{
        testpeers::TlsStack::OpenSsl, pki.dir.file("served.pem"), pki.dir.file("served.key")});
    // Trusted: the store holds the real root and intermediate, so the chain
    // verifies through them and not through X.
    testpki::writeChainPem(pki.dir.file("root.pem"), trustRealIssuer ? std::vector<const X509*>{pki.root.cert.get(),
                                                                                              pki.intermediate.cert.get()}
                                                                      : std::vector<const X509*>{});

    SSLChecker checker;
    LogCapture log;
    CertificateChain chain;
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server->port(), chain));
    // Trusted only when the real root and intermediate are in the store.
    EXPECT_EQ(chain.isTrusted, trustRealIssuer);
    const CertificateInfo& info = chain.certificates.at(0);
    EXPECT_FALSE(info.ocspChecked);
    EXPECT_NE(info.ocspStatus, "Good");
    EXPECT_EQ(log.count("SSLChecker: OCSP check successful, status: Good"), 0u);
    // Untrusted, X is no issuer of the leaf and nobody is asked; trusted, the
    // real issuer is asked about and X's answer does not verify.
    EXPECT_EQ(log.count("SSLChecker: No issuer certificate available for OCSP check"), trustRealIssuer ? 0u : 1u);
    EXPECT_EQ(log.count("SSLChecker: OCSP check failed or not available"), trustRealIssuer ? 1u : 0u);
}

// Names the two cases Untrusted and Trusted.
INSTANTIATE_TEST_SUITE_P(Chains, ImpostorIssuer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Trusted" : "Untrusted");
                         });

// An untrusted chain still gets its OCSP answer when the second certificate really issued the leaf.
TEST_F(OcspInCheck, UntrustedChainAsksAboutTheRealIssuer) {
    // The real issuer signs the answer for serial 1000.
    OcspResponder responder(
        {pki.certFile("issuer"), pki.certFile("issuer"), pki.keyFile("issuer"), kGoodLeaf, pki.dir.path()});
    const Issued leaf = pki.leaf({responder.url()});
    serve(leaf);
    // Empties the trust store written by serve(), so the chain cannot be verified.
    testpki::writeFile(pki.dir.file("root.pem"), "");

    SSLChecker checker;
    CertificateChain chain;
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server->port(), chain));
    EXPECT_FALSE(chain.isTrusted);
    // The served second certificate is the leaf's real issuer, so the query goes ahead without
    // trust.
    EXPECT_TRUE(chain.certificates.at(0).ocspChecked);
    EXPECT_EQ(chain.certificates.at(0).ocspStatus, "Good");
}

// The window closing during the OCSP wait: the check returns promptly, OCSP unasked.
TEST_F(OcspInCheck, CancelDuringOcspEndsTheCheckPromptly) {
    ScriptedServer responder(ScriptedServer::silent());
    const Issued leaf = pki.leaf({responder.url()});
    serve(leaf);

    SSLChecker checker;
    // 60 s, so only cancel() can end the OCSP wait within the 20 s checked below.
    checker.setOcspTimeout(60s);
    // Cancels once the responder has accepted the connection, so the cancel hits the OCSP wait and
    // not the handshake.
    std::thread canceller([&] {
        responder.waitForConnection();
        checker.cancel();
    });
    CertificateChain chain;
    const auto start = std::chrono::steady_clock::now();
    // Cancelling during OCSP still lets the check return true.
    EXPECT_TRUE(checker.checkCertificate("127.0.0.1", server->port(), chain));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(chain.certificates.at(0).ocspChecked);
    // Asked once, and not again after the cancel.
    EXPECT_EQ(responder.connections(), 1);
}

}  // namespace
