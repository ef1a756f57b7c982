// Paths to a trust anchor beyond the library's first: chains built here for
// each case and judged as a file's chain and a server's, with only the
// case's anchors trusted and, where the case needs it, as of a given moment.
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert_factory.h"
#include "path_chains.h"
#include "test_peers.h"
#include "velkor/certificate_file.h"
#include "velkor/check_diagnosis.h"
#include "velkor/ssl_checker.h"
#include "velkor/trust_settings.h"

namespace {

using testpki::CertTime;
using testpki::FirstRootFault;
using testpki::Issued;
using testpki::KeyType;
using testpki::pemOf;
using Scenario = testpki::PathChain;

// Each judgement here is made as of kNow unless a case passes another moment, so the results never
// depend on the wall clock.
constexpr std::time_t kNow = testpki::kPathsNow;
constexpr long kDay = testpki::kPathsDay;

// These are thin wrappers over the shared path helpers, so each case lambda reads as a list of
// certificates and their issuers.
Issued ca(const std::string& name, int keySlot, const Issued* issuer) { return testpki::pathCa(name, keySlot, issuer); }
Issued leafOf(const Issued& issuer) { return testpki::pathLeaf(issuer); }

// The certificates become a TrustAnchors set by way of their PEM text. A parse failure is recorded
// as a test failure carrying the problem text, and the result is returned either way, so the
// caller's own checks still run.
TrustAnchors anchorsOf(const std::vector<const X509*>& certs) {
    std::string problem;
    TrustAnchors anchors = trustAnchorsFrom(pemOf(certs), problem);
    EXPECT_TRUE(anchors) << problem;
    return anchors;
}

struct PathCase {
    const char* name;
    std::function<Scenario()> make;
    // These are the expected trusted answers of the library and browser profiles; the strict
    // profile is expected to match browserTrusts.
    bool libraryTrusts;
    bool browserTrusts;
    bool otherPath;               // the browser's path is not the library's
    // It is also compared with the browser's reason when the browser refuses, and with the start
    // of the first refused path's reason.
    std::string reason;           // the library's refusal, when it refuses
    std::string anchorOfChosen;   // the CN of the browser's anchor, when it trusts
};

class TrustPaths : public ::testing::TestWithParam<PathCase> {};

// The inspection runs on the chain exactly as sent, with only the scenario's anchors trusted, and
// only the diagnosis is kept. The defaults (browser profile, host leaf.test, depth 4, kNow) are
// what the parameterised path cases rely on.
CheckDiagnosis judgeFile(const Scenario& s, TrustProfile profile = TrustProfile::Browser,
                         const std::string& host = "leaf.test", int maxDepth = 4, std::time_t at = kNow) {
    TrustSettings settings;
    settings.profile = profile;
    settings.maxDepth = maxDepth;
    settings.at = at;
    settings.anchors = anchorsOf(s.anchors);
    return inspectCertificateFile("chain.pem", pemOf(s.sent), true, host, settings).diagnosis;
}

// Returns the CN value of a subject. For "CN=leaf.test,O=X", at is 0 and the comma is at 12, so
// substr(3, 9) gives leaf.test. With no comma, find returns npos, the subtraction wraps to a huge
// count and substr takes the rest. With no CN, the whole subject comes back.
std::string commonNameOf(const std::string& subject) {
    const std::size_t at = subject.find("CN=");
    return at == std::string::npos ? subject : subject.substr(at + 3, subject.find(',', at) - at - 3);
}

TEST_P(TrustPaths, EachAnswerHoldsOrNamesWhyNot) {
    const PathCase& c = GetParam();
    const Scenario s = c.make();
    const CheckDiagnosis d = judgeFile(s);
    const std::string text = diagnosisText(d);
    const TrustJudgement& j = d.judgement;
    // All three profiles must have been judged whatever profile is selected, or their trusted
    // flags would mean nothing; the assertion ends the case here.
    ASSERT_TRUE(j.library.judged && j.browser.judged && j.strict.judged) << text;
    EXPECT_EQ(j.library.trusted, c.libraryTrusts) << text;
    EXPECT_EQ(j.browser.trusted, c.browserTrusts) << text;
    // Strict validators answer as browsers do for each of these chains.
    EXPECT_EQ(j.strict.trusted, c.browserTrusts) << text;
    EXPECT_EQ(j.browser.otherPath, c.otherPath) << text;
    if (!c.libraryTrusts) {
        EXPECT_EQ(j.library.reason, c.reason) << text;
    }
    if (c.browserTrusts) {
        // pathSubjects runs from the leaf first to the anchor last. Asserting that it is not empty
        // keeps front() and back() defined.
        ASSERT_FALSE(j.browser.pathSubjects.empty());
        EXPECT_EQ(commonNameOf(j.browser.pathSubjects.back()), c.anchorOfChosen) << text;
        EXPECT_EQ(commonNameOf(j.browser.pathSubjects.front()), "leaf.test");
        EXPECT_EQ(diagnosisVerdict(d), "Trusted") << text;
        EXPECT_TRUE(isTrusted(d));
    } else {
        // A case refused by browsers has one reason for both the library and the browser, since
        // both are compared with c.reason.
        EXPECT_EQ(j.browser.reason, c.reason) << text;
        EXPECT_EQ(diagnosisVerdict(d), "Not trusted: " + c.reason) << text;
        EXPECT_FALSE(isTrusted(d));
    }
    // The library's path refused is the first refused path the diagnosis names.
    if (!c.libraryTrusts) {
        // rfind(reason, 0) == 0 tests that the first refused path's reason starts with the
        // library's reason. More text may follow it, such as the depth the diagnosis appends.
        ASSERT_FALSE(j.browser.refused.empty()) << text;
        EXPECT_EQ(j.browser.refused.front().reason.rfind(c.reason, 0), 0u) << text;
    }
}

const PathCase kPathCases[] = {
    {"RootAndIntermediateSentSwapped",
     [] {
         // Only the root is trusted. The leaf comes first, and the root is sent before the
         // intermediate it signed, so the path must be found by issuer, not by order. Each ca call
         // runs before its push_back, so the issuer pointer is read before the vector grows.
         Scenario s;
         s.made.push_back(ca("Paths Root", 1, nullptr));
         s.made.push_back(ca("Paths Intermediate", 2, &s.made[0]));
         s.made.push_back(leafOf(s.made[1]));
         s.sent = {s.made[2].cert.get(), s.made[0].cert.get(), s.made[1].cert.get()};
         s.anchors = {s.made[0].cert.get()};
         return s;
     },
     true, true, false, "", "Paths Root"},
    {"CrossSignedFirstRootExpired",  // as the cross-signed root that expired in 2021
     [] { return testpki::crossSignedChain(FirstRootFault::Expired); },
     false, true, true, "certificate has expired", "Paths Root B"},
    {"CrossSignedFirstRootExcludesTheName",
     [] { return testpki::crossSignedChain(FirstRootFault::ExcludesTheName); },
     false, true, true, "excluded subtree violation", "Paths Root B"},
    // The library's own path holds; browsers refuse its root's key and take the other root.
    {"CrossSignedFirstRootsKeyTooSmallForBrowsers",
     [] { return testpki::crossSignedChain(FirstRootFault::WeakKey); },
     true, true, true, "", "Paths Root B"},
    {"TwoCasCrossSigningEachOtherWithNoAnchor",
     [] {
         // The leaf's issuer is the second One, signed by Two, which is signed by the first One.
         // The first One is never sent, and only an unrelated CA is trusted, so no path ends at an
         // anchor.
         Scenario s;
         s.made.push_back(ca("Paths Cycle One", 1, nullptr));
         s.made.push_back(ca("Paths Cycle Two", 2, &s.made[0]));  // two, signed by one
         s.made.push_back(ca("Paths Cycle One", 1, &s.made[1]));  // one, signed by two
         s.made.push_back(leafOf(s.made[2]));
         s.made.push_back(ca("Paths Elsewhere", 5, nullptr));
         s.sent = {s.made[3].cert.get(), s.made[2].cert.get(), s.made[1].cert.get()};
         s.anchors = {s.made[4].cert.get()};
         return s;
     },
     false, false, false, "unable to get local issuer certificate", ""},
    {"TwoCasCrossSigningEachOtherOneTrusted",
     [] {
         // This is the same cycle, but a separate Two made with no issuer and slot 2 is the
         // anchor. The expected answers have both profiles trusting the leaf through it.
         Scenario s;
         s.made.push_back(ca("Paths Cycle One", 1, nullptr));
         s.made.push_back(ca("Paths Cycle Two", 2, &s.made[0]));
         s.made.push_back(ca("Paths Cycle One", 1, &s.made[1]));
         s.made.push_back(leafOf(s.made[2]));
         s.made.push_back(ca("Paths Cycle Two", 2, nullptr));  // two's own root
         s.sent = {s.made[3].cert.get(), s.made[2].cert.get(), s.made[1].cert.get()};
         s.anchors = {s.made[4].cert.get()};
         return s;
     },
     true, true, false, "", "Paths Cycle Two"},
    {"AnIntermediateTrustedAsAnchor",
     [] {
         // Only the intermediate is trusted. The library refuses because the intermediate's issuer
         // is missing, while browsers take the intermediate itself as the anchor.
         Scenario s;
         s.made.push_back(ca("Paths Root", 1, nullptr));
         s.made.push_back(ca("Paths Intermediate", 2, &s.made[0]));
         s.made.push_back(leafOf(s.made[1]));
         s.sent = {s.made[2].cert.get(), s.made[1].cert.get()};
         s.anchors = {s.made[1].cert.get()};
         return s;
     },
     false, true, false, "unable to get issuer certificate", "Paths Intermediate"},
    {"UnknownIssuer",
     [] {
         // The root is neither sent nor trusted, and the only anchor is unrelated, so every
         // profile refuses.
         Scenario s;
         s.made.push_back(ca("Paths Root", 1, nullptr));
         s.made.push_back(ca("Paths Intermediate", 2, &s.made[0]));
         s.made.push_back(leafOf(s.made[1]));
         s.made.push_back(ca("Paths Elsewhere", 5, nullptr));
         s.sent = {s.made[2].cert.get(), s.made[1].cert.get()};
         s.anchors = {s.made[3].cert.get()};
         return s;
     },
     false, false, false, "unable to get local issuer certificate", ""},
};

// Each instance is named after its case, so a failure identifies the scenario.
INSTANTIATE_TEST_SUITE_P(Cases, TrustPaths, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
    const char* name;
    int maxDepth;
    long atOffset;  // seconds from the leaf's notAfter
    std::string refusal;  // empty: trusted
};

class TrustLimits : public ::testing::TestWithParam<LimitCase> {};

// The leaf of a straight chain expires 90 days after kNow. It is judged as of that notAfter plus
// the case's offset, under the case's depth limit, and all three profiles must give the same
// answer.
TEST_P(TrustLimits, DepthAndTimeBindEveryAnswer) {
    const LimitCase& c = GetParam();
    const std::time_t notAfter = kNow + 90 * kDay;
    const CheckDiagnosis d = judgeFile(testpki::straightChain(3, notAfter), TrustProfile::Browser, "leaf.test",
                                       c.maxDepth, notAfter + c.atOffset);
    const std::string text = diagnosisText(d);
    // Depth and time are checked for each profile, and the profile's name goes into the failure
    // message.
    for (const ProfileAnswer* a : {&d.judgement.library, &d.judgement.browser, &d.judgement.strict}) {
        EXPECT_EQ(a->trusted, c.refusal.empty()) << trustProfileName(a->profile) << "\n" << text;
        EXPECT_EQ(a->reason, c.refusal) << trustProfileName(a->profile);
    }
    // The leaf's validity is judged as of the same moment.
    ASSERT_FALSE(d.chain.presented.empty());
    // secondsLeft counts from the judging moment. An offset of 1 gives -1, and an offset of 0
    // gives 0, which is not yet expired.
    EXPECT_EQ(d.chain.presented.front().secondsLeft, -c.atOffset);
    EXPECT_EQ(d.chain.presented.front().expired, c.atOffset > 0);
    EXPECT_NE(text.find("judged as of "), std::string::npos) << text;
}

// At offset 0 the chain is still valid, so notAfter itself is inclusive; one second later it has
// expired. The depth cases are judged a day before expiry: a limit of 3 trusts, and a limit of 2
// refuses.
const LimitCase kLimitCases[] = {
    {"ValidAtExactlyNotAfter", 4, 0, ""},
    {"ValidTheSecondBefore", 4, -1, ""},
    {"ExpiredTheSecondAfter", 4, 1, "certificate has expired"},
    {"ThreeIntermediatesWithinDepthThree", 3, -kDay, ""},
    {"ThreeIntermediatesBeyondDepthTwo", 2, -kDay, "certificate chain too long"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TrustLimits, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The chain whose first root expired is judged under the library and the browser profiles. The
// verdict follows the selected profile, while the text of either diagnosis lists all three
// answers.
TEST(TrustProfiles, TheVerdictFollowsTheSelectedProfileAndTheDiagnosisShowsAllThree) {
    const Scenario s = testpki::crossSignedChain(FirstRootFault::Expired);
    const CheckDiagnosis library = judgeFile(s, TrustProfile::Library);
    const CheckDiagnosis browser = judgeFile(s, TrustProfile::Browser);
    EXPECT_EQ(diagnosisVerdict(library), "Not trusted: certificate has expired");
    EXPECT_EQ(diagnosisVerdict(browser), "Trusted");
    const std::string text = diagnosisText(library);
    EXPECT_NE(text.find("Trust: Refused by the TLS library: certificate has expired; trusted by browsers and strict "
                        "validators\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Profile: library"), std::string::npos) << text;
    // A refused path is printed leaf first with '>' between subjects, then its reason and the
    // depth of the failure. Depth 2 is the root, counting the leaf as 0.
    EXPECT_NE(text.find("refused: CN=leaf.test > CN=Paths Cross,O=Velkor Paths > CN=Paths Root A,O=Velkor Paths: "
                        "certificate has expired (at depth 2)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(another path than the library's)"), std::string::npos) << text;
}

TEST(TrustProfiles, ANameThatDoesNotMatchComesBeforeTrust) {
    const Scenario s = testpki::straightChain(3);
    // A host that does not match decides the verdict even though the chain is trusted, and its
    // line is printed before the trust line.
    const CheckDiagnosis d = judgeFile(s, TrustProfile::Browser, "other.test");
    const std::string text = diagnosisText(d);
    EXPECT_EQ(diagnosisVerdict(d), "Host name does not match");
    EXPECT_LT(text.find("Host name: other.test does not match"), text.find("Trust: ")) << text;
    // Without a host the name is not checked at all.
    const CheckDiagnosis unnamed = judgeFile(s, TrustProfile::Browser, "");
    EXPECT_EQ(unnamed.hostName.result, HostMatch::NotChecked);
    EXPECT_EQ(diagnosisVerdict(unnamed), "Trusted");
}

// Thousands of certificates of one subject and one key, each its own issuer's
// candidate: the search ends at its bound on candidates and says so.
TEST(TrustSearchBounds, ThousandsOfOneSubjectAndKeyEndWithANamedReason) {
    Scenario s;
    s.made.reserve(2);
    s.made.push_back(ca("Paths Elsewhere", 5, nullptr));
    // One profile serves for all 2000 certificates with only the serial changing, so each has the
    // same subject and key and each is a candidate issuer of the leaf.
    testpki::CertProfile loop;
    loop.subject = testpki::dn({{"CN", "Paths Loop"}});
    loop.isCa = true;
    loop.notBefore = CertTime::at(kNow - 10 * kDay);
    loop.notAfter = CertTime::at(kNow + 10 * kDay);
    // The issuer below asks sharedKey for the same type and index; the test relies on that to sign
    // the leaf with the key of every loop certificate.
    const EvpPkeyPtr loopKey = testpki::sharedKey(KeyType::Ed25519, 40);
    std::vector<X509Ptr> loops;
    for (std::uint64_t i = 0; i < 2000; ++i) {
        loop.serial = testpki::Serial::of(i + 1);
        loops.push_back(testpki::makeCertificate(loop, loopKey.get()));
    }
    // The leaf's issuer is a copy of the first loop certificate, so the leaf names Paths Loop as
    // its issuer. X509_dup gives the Issued its own certificate, while loops keeps the originals.
    Issued issuer{X509Ptr(X509_dup(loops.front().get())), testpki::sharedKey(KeyType::Ed25519, 40)};
    s.made.push_back(leafOf(issuer));
    s.sent.push_back(s.made.back().cert.get());
    for (const X509Ptr& cert : loops) s.sent.push_back(cert.get());
    // Only the unrelated CA is trusted, so no path can succeed, and the search has to stop at its
    // bound.
    s.anchors = {s.made[0].cert.get()};

    const CheckDiagnosis d = judgeFile(s);
    const ProfileAnswer& browser = d.judgement.browser;
    EXPECT_FALSE(browser.trusted);
    // The browser profile considers 32 of the 2000 candidates and says so. Checking
    // signatureChecks at most 32 shows the bound also limits signature work.
    EXPECT_NE(browser.searchStopped.find("only the first 32 of 2000 candidate issuers of CN=leaf.test were considered"),
              std::string::npos)
        << browser.searchStopped;
    EXPECT_LE(browser.signatureChecks, 32);
    EXPECT_NE(diagnosisText(d).find("search ended only the first 32 of 2000"), std::string::npos);
}

// The search on a live check: the server sends the intermediate under the
// expired root first, as the chain of 2021 did.
TEST(TrustPathsLive, AServersChainTrustedThroughItsOtherCrossSigning) {
    // A local OpenSSL server serves the same chain from files in a temporary directory, with the
    // leaf's key written beside it.
    const Scenario s = testpki::crossSignedChain(FirstRootFault::Expired);
    testpki::TempDir dir;
    testpki::writeChainPem(dir.file("chain.pem"), s.sent);
    testpki::writeKeyPem(dir.file("leaf.key"), s.leaf->key.get());
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, dir.file("chain.pem"), dir.file("leaf.key")});

    // The checker is judged as of kNow with only the case's anchors, like the file cases. It keeps
    // the default profile, which the Trusted verdict shows is not the library's.
    SSLChecker checker;
    TrustSettings settings;
    settings.anchors = anchorsOf(s.anchors);
    settings.at = kNow;
    checker.setTrustSettings(settings);
    CertificateChain chain;
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    const CheckDiagnosis& d = checker.diagnosis();
    const std::string text = diagnosisText(d);
    // trust.text keeps the library's own refusal even when the verdict is Trusted through another
    // path.
    EXPECT_EQ(d.trust.text, "certificate has expired") << text;
    EXPECT_FALSE(d.judgement.library.trusted);
    EXPECT_TRUE(d.judgement.browser.otherPath) << text;
    EXPECT_TRUE(chain.isTrusted);
    EXPECT_EQ(diagnosisVerdict(d), "Trusted") << text;
    // Revocation asks about the path the verdict relies on, its anchor left out.
    ASSERT_EQ(d.revocation.certificates.size(), 2u) << text;
    EXPECT_EQ(d.revocation.certificates[1].subject, d.judgement.browser.pathSubjects[1]);

    // The library's verdict alone refuses the same chain.
    settings.profile = TrustProfile::Library;
    checker.setTrustSettings(settings);
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    EXPECT_FALSE(chain.isTrusted);
    EXPECT_EQ(diagnosisVerdict(checker.diagnosis()), "Not trusted: certificate has expired");
}

}  // namespace
