// Ending one check early without ending the checker; certificate files judged
// as a server's chain; the words for each stage of a running check.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cert_factory.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/certificate_file.h"
#include "velkor/check_diagnosis.h"
#include "velkor/progress_text.h"
#include "velkor/ssl_checker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ServedPki {
    testpki::TempDir dir;
    testpki::TestPki pki = testpki::makeTestPki({});
    testpki::PkiFiles files = pki.writeFiles(dir.path());
};

TEST(CancelCheck, EndsTheRunningCheckOnlyAndTheNextOneRuns) {
    ServedPki site;
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, site.files.chain, site.files.leafKey});
    testpeers::ScriptedServer silent(testpeers::ScriptedServer::silent());
    SSLChecker checker;

    const SSLChecker::CheckId id = checker.nextCheckId();
    CertificateChain chain;
    bool ok = true;
    std::thread worker([&] { ok = checker.checkCertificate("127.0.0.1", silent.port(), chain); });
    ASSERT_TRUE(silent.waitForConnection());
    const auto cancelled = Clock::now();
    checker.cancelCheck(id);
    worker.join();
    EXPECT_LT(Clock::now() - cancelled, 1s);
    EXPECT_FALSE(ok);
    EXPECT_EQ(checker.diagnosis().failure.reason, "Cancelled");
    EXPECT_EQ(diagnosisVerdict(checker.diagnosis()), "Cancelled");
    EXPECT_FALSE(checker.isCancelled());

    // The id is spent: cancelling it again, or late, touches no later check.
    checker.cancelCheck(id);
    CertificateChain next;
    EXPECT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), next));
    EXPECT_EQ(next.certificates.size(), 2u);
}

TEST(CancelCheck, ACancelBeforeTheCheckBeginsIsNotLost) {
    ServedPki site;
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, site.files.chain, site.files.leafKey});
    SSLChecker checker;
    const SSLChecker::CheckId first = checker.nextCheckId();
    checker.cancelCheck(first + 1);  // the second, ahead of time
    checker.cancelCheck(first);
    CertificateChain chain;
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    EXPECT_EQ(checker.diagnosis().failure.reason, "Cancelled");
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    EXPECT_EQ(checker.diagnosis().failure.reason, "Cancelled");
    EXPECT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain)) << checker.diagnosis().failure.reason;
}

// Cancelled while its OCSP responder stays silent: no result at all, unlike
// the checker-wide cancel, which keeps the chain it got.
TEST(CancelCheck, ACancelDuringOcspFailsTheCheck) {
    testpeers::ScriptedServer responder(testpeers::ScriptedServer::silent());
    testpki::TempDir dir;
    testpki::PkiProfile profile;
    profile.leafOcspUrls = {responder.url()};
    const testpki::PkiFiles files = testpki::makeTestPki(profile).writeFiles(dir.path());
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, files.chain, files.leafKey});
    SSLChecker checker;
    checker.setOcspTimeout(60s);
    const SSLChecker::CheckId id = checker.nextCheckId();
    std::thread canceller([&] {
        responder.waitForConnection();
        checker.cancelCheck(id);
    });
    CertificateChain chain;
    const auto start = Clock::now();
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    canceller.join();
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(checker.diagnosis().failure.reason, "Cancelled");
}

TEST(CancelCheck, TheCheckerWideCancelStillEndsEveryLaterCheck) {
    ServedPki site;
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, site.files.chain, site.files.leafKey});
    SSLChecker checker;
    checker.cancel();
    CertificateChain chain;
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    EXPECT_TRUE(checker.isCancelled());
}

class CertificateFiles : public ::testing::Test {
protected:
    std::string pemOf(std::initializer_list<const X509*> certs) {
        std::string text;
        for (const X509* cert : certs) text += testpki::toPem(cert);
        return text;
    }
    ServedPki site;
    const testpki::TestPki& pki = site.pki;
};

TEST_F(CertificateFiles, ChainIsBuiltWithTheSystemsTrust) {
    ScopedEnv trust("SSL_CERT_FILE", site.files.root);
    const CertificateFileContents contents =
        inspectCertificateFile("chain.pem", pemOf({pki.leaf.cert.get(), pki.leafIssuer().cert.get()}));
    EXPECT_TRUE(contents.ok());
    ASSERT_EQ(contents.certificates.size(), 2u);
    ASSERT_EQ(contents.chain.certificates.size(), 2u);
    EXPECT_EQ(contents.chain.certificates[0].subject, "CN=localhost,O=Velkor Test,C=US");
    EXPECT_TRUE(contents.chain.isTrusted);
    const CheckDiagnosis& d = contents.diagnosis;
    EXPECT_TRUE(d.succeeded());
    EXPECT_EQ(diagnosisVerdict(d), "Trusted");
    ASSERT_EQ(d.chain.built.size(), 3u);
    EXPECT_EQ(d.chain.built[2].presentedIndex, -1) << "the root comes from the trust store";
    EXPECT_EQ(d.chain.presented[0].sha256, testpki::sha256Hex(pki.leaf.cert.get()));
    const std::string text = diagnosisText(d);
    EXPECT_NE(text.find("File: chain.pem\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[in the file as 1]"), std::string::npos) << text;
    EXPECT_NE(text.find("Connection: none, read from a file\nOCSP responder: not asked\n"), std::string::npos);
    EXPECT_EQ(text.find("Timings"), std::string::npos) << "nothing was timed: nothing went over the network";
}

TEST_F(CertificateFiles, MissingIntermediateAndUntrustedRootAreNamed) {
    const CertificateFileContents leafAlone = inspectCertificateFile("leaf.der", testpki::toDerString(pki.leaf.cert.get()));
    EXPECT_FALSE(leafAlone.diagnosis.trust.trusted);
    EXPECT_TRUE(leafAlone.diagnosis.chain.missingIntermediate);
    EXPECT_EQ(diagnosisVerdict(leafAlone.diagnosis), "Not trusted: unable to get local issuer certificate");
    EXPECT_NE(diagnosisText(leafAlone.diagnosis).find("is not in the file and is not in the trust store"),
              std::string::npos);

    // Out of order, with the root: built all the same, and said so.
    const CertificateFileContents unordered = inspectCertificateFile(
        "bundle.p7b", testpki::toPkcs7({pki.leaf.cert.get(), pki.root.cert.get(), pki.leafIssuer().cert.get()}, false));
    EXPECT_EQ(unordered.diagnosis.trust.code, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
    EXPECT_TRUE(unordered.diagnosis.chain.wrongOrder);
    EXPECT_TRUE(unordered.diagnosis.chain.rootSent);
}

TEST_F(CertificateFiles, BytesWithoutACertificateFailWithTheirReason) {
    const struct {
        std::string bytes;
        std::string problem;
    } cases[] = {
        {"", "is empty"},
        {"plain text, no certificate", "holds no certificate (neither PEM, DER nor PKCS#7)"},
        {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "holds no certificate (its PEM blocks are something else)"},
    };
    for (const auto& c : cases) {
        const CertificateFileContents contents = inspectCertificateFile("x.pem", c.bytes);
        EXPECT_EQ(contents.problem, c.problem);
        EXPECT_TRUE(contents.certificates.empty());
        EXPECT_FALSE(contents.diagnosis.succeeded());
        EXPECT_EQ(contents.diagnosis.failure.stage, FailureStage::Input);
        EXPECT_EQ(diagnosisVerdict(contents.diagnosis), c.problem);
    }
    // A break keeps what came before it.
    const std::string whole = pemOf({pki.leaf.cert.get(), pki.leafIssuer().cert.get()});
    const CertificateFileContents broken = inspectCertificateFile("cut.pem", whole.substr(0, whole.size() - 40));
    EXPECT_EQ(broken.certificates.size(), 1u);
    EXPECT_NE(broken.problem.find("breaks off after 1 certificate"), std::string::npos) << broken.problem;
    EXPECT_TRUE(broken.diagnosis.succeeded());
}

TEST_F(CertificateFiles, TheCheckerTakesAFileAsAServersChain) {
    SSLChecker checker;
    CertificateChain chain;
    ASSERT_TRUE(checker.checkCertificateFile("chain.pem", pemOf({pki.leaf.cert.get(), pki.leafIssuer().cert.get()}),
                                             chain));
    EXPECT_EQ(chain.certificates.size(), 2u);
    ASSERT_EQ(checker.certificateHandles().size(), 2u);
    EXPECT_EQ(X509_cmp(checker.certificateHandles()[1].get(), pki.leafIssuer().cert.get()), 0);
    EXPECT_TRUE(checker.sslTrace().empty());
    EXPECT_EQ(checker.diagnosis().file, "chain.pem");

    CertificateChain none;
    EXPECT_FALSE(checker.checkCertificateFile("empty.pem", "", none));
    EXPECT_TRUE(none.certificates.empty());
    EXPECT_TRUE(checker.certificateHandles().empty());
    EXPECT_EQ(checker.diagnosis().failure.reason, "is empty");
}

TEST(ProgressText, NamesEachStageAndAnyLaterOneGenerically) {
    const std::string dots = "\xE2\x80\xA6";
    EXPECT_EQ(progressText({CheckStage::Connecting, "192.0.2.10"}), "Connecting to 192.0.2.10" + dots);
    EXPECT_EQ(progressText({CheckStage::Connecting, "bad\nname\x1b"}), "Connecting to bad?name?" + dots);
    // The address tried, as the engine names it, without the port the user gave.
    EXPECT_EQ(progressText({CheckStage::Connecting, "192.0.2.10:443"}), "Connecting to 192.0.2.10" + dots);
    EXPECT_EQ(progressText({CheckStage::Connecting, "[2001:db8::1]:8443"}), "Connecting to 2001:db8::1" + dots);
    EXPECT_EQ(progressText({CheckStage::Connecting, "2001:db8::1"}), "Connecting to 2001:db8::1" + dots);
    EXPECT_EQ(progressText({CheckStage::Connecting, ""}), "Connecting" + dots);
    EXPECT_EQ(progressText({CheckStage::Proxy, "http://[::1]:3128"}), "Tunnelling through the proxy http://[::1]:3128" + dots);
    EXPECT_EQ(progressText({CheckStage::Proxy, ""}), "Tunnelling through the proxy" + dots);
    EXPECT_EQ(progressText({CheckStage::Protocol, "localhost"}), "Asking the server to start TLS" + dots);
    EXPECT_EQ(progressText({CheckStage::Crl, "http://crl.example/a.crl"}), "Fetching the revocation list" + dots);
    EXPECT_EQ(progressText({CheckStage::Handshake, "example.org"}), "TLS handshake" + dots);
    EXPECT_EQ(progressText({CheckStage::Ocsp, "http://ocsp.example/"}), "Asking the OCSP responder" + dots);
    EXPECT_EQ(progressText({CheckStage::FetchingIssuer, "http://ca.example/"}), "Fetching the missing intermediate" + dots);
    EXPECT_EQ(progressText({static_cast<CheckStage>(99), "x"}), "Checking" + dots);
}

}  // namespace
