// The diagnosis of a check against real local servers: why it failed, whether
// the chain is trusted and why not, how it was built, what the server stapled.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cert_factory.h"
#include "log_capture.h"
#include "net/network_wait.h"
#include "ocsp_answers.h"
#include "revocation/ocsp_response.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/ssl_checker.h"
#include "x509/chain_analysis.h"

namespace {

using namespace std::chrono_literals;
using testpeers::ScriptedServer;
using testpeers::TlsServer;
using testpeers::TlsStack;
using testpki::Issued;
using testpki::sha256Hex;
using testpki::toDerString;
using testpki::toPkcs7;

// Maps an X509 verify code to the library's own error text, so expected verdicts follow whatever
// wording the linked OpenSSL uses instead of hard-coded strings.
std::string verifyText(long code) { return X509_verify_cert_error_string(code); }

// A PKI, a trust store that holds only what a test puts there, and servers for it.
class DiagnosisTest : public ::testing::Test {
protected:
    // Writes an empty trusted.pem before any test body runs, so a test that never calls trust()
    // checks against a store with no anchors at all.
    DiagnosisTest() { trust({}); }

    // Overwrites trusted.pem with exactly the given anchors; an empty vector leaves nothing
    // trusted, and a second call replaces the first set rather than adding to it.
    void trust(const std::vector<const X509*> anchors) { testpki::writeChainPem(dir.file("trusted.pem"), anchors); }

    // An empty change keeps the default profile; tests pass a lambda only for the fields their
    // case needs different.
    testpki::TestPki makePki(const std::function<void(testpki::PkiProfile&)>& change = {}) {
        testpki::PkiProfile profile;
        if (change) change(profile);
        return testpki::makeTestPki(profile);
    }

    // Each call writes its chain and key under a new name, and replacing the unique_ptr stops the
    // previous server, so a test may serve several times in a row.
    void serve(const std::vector<const X509*>& chain, const EVP_PKEY* key, std::vector<std::string> extraArgs = {},
               TlsStack stack = TlsStack::OpenSsl) {
        // The counter is bumped before use, so the first server's files are served1.pem and
        // served1.key.
        const std::string name = "served" + std::to_string(++m_served);
        testpki::writeChainPem(dir.file(name + ".pem"), chain);
        testpki::writeKeyPem(dir.file(name + ".key"), key);
        server = std::make_unique<TlsServer>(testpeers::TlsServerOptions{
            stack, dir.file(name + ".pem"), dir.file(name + ".key"), testpeers::TlsVersion::Default, extraArgs});
    }

    // Checks the server; the diagnosis is the checker's.
    const CheckDiagnosis& check(const std::string& host = "127.0.0.1", bool expectResult = true) {
        // Cleared first so nothing from an earlier check in the same test can satisfy the
        // expectations below.
        chain = CertificateChain{};
        // Uses the running server's port if there is one, else the port member; on a mismatch the
        // whole diagnosis text is printed to show why the check failed or succeeded.
        EXPECT_EQ(checker.checkCertificate(host, server ? server->port() : port, chain), expectResult)
            << diagnosisText(checker.diagnosis());
        // The reference points into the checker and holds only until its next check.
        return checker.diagnosis();
    }

    testpki::TempDir dir;
    // SSL_CERT_FILE and SSL_CERT_DIR are the variables OpenSSL reads for its default trust
    // locations; both point into the temporary directory, which is declared first so dir.file() is
    // usable here.
    ScopedEnv certFile{"SSL_CERT_FILE", dir.file("trusted.pem")};
    ScopedEnv certDir{"SSL_CERT_DIR", dir.path()};
    std::unique_ptr<TlsServer> server;
    // Stays 0 unless a test sets it, so a check with no server goes to port 0.
    int port = 0;  // used when there is no server
    SSLChecker checker;
    CertificateChain chain;

private:
    int m_served = 0;
};

// ---------------------------------------------------------------- trust and chains

struct TrustCase {
    const char* name;
    std::function<void(testpki::PkiProfile&)> profile;
    // Order matters: the codes are served in the order listed, which the wrong-order and
    // unused-certificate cases rely on.
    std::vector<int> served;   // -1 root, 0 leaf, i intermediate i (1-based), 99 an unrelated root
    // When false the root is never put in the store, so the chain cannot reach an anchor.
    bool trustRoot;
    std::string host;
    // The X509 verify result the handshake is expected to report; X509_V_OK means trusted.
    long code;
    // Depth at which that error was found, 0 being the leaf; -1 when nothing failed.
    int depth;
    std::string verdict;  // empty: "Not trusted: " + the library's text
    // Optional extra checks for the one case that needs them; empty for the rest.
    std::function<void(const CheckDiagnosis&)> more;
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TrustVerdicts : public DiagnosisTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TrustVerdicts, SayWhetherAndWhyNot) {
    const TrustCase& c = GetParam();
    const testpki::TestPki pki = makePki(c.profile);
    // Built for every case with no issuer certificate, but served only where code 99 appears.
    testpki::CertProfile strangerProfile;
    strangerProfile.subject = testpki::dn({{"CN", "Unrelated Root"}});
    strangerProfile.isCa = true;
    const Issued stranger = testpki::issue(strangerProfile, testpki::KeyType::EcP256, nullptr, 500);
    std::vector<const X509*> served;
    // at() throws when a case names an intermediate the profile lacks, e.g. 2 with the default one
    // intermediate, instead of reading past the vector.
    for (const int which : c.served) {
        if (which == 0) served.push_back(pki.leaf.cert.get());
        else if (which == -1) served.push_back(pki.root.cert.get());
        else if (which == 99) served.push_back(stranger.cert.get());
        else served.push_back(pki.intermediates.at(static_cast<std::size_t>(which - 1)).cert.get());
    }
    if (c.trustRoot) trust({pki.root.cert.get()});
    // The leaf's key is always used, so every case must list the leaf first.
    serve(served, pki.leaf.key.get());

    // The host chosen per case only changes the name checked; the server always listens locally.
    const CheckDiagnosis& d = check(c.host);
    // A check that completes its handshake succeeds even when the chain is not trusted; trust is
    // reported separately from success.
    EXPECT_TRUE(d.succeeded());
    EXPECT_EQ(d.trust.code, c.code);
    EXPECT_EQ(d.trust.text, verifyText(c.code));
    EXPECT_EQ(d.trust.trusted, c.code == X509_V_OK);
    // The chain handed back to callers must agree with the diagnosis on trust.
    EXPECT_EQ(chain.isTrusted, c.code == X509_V_OK);
    EXPECT_EQ(d.trust.errorDepth, c.depth);
    // E.g. ExpiredLeaf has an empty verdict, so it expects "Not trusted: " followed by the
    // library's text for X509_V_ERR_CERT_HAS_EXPIRED.
    EXPECT_EQ(diagnosisVerdict(d), c.verdict.empty() ? "Not trusted: " + verifyText(c.code) : c.verdict);
    // Every presented certificate is listed with its SHA-256, in the order sent.
    ASSERT_EQ(d.chain.presented.size(), served.size());
    // The SHA-256 is computed here independently, while the SHA-1 comes from the returned chain,
    // so both lists must follow the order the server sent.
    for (std::size_t i = 0; i < served.size(); ++i) {
        EXPECT_EQ(d.chain.presented[i].sha256, sha256Hex(served[i]));
        EXPECT_EQ(d.chain.presented[i].sha1, chain.certificates.at(i).thumbprint);
    }
    if (c.more) c.more(d);
}

const auto untrustedNames = [](testpki::PkiProfile& p) {
    p.leafCommonName = "elsewhere.test";
    p.leafSans = {testpki::San::dns("elsewhere.test")};
};

INSTANTIATE_TEST_SUITE_P(
    Chains, TrustVerdicts,
    ::testing::Values(
        TrustCase{"Trusted", {}, {0, 1}, true, "127.0.0.1", X509_V_OK, -1, "Trusted",
                  [](const CheckDiagnosis& d) {
                      // An IP address host is matched against the leaf's address names and flagged
                      // as an address.
                      EXPECT_EQ(d.hostName.result, HostMatch::Matches);
                      EXPECT_TRUE(d.hostName.isAddress);
                      ASSERT_EQ(d.chain.built.size(), 3u);
                      // Leaf and intermediate came from the server; the root's index of -1 says no
                      // presented certificate supplied it.
                      EXPECT_EQ(d.chain.built[2].presentedIndex, -1);  // the root came from the store
                      EXPECT_FALSE(d.chain.missingIntermediate || d.chain.wrongOrder || d.chain.rootSent);
                      EXPECT_TRUE(d.chain.unused.empty());
                      // Holds the smallest days-to-expiry over the chain, which here is the
                      // leaf's.
                      ASSERT_TRUE(d.validity.fewestDaysLeft.has_value());
                      // The leaf's 30 days, less the moment since it was made.
                      EXPECT_GE(*d.validity.fewestDaysLeft, 29);
                      // Both bounds allow for rounding either way a moment after issue.
                      EXPECT_LE(*d.validity.fewestDaysLeft, 30);
                  }},
        TrustCase{"ExpiredLeaf",
                  [](testpki::PkiProfile& p) {
                      // Valid from 30 days ago until an hour ago, so the leaf is already expired
                      // at check time.
                      p.leafNotBefore = testpki::CertTime::fromNowDays(-30);
                      p.leafNotAfter = testpki::CertTime::fromNow(-3600);
                  },
                  {0, 1}, true, "127.0.0.1", X509_V_ERR_CERT_HAS_EXPIRED, 0, "",
                  [](const CheckDiagnosis& d) {
                      EXPECT_TRUE(d.validity.leafExpired);
                      EXPECT_TRUE(d.validity.anyExpired);
                      // Only an hour past expiry already counts as -1 days, not 0.
                      EXPECT_EQ(*d.validity.fewestDaysLeft, -1);
                  }},
        TrustCase{"NotYetValidLeaf",
                  [](testpki::PkiProfile& p) { p.leafNotBefore = testpki::CertTime::fromNowDays(2); },
                  {0, 1}, true, "127.0.0.1", X509_V_ERR_CERT_NOT_YET_VALID, 0, "",
                  [](const CheckDiagnosis& d) { EXPECT_TRUE(d.validity.leafNotYetValid); }},
        TrustCase{"UntrustedRootSent", {}, {0, 1, -1}, false, "127.0.0.1", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 2,
                  "",
                  [](const CheckDiagnosis& d) {
                      // The root is sent but not trusted, so the library stops at depth 2 where
                      // the self-signed root sits.
                      EXPECT_TRUE(d.chain.rootSent);
                      // Nothing was missing, since the root itself arrived from the server.
                      EXPECT_FALSE(d.chain.missingIntermediate);
                  }},
        TrustCase{"UnknownRootNotSent", {}, {0, 1}, false, "127.0.0.1",
                  X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1, "",
                  [](const CheckDiagnosis& d) {
                      // Whether the issuer not found is an intermediate or a root cannot be told.
                      EXPECT_EQ(d.chain.built.size(), 2u);
                      // The intermediate's issuer was found nowhere, which the diagnosis reports
                      // as a missing intermediate even though it is really the root.
                      EXPECT_TRUE(d.chain.missingIntermediate);
                  }},
        TrustCase{"MissingIntermediate", {}, {0}, true, "127.0.0.1", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0,
                  "",
                  [](const CheckDiagnosis& d) {
                      // Only the leaf is sent, so its issuer is missing at depth 0 even though the
                      // root is trusted.
                      EXPECT_TRUE(d.chain.missingIntermediate);
                      // Fetching is on by default but has no URL to fetch from.
                      EXPECT_TRUE(d.trust.fetchedFrom.empty());  // the leaf names no caIssuers URL
                  }},
        TrustCase{"HostNameDoesNotMatch", untrustedNames, {0, 1}, true, "127.0.0.1", X509_V_OK, -1,
                  "Host name does not match",
                  [](const CheckDiagnosis& d) {
                      // Trust is X509_V_OK, so the verdict is decided by the name check alone.
                      EXPECT_EQ(d.hostName.result, HostMatch::DoesNotMatch);
                      EXPECT_EQ(d.hostName.checkedName, "127.0.0.1");
                  }},
        TrustCase{"DnsNameMatches", {}, {0, 1}, true, "localhost", X509_V_OK, -1, "Trusted",
                  [](const CheckDiagnosis& d) { EXPECT_EQ(d.hostName.result, HostMatch::Matches); }},
        TrustCase{"WrongOrder", [](testpki::PkiProfile& p) { p.intermediates = 2; }, {0, 1, 2}, true, "127.0.0.1",
                  X509_V_OK, -1, "Trusted",
                  [](const CheckDiagnosis& d) {
                      // With two intermediates the second issues the leaf, so sending intermediate
                      // 1 before 2 is out of order; the chain is still built and trusted.
                      EXPECT_TRUE(d.chain.wrongOrder);
                      EXPECT_TRUE(d.chain.unused.empty());
                  }},
        TrustCase{"RightOrderWithRoot", [](testpki::PkiProfile& p) { p.intermediates = 2; }, {0, 2, 1, -1}, true,
                  "127.0.0.1", X509_V_OK, -1, "Trusted",
                  [](const CheckDiagnosis& d) {
                      // Leaf, issuer, its issuer, then the root is the expected order; sending the
                      // root is flagged apart from order.
                      EXPECT_FALSE(d.chain.wrongOrder);
                      EXPECT_TRUE(d.chain.rootSent);
                  }},
        TrustCase{"UnusedCertificate", {}, {0, 1, 99}, true, "127.0.0.1", X509_V_OK, -1, "Trusted",
                  [](const CheckDiagnosis& d) {
                      // Index 2 is the unrelated root, which is presented but plays no part in the
                      // built chain.
                      EXPECT_EQ(d.chain.unused, std::vector<int>{2});
                      EXPECT_FALSE(d.chain.wrongOrder);
                  }}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

TEST_F(DiagnosisTest, SelfSignedLeafAndConnectionFacts) {
    testpki::CertProfile profile;
    profile.subject = testpki::dn({{"CN", "self.test"}});
    // The leaf carries the IP it is checked under, so only its self-signature fails.
    profile.sans = {testpki::San::ip("127.0.0.1")};
    const Issued self = testpki::issue(profile, testpki::KeyType::EcP256, nullptr, 501);
    // No trust() call: the store is still the empty one written by the constructor.
    serve({self.cert.get()}, self.key.get());

    const CheckDiagnosis& d = check();
    EXPECT_EQ(d.trust.code, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    EXPECT_EQ(d.trust.errorDepth, 0);
    // Served with TlsVersion::Default, which is expected to negotiate TLS 1.3 here.
    EXPECT_EQ(d.connection.protocol, "TLSv1.3");
    // rfind with position 0 is a prefix test: the cipher must begin with TLS_.
    EXPECT_EQ(d.connection.cipher.rfind("TLS_", 0), 0u) << d.connection.cipher;
    EXPECT_FALSE(d.connection.group.empty());
    // An EC P-256 key signs the handshake with ECDSA over SHA-256.
    EXPECT_EQ(d.connection.signatureAlgorithm, "ECDSA+SHA256");
    EXPECT_EQ(d.connection.address, "127.0.0.1");
    EXPECT_EQ(d.connection.port, server->port());
    // The checker asks for a staple even though this server has none to give.
    EXPECT_TRUE(d.staplingRequested);
    EXPECT_FALSE(d.stapled.present);
    const Timings& t = d.timings;
    // The total covers more than the listed phases, so it can never be less than their sum.
    EXPECT_GE(t.totalMs, t.lookupMs + t.connectMs + t.handshakeMs + t.ocspMs);
    const std::string text = diagnosisText(d);
    EXPECT_NE(text.find("Verdict: Not trusted: " + verifyText(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(sha256Hex(self.cert.get())), std::string::npos) << text;
}

TEST_F(DiagnosisTest, Tls12ConnectionWithRsaKey) {
    // An RSA leaf key, so the handshake signature starts with RSA.
    const testpki::TestPki pki = makePki([](testpki::PkiProfile& p) { p.leafKey = testpki::KeyType::Rsa2048; });
    trust({pki.root.cert.get()});
    // The extra argument goes to the TLS server and limits it to TLS 1.2.
    serve({pki.leaf.cert.get(), pki.intermediates[0].cert.get()}, pki.leaf.key.get(), {"-tls1_2"});
    const CheckDiagnosis& d = check();
    EXPECT_EQ(d.connection.protocol, "TLSv1.2");
    EXPECT_EQ(d.connection.signatureAlgorithm.rfind("RSA", 0), 0u) << d.connection.signatureAlgorithm;
    EXPECT_EQ(diagnosisVerdict(d), "Trusted");
}

// Calls checkHostName directly on a certificate; no server or handshake is involved.
TEST(HostNames, AddressesAndNamesAreCheckedTheirOwnWay) {
    testpki::CertProfile profile;
    // One DNS name and two addresses, so each host form has something to match or miss.
    profile.sans = {testpki::San::dns("www.example.test"), testpki::San::ip("127.0.0.1"), testpki::San::ip("::1")};
    const Issued leaf = testpki::issue(profile, testpki::KeyType::EcP256, nullptr, 502);
    const struct {
        std::string host;
        HostMatch expected;
        std::string checked;
    } cases[] = {
        {"www.example.test", HostMatch::Matches, "www.example.test"},
        {"WWW.Example.TEST.", HostMatch::Matches, "WWW.Example.TEST"},
        {"other.example.test", HostMatch::DoesNotMatch, "other.example.test"},
        {"127.0.0.1", HostMatch::Matches, "127.0.0.1"},
        {"127.0.0.2", HostMatch::DoesNotMatch, "127.0.0.2"},
        {"[::1]", HostMatch::Matches, "::1"},
        {"[::1%lo]", HostMatch::Matches, "::1"},
        {"::2", HostMatch::DoesNotMatch, "::2"},
        {"", HostMatch::NotChecked, ""},
    };
    for (const auto& c : cases) {
        const HostNameCheck check = checkHostName(leaf.cert.get(), c.host);
        EXPECT_EQ(check.result, c.expected) << c.host;
        EXPECT_EQ(check.checkedName, c.checked) << c.host;
    }
}

// ---------------------------------------------------------------- stapling

struct StapleCase {
    const char* name;
    // Builds the DER response to staple from the test PKI.
    std::function<std::string(const testpki::TestPki&)> response;
    // A non-empty status also means the signer was verified; the test checks both together.
    std::string status;   // empty: unusable
    // Matched as a substring; an empty string matches any problem text, including none.
    std::string problem;  // part of the problem text
};

void PrintTo(const StapleCase& c, std::ostream* os) { *os << c.name; }

class Stapling : public DiagnosisTest, public ::testing::WithParamInterface<StapleCase> {};

// The response is always about the leaf under its real issuer; only the signer varies, and it
// defaults to that issuer.
std::string stapleFrom(const testpki::TestPki& pki, const testocsp::Answer& answer, const Issued* signer = nullptr) {
    const Issued& by = signer ? *signer : pki.intermediates[0];
    return testocsp::der(answer, pki.leaf.cert.get(), pki.intermediates[0].cert.get(), by.cert.get(), by.key.get());
}

TEST_P(Stapling, IsVerifiedLikeAQueriedResponse) {
    const StapleCase& c = GetParam();
    const testpki::TestPki pki = makePki();
    trust({pki.root.cert.get()});
    // Written once and reused for both protocol versions served below.
    testpki::writeFile(dir.file("staple.der"), c.response(pki));
    // Stapled responses travel differently in TLS 1.2 and 1.3, so each case runs under both.
    for (const testpeers::TlsVersion version : {testpeers::TlsVersion::Tls12Only, testpeers::TlsVersion::Tls13Only}) {
        // A new serve() replaces the previous server and writes new chain files, so each version
        // gets a fresh server.
        serve({pki.leaf.cert.get(), pki.intermediates[0].cert.get()}, pki.leaf.key.get(),
              {"-status_file", dir.file("staple.der"),
               version == testpeers::TlsVersion::Tls12Only ? "-tls1_2" : "-tls1_3"});
        const CheckDiagnosis& d = check();
        EXPECT_TRUE(d.stapled.present);
        EXPECT_EQ(d.stapled.status, c.status);
        // The signer counts as verified exactly when a usable status came out.
        EXPECT_EQ(d.stapled.signerVerified, !c.status.empty());
        // For cases with an empty problem find("") returns 0, so this line passes for them.
        EXPECT_NE(d.stapled.problem.find(c.problem), std::string::npos) << d.stapled.problem;
        if (c.status == "revoked") {
            EXPECT_EQ(d.stapled.revocationReason, "keyCompromise");
            EXPECT_FALSE(d.stapled.revocationTime.empty());
            // A revoked staple overrides trust: the verdict names the leaf's subject, the source
            // and the reason.
            EXPECT_EQ(diagnosisVerdict(d), "Revoked: CN=localhost,O=Velkor Test,C=US (stapled OCSP, keyCompromise)");
        } else {
            // No separate check is needed for usable good answers: they and unusable ones both
            // leave the verdict at Trusted.
            EXPECT_EQ(diagnosisVerdict(d), "Trusted");  // an unusable staple proves nothing either way
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Responses, Stapling,
    ::testing::Values(
        StapleCase{"Good", [](const testpki::TestPki& pki) { return stapleFrom(pki, {}); }, "good", ""},
        StapleCase{"GoodWithSha256Identifier",
                   [](const testpki::TestPki& pki) {
                       testocsp::Answer answer;
                       // The certificate ID is hashed with SHA-256 instead of the default, and
                       // must still be matched to the leaf.
                       answer.idDigest = EVP_sha256();
                       return stapleFrom(pki, answer);
                   },
                   "good", ""},
        StapleCase{"Revoked",
                   [](const testpki::TestPki& pki) {
                       testocsp::Answer answer;
                       answer.certStatus = V_OCSP_CERTSTATUS_REVOKED;
                       return stapleFrom(pki, answer);
                   },
                   "revoked", ""},
        StapleCase{"SignedByTheLeaf", [](const testpki::TestPki& pki) { return stapleFrom(pki, {}, &pki.leaf); }, "",
                   "not signed by the issuer"},
        StapleCase{"Stale",
                   [](const testpki::TestPki& pki) {
                       testocsp::Answer answer;
                       // Issued two hours ago and expired an hour ago, well beyond the 300 s
                       // allowance for clock skew.
                       answer.thisUpdateOffset = -7200;
                       answer.nextUpdateOffset = -3600;
                       return stapleFrom(pki, answer);
                   },
                   "", "outside its validity period"},
        // Without a nextUpdate only a recent answer counts: an old one could be a replay.
        StapleCase{"RecentWithoutNextUpdate",
                   [](const testpki::TestPki& pki) {
                       testocsp::Answer answer;
                       // An hour old and without a nextUpdate, still within the one-day limit.
                       answer.thisUpdateOffset = -3600;
                       answer.hasNextUpdate = false;
                       return stapleFrom(pki, answer);
                   },
                   "good", ""},
        StapleCase{"OldWithoutNextUpdate",
                   [](const testpki::TestPki& pki) {
                       testocsp::Answer answer;
                       // 400 days old: far beyond the one-day limit for answers without a
                       // nextUpdate.
                       answer.thisUpdateOffset = -400L * 86400;
                       answer.hasNextUpdate = false;
                       return stapleFrom(pki, answer);
                   },
                   "", "no next update time and is more than a day old"},
        StapleCase{"TryLater",
                   [](const testpki::TestPki& pki) {
                       testocsp::Answer answer;
                       // A non-successful response status carries no certificate status to judge.
                       answer.responseStatus = OCSP_RESPONSE_STATUS_TRYLATER;
                       return stapleFrom(pki, answer);
                   },
                   "", "trylater"}),
    [](const ::testing::TestParamInfo<StapleCase>& info) { return std::string(info.param.name); });

TEST(StapledResponse, GarbageOrNoIssuerIsNeverGood) {
    const testpki::TestPki pki = testpki::makeTestPki({});
    const std::string good = testocsp::der({}, pki.leaf.cert.get(), pki.intermediates[0].cert.get(),
                                           pki.intermediates[0].cert.get(), pki.intermediates[0].key.get());
    // Views a DER string as the raw byte pointer evaluateStapledResponse takes.
    const auto bytes = [](const std::string& der) { return reinterpret_cast<const unsigned char*>(der.data()); };
    // Length given explicitly so exactly these ten bytes are used.
    const std::string garbage("\x30\x03garbage", 10);
    // The first half of a valid response, so parsing runs out of input.
    const std::string truncated = good.substr(0, good.size() / 2);
    // A valid response followed by one extra byte; data after the response is rejected too.
    const std::string trailing = good + "x";
    for (const std::string* der : {&garbage, &truncated, &trailing}) {
        const OcspAnswer answer = evaluateStapledResponse(bytes(*der), static_cast<long>(der->size()),
                                                          pki.leaf.cert.get(), pki.intermediates[0].cert.get());
        // A staple that arrived is present even when it cannot be read.
        EXPECT_TRUE(answer.present);
        EXPECT_TRUE(answer.status.empty());
        EXPECT_EQ(answer.problem, "the stapled response is not a valid OCSP response");
    }
    const OcspAnswer noIssuer =
        evaluateStapledResponse(bytes(good), static_cast<long>(good.size()), pki.leaf.cert.get(), nullptr);
    EXPECT_TRUE(noIssuer.status.empty());
    EXPECT_EQ(noIssuer.problem, "no issuer certificate to verify it with");
    // The same response with its issuer is good, so the failures above come from the inputs, not
    // the response.
    const OcspAnswer verified = evaluateStapledResponse(bytes(good), static_cast<long>(good.size()),
                                                        pki.leaf.cert.get(), pki.intermediates[0].cert.get());
    EXPECT_EQ(verified.status, "good");
}

// OCSP answers and CRLs share one allowance for clock skew: a response a
// little past its nextUpdate is used and says by how much; further past, not.
TEST(StapledResponse, ClockSkewAllowanceIsSharedWithCrls) {
    const testpki::TestPki pki = testpki::makeTestPki({});
    // Builds a response with the given offsets from now, in seconds, and judges it as a staple.
    const auto judged = [&](long thisUpdateOffset, long nextUpdateOffset) {
        testocsp::Answer answer;
        answer.thisUpdateOffset = thisUpdateOffset;
        answer.nextUpdateOffset = nextUpdateOffset;
        const std::string der = testocsp::der(answer, pki.leaf.cert.get(), pki.intermediates[0].cert.get(),
                                              pki.intermediates[0].cert.get(), pki.intermediates[0].key.get());
        return evaluateStapledResponse(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()),
                                       pki.leaf.cert.get(), pki.intermediates[0].cert.get());
    };
    // nextUpdate 120 s ago is inside the 300 s allowance, so it is used with a skew near 120; the
    // bounds allow for the time the test takes.
    const OcspAnswer late = judged(-7200, -120);
    EXPECT_EQ(late.status, "good") << late.problem;
    EXPECT_GE(late.clockSkewSeconds, 115);
    EXPECT_LE(late.clockSkewSeconds, 200);
    // thisUpdate two minutes ahead is still accepted, and skew is reported as negative when the
    // response is early.
    const OcspAnswer early = judged(120, 3600);
    EXPECT_EQ(early.status, "good") << early.problem;
    EXPECT_LT(early.clockSkewSeconds, 0);
    // Issued a minute ago and valid for another hour: no skew is reported.
    EXPECT_EQ(judged(-60, 3600).clockSkewSeconds, 0);
    // 400 s past nextUpdate exceeds the 300 s allowance, so no status is given.
    const OcspAnswer stale = judged(-7200, -400);
    EXPECT_EQ(stale.status, "");
    EXPECT_NE(stale.problem.find("outside its validity period"), std::string::npos) << stale.problem;

    // A diagnosis with only the staple set is enough to render its text.
    CheckDiagnosis d;
    d.stapled = late;
    EXPECT_NE(diagnosisText(d).find("OCSP stapling: good, signature verified, used "), std::string::npos)
        << diagnosisText(d);
    EXPECT_NE(diagnosisText(d).find(" s after its next update, within the 300 s allowed for clock skew"),
              std::string::npos)
        << diagnosisText(d);
}

// ---------------------------------------------------------------- fetching a missing intermediate

struct FetchCase {
    const char* name;
    // What the caIssuers server answers, given the PKI.
    std::function<ScriptedServer::Handler(const testpki::TestPki&)> answer;
    // Whether the chain is trusted once the fetched certificate is added.
    bool trustedAfter;
    // Part of the fetch failure text; unused when trustedAfter is true.
    std::string problem;
};

void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

class IssuerFetching : public DiagnosisTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(IssuerFetching, CompletesTheChainOnlyWithTheRealIssuer) {
    const FetchCase& c = GetParam();
    // The URL must be in the leaf before the PKI exists: serve from a port chosen first.
    std::promise<ScriptedServer::Handler> handler;
    // Shared so every connection's copy can call get(), each blocking until set_value below.
    std::shared_future<ScriptedServer::Handler> ready = handler.get_future().share();
    auto caIssuers = std::make_unique<ScriptedServer>(
        [ready](int fd, const std::atomic<bool>& stopping) { ready.get()(fd, stopping); });
    const std::string url = caIssuers->url("/issuer.crt");
    const testpki::TestPki pki = makePki([&](testpki::PkiProfile& p) { p.leafCaIssuerUrls = {url}; });
    // Set before the check below, so no connection can find the handler unset.
    handler.set_value(c.answer(pki));
    trust({pki.root.cert.get()});
    serve({pki.leaf.cert.get()}, pki.leaf.key.get());
    // This timeout also bounds the caIssuers fetch, so the Silent case ends in about 2 s.
    checker.setOcspTimeout(2s);

    const auto start = std::chrono::steady_clock::now();
    const CheckDiagnosis& d = check();
    // A silent fetch must be given up within its bound, not wait indefinitely.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(d.trust.fetchedFrom, url);
    EXPECT_EQ(d.trust.trustedAfterFetch, c.trustedAfter);
    // The handshake saw only the leaf, so its own verdict is never trusted.
    EXPECT_FALSE(d.trust.trusted);  // the handshake's verdict on what the server sent
    // The verdict is the browser's, which fetches the missing issuer too.
    EXPECT_EQ(chain.isTrusted, c.trustedAfter);
    // The fetched certificate is used for the verdict but not added to the presented list.
    EXPECT_EQ(chain.certificates.size(), 1u);  // the pages show the presented chain
    EXPECT_TRUE(d.chain.missingIntermediate);
    if (c.trustedAfter) {
        EXPECT_EQ(diagnosisVerdict(d), "Trusted after fetching the missing intermediate");
        ASSERT_EQ(d.chain.built.size(), 3u);
        // The middle of the built chain is the fetched intermediate.
        EXPECT_TRUE(d.chain.built[1].fetched);
    } else {
        EXPECT_EQ(diagnosisVerdict(d), "Not trusted: " + verifyText(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY));
        EXPECT_NE(d.trust.fetchFailure.find(c.problem), std::string::npos) << d.trust.fetchFailure;
    }
}

// Serves the body once per request with the given content type.
ScriptedServer::Handler answering(const std::string& body, const std::string& type = "application/pkix-cert") {
    return ScriptedServer::httpAnswer(body, type);
}

// Redirects `times` times to the same path with a counter, then serves the issuer.
ScriptedServer::Handler redirecting(int times, std::string issuerDer) {
    auto served = std::make_shared<int>(0);
    return ScriptedServer::httpRespond([times, issuerDer, served](const std::string&) {
        // Post-increment: with times 3, requests one to three get 302 and the fourth gets the
        // certificate; with 4 the fourth request is still redirected.
        if ((*served)++ < times)
            return std::string("HTTP/1.0 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
        return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(issuerDer.size()) + "\r\n\r\n" + issuerDer;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Answers, IssuerFetching,
    ::testing::Values(
        FetchCase{"Der",
                  [](const testpki::TestPki& p) { return answering(toDerString(p.intermediates[0].cert.get())); },
                  true, ""},
        FetchCase{"Pem",
                  [](const testpki::TestPki& p) { return answering(testpki::toPem(p.intermediates[0].cert.get())); },
                  true, ""},
        FetchCase{"Pkcs7",
                  [](const testpki::TestPki& p) {
                      return answering(toPkcs7({p.intermediates[0].cert.get()}, false), "application/pkcs7-mime");
                  },
                  true, ""},
        FetchCase{"ThreeRedirects",
                  [](const testpki::TestPki& p) { return redirecting(3, toDerString(p.intermediates[0].cert.get())); },
                  true, ""},
        FetchCase{"FourRedirects",
                  [](const testpki::TestPki& p) { return redirecting(4, toDerString(p.intermediates[0].cert.get())); },
                  false, "more than 3 redirects"},
        FetchCase{"Garbage", [](const testpki::TestPki&) { return answering("not a certificate"); }, false,
                  "holds no certificate"},
        FetchCase{"Huge", [](const testpki::TestPki&) { return answering(std::string(1024 * 1024, 'x')); }, false,
                  "larger than"},
        FetchCase{"NotFound",
                  [](const testpki::TestPki&) {
                      return ScriptedServer::httpRespond([](const std::string&) {
                          return std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                      });
                  },
                  false, "HTTP 404"},
        FetchCase{"Silent", [](const testpki::TestPki&) { return ScriptedServer::silent(); }, false,
                  "within the time limit"},
        // The right name, another key: it must not complete the chain.
        FetchCase{"ImpostorIntermediate",
                  [](const testpki::TestPki& p) {
                      testpki::CertProfile profile;
                      // The real intermediate's subject, so only the key and signature can tell
                      // the two apart.
                      profile.subject = testpki::dn(
                          {{"C", "US"}, {"O", "Velkor Test"}, {"CN", "Velkor Test Intermediate 1"}});
                      profile.isCa = true;
                      // Signed by the real root, so the impostor itself chains to a trusted anchor
                      // yet did not sign the leaf.
                      const Issued impostor = testpki::issue(profile, testpki::KeyType::EcP256, &p.root, 503);
                      return answering(toDerString(impostor.cert.get()));
                  },
                  false, "do not complete the chain"}),
    [](const ::testing::TestParamInfo<FetchCase>& info) { return std::string(info.param.name); });

// With fetching turned off the chain is judged as sent.
TEST_F(DiagnosisTest, FetchingCanBeTurnedOff) {
    // Its URL is put in the leaf, but it must never be contacted.
    ScriptedServer caIssuers(ScriptedServer::silent());
    const testpki::TestPki pki = makePki([&](testpki::PkiProfile& p) { p.leafCaIssuerUrls = {caIssuers.url()}; });
    trust({pki.root.cert.get()});
    serve({pki.leaf.cert.get()}, pki.leaf.key.get());
    checker.setFetchMissingIssuers(false);
    const CheckDiagnosis& d = check();
    EXPECT_FALSE(d.trust.trustedAfterFetch);
    EXPECT_TRUE(d.trust.fetchedFrom.empty());
    // Zero connections shows no fetch was even started.
    EXPECT_EQ(caIssuers.connections(), 0);
}

// Three missing intermediates, each served a little within the exchange
// bound: together they would take three times that. All hops of one check
// share one bound.
TEST_F(DiagnosisTest, IssuerFetchesShareOneBound) {
    using namespace std::chrono_literals;
    // Each answer takes 2.5 s; three in a row would take 7.5 s.
    const auto perHop = 2500ms;
    // Filled after the certificates exist, since their URLs need the server's port first; the
    // mutex guards the map shared with the server's thread.
    auto bodies = std::make_shared<std::map<std::string, std::string>>();
    auto bodiesMutex = std::make_shared<std::mutex>();
    ScriptedServer caIssuers(ScriptedServer::httpRespond([bodies, bodiesMutex, perHop](const std::string& request) {
        std::this_thread::sleep_for(perHop);
        // "GET /3 HTTP/1.0" gives the text between offset 4 and the next space, "/3".
        const std::string path = request.substr(4, request.find(' ', 4) - 4);  // "GET /n HTTP/1.0"
        std::lock_guard<std::mutex> lock(*bodiesMutex);
        // An unknown path is answered with an empty body.
        const std::string body = bodies->count(path) ? bodies->at(path) : std::string();
        return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }));
    testpki::CertProfile ca;
    ca.isCa = true;
    ca.notAfter = testpki::CertTime::fromNowDays(365);
    ca.subject = testpki::dn({{"CN", "Fetch Root"}});
    const Issued root = testpki::issue(ca, testpki::KeyType::EcP256, nullptr, 600);
    std::vector<Issued> intermediates;
    for (int i = 1; i <= 3; ++i) {
        ca.subject = testpki::dn({{"CN", "Fetch Intermediate " + std::to_string(i)}});
        // Intermediate 1 needs no URL since its issuer is the trusted root; each later one points
        // to the path serving its predecessor.
        ca.caIssuerUrls = i == 1 ? std::vector<std::string>{} : std::vector<std::string>{caIssuers.url("/" + std::to_string(i - 1))};
        // The pointer to the previous intermediate is only used during issue(), before push_back
        // can move the vector.
        intermediates.push_back(testpki::issue(ca, testpki::KeyType::EcP256, i == 1 ? &root : &intermediates.back(), 600 + i));
    }
    testpki::CertProfile leafProfile;
    leafProfile.sans = {testpki::San::ip("127.0.0.1")};
    // The leaf's issuer, intermediate 3, is at /3; it points to /2, which points to /1.
    leafProfile.caIssuerUrls = {caIssuers.url("/3")};
    const Issued leaf = testpki::issue(leafProfile, testpki::KeyType::EcP256, &intermediates.back(), 604);
    {
        std::lock_guard<std::mutex> lock(*bodiesMutex);
        for (int i = 1; i <= 3; ++i) (*bodies)["/" + std::to_string(i)] = toDerString(intermediates[i - 1].cert.get());
    }
    trust({root.cert.get()});
    serve({leaf.cert.get()}, leaf.key.get());
    // A 3 s bound: the first hop ends at 2.5 s and the second would end at 5 s, beyond the bound.
    checker.setOcspTimeout(3s);

    const auto start = std::chrono::steady_clock::now();
    const CheckDiagnosis& d = check();
    const auto took = std::chrono::steady_clock::now() - start;
    // One bound of 3 s for all hops, with room for a loaded machine; three
    // hops of their own would take 7.5 s.
    EXPECT_LT(took, 6s);
    EXPECT_FALSE(d.trust.trustedAfterFetch);
    EXPECT_NE(d.trust.fetchFailure.find("within the time limit"), std::string::npos) << d.trust.fetchFailure;
    // The second hop was started before the bound ran out, so at least two requests reached the
    // server.
    EXPECT_GE(caIssuers.connections(), 2);
}

// ---------------------------------------------------------------- failures

struct FailureCase {
    const char* name;
    // When set, builds the scripted peer the check connects to.
    std::function<ScriptedServer::Handler()> peer;  // null: a port nobody listens on
    FailureStage stage;
    std::string reason;
    // Defaulted so most cases need not name a host.
    std::string host = "127.0.0.1";
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Not based on DiagnosisTest: these checks fail before any chain is judged, so no trust store is
// set up.
class FailureReasons : public ::testing::TestWithParam<FailureCase> {};

// Reads the ClientHello and closes: an orderly end, no reset for unread data.
ScriptedServer::Handler closeAfterHello() {
    return [](int fd, const std::atomic<bool>&) {
        char buffer[4096];
        // A single read consumes the ClientHello, so no unread data remains to turn the close into
        // a reset.
        recv(fd, buffer, sizeof buffer, 0);
    };
}

ScriptedServer::Handler resetAtOnce() {
    return [](int fd, const std::atomic<bool>&) {
        char buffer[512];
        recv(fd, buffer, sizeof buffer, 0);
        // Linger on with a zero timeout makes closing the socket send a reset instead of an
        // orderly end.
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    };
}

TEST_P(FailureReasons, NameTheStageAndReasonInPlainWords) {
    const FailureCase& c = GetParam();
    // Optional so a case without a peer creates no server at all.
    std::optional<ScriptedServer> server;
    int port = 0;
    if (c.peer) {
        server.emplace(c.peer());
        port = server->port();
    } else {
        // A free port that nobody listens on, so the connect is refused.
        port = testpeers::freePort();
    }
    SSLChecker checker;
    // The 1 s bound is what the Silent case's reason names.
    checker.setHandshakeTimeout(1s);
    CertificateChain chain;
    EXPECT_FALSE(checker.checkCertificate(c.host, port, chain));
    const CheckDiagnosis& d = checker.diagnosis();
    EXPECT_EQ(d.failure.stage, c.stage) << failureStageName(d.failure.stage);
    EXPECT_EQ(d.failure.reason, c.reason);
    // On a failed check the verdict is the failure reason itself.
    EXPECT_EQ(diagnosisVerdict(d), c.reason);
    EXPECT_NE(diagnosisText(d).find("Reason: " + c.reason), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, FailureReasons,
    ::testing::Values(
        FailureCase{"ConnectionRefused", nullptr, FailureStage::Connect, "Connection refused"},
        FailureCase{"Silent", [] { return ScriptedServer::silent(); }, FailureStage::TlsHandshake,
                    "No answer within 1 s"},
        FailureCase{"Http",
                    [] { return ScriptedServer::sendBytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"); },
                    FailureStage::TlsHandshake, "The server does not speak TLS (it answered with HTTP)"},
        FailureCase{"Garbage", [] { return ScriptedServer::sendBytes(std::string("\x01\x02\x03garbage", 10)); },
                    FailureStage::TlsHandshake, "The server does not speak TLS"},
        FailureCase{"ClosesAfterHello", [] { return closeAfterHello(); }, FailureStage::TlsHandshake,
                    "Connection closed by the server during the handshake"},
        FailureCase{"Resets", [] { return resetAtOnce(); }, FailureStage::TlsHandshake,
                    "Connection reset by the server during the handshake"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(FailureReasons, InputAndAlerts) {
    SSLChecker checker;
    CertificateChain chain;
    // 70000 is outside 0 to 65535, so the check fails on input before any lookup.
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", 70000, chain));
    EXPECT_EQ(checker.diagnosis().failure.stage, FailureStage::Input);
    EXPECT_EQ(checker.diagnosis().failure.reason, "Invalid port number: 70000");

    const int port = testpeers::freePort();
    // The reason shows the host and port joined by a colon, as the check received them.
    EXPECT_FALSE(checker.checkCertificate("a:b:c", port, chain));
    EXPECT_EQ(checker.diagnosis().failure.stage, FailureStage::Input);
    EXPECT_EQ(checker.diagnosis().failure.reason, "Not a valid address: a:b:c:" + std::to_string(port));

    // A server that ends the handshake with an alert is named with it.
    ScriptedServer alerting(ScriptedServer::sendBytes(std::string("\x15\x03\x03\x00\x02\x02\x28", 7)));
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", alerting.port(), chain));
    EXPECT_EQ(checker.diagnosis().failure.stage, FailureStage::TlsHandshake);
    EXPECT_EQ(checker.diagnosis().failure.reason, "TLS handshake failed: the server sent alert handshake failure");
    // A server that insists on a client certificate asks for one, then ends
    // the handshake with an alert: the chain it sent first is judged, and
    // the diagnosis says what it wanted.
    testpki::TempDir dir;
    const testpki::PkiFiles files = testpki::makeTestPki({}).writeFiles(dir.path());
    // -Verify 1 requires a client certificate; under TLS 1.2 the server's chain arrives before the
    // handshake fails, so the check counts as completed.
    TlsServer server({TlsStack::OpenSsl, files.chain, files.leafKey, testpeers::TlsVersion::Tls12Only, {"-Verify", "1"}});
    EXPECT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    EXPECT_TRUE(checker.diagnosis().clientCertificateRequired);
    EXPECT_NE(diagnosisText(checker.diagnosis()).find("Handshake: not completed: the server requires a client certificate"),
              std::string::npos);
    // An alert without a request for a certificate says only what the alert was.
    TlsServer plain({TlsStack::OpenSsl, files.chain, files.leafKey, testpeers::TlsVersion::Tls12Only,
                     {"-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}});
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", plain.port(), chain));
    EXPECT_EQ(checker.diagnosis().failure.reason.rfind("TLS handshake failed: the server sent alert ", 0), 0u)
        << checker.diagnosis().failure.reason;
}

// ---------------------------------------------------------------- servers that ask for a client certificate

struct ClientCertificateCase {
    const char* name;
    TlsStack stack;
    testpeers::TlsVersion version;
    std::vector<std::string> args;
    // True only when the handshake fails for lack of a client certificate, not when one is merely
    // asked for.
    bool required;  // the handshake ends for want of one
};

void PrintTo(const ClientCertificateCase& c, std::ostream* os) { *os << c.name; }

class ClientCertificates : public DiagnosisTest, public ::testing::WithParamInterface<ClientCertificateCase> {};

// The chain comes before the request: it is judged and kept whether or not
// the server then lets a client in without a certificate of its own.
TEST_P(ClientCertificates, TheChainSentBeforeTheRequestIsJudged) {
    const ClientCertificateCase& c = GetParam();
    const testpki::TestPki pki = makePki();
    trust({pki.root.cert.get()});
    // Written here instead of through serve(), which always uses the default protocol version.
    const std::string name = std::string("client-") + c.name;
    testpki::writeChainPem(dir.file(name + ".pem"), {pki.leaf.cert.get(), pki.intermediates[0].cert.get()});
    testpki::writeKeyPem(dir.file(name + ".key"), pki.leaf.key.get());
    server = std::make_unique<TlsServer>(
        testpeers::TlsServerOptions{c.stack, dir.file(name + ".pem"), dir.file(name + ".key"), c.version, c.args});
    // Captures log lines for the duration of the check so they can be counted below.
    LogCapture log;
    const CheckDiagnosis& d = check();
    EXPECT_TRUE(d.succeeded()) << d.failure.reason;
    EXPECT_EQ(d.clientCertificateRequired, c.required);
    ASSERT_EQ(chain.certificates.size(), 2u);
    EXPECT_TRUE(chain.hasChain);
    EXPECT_TRUE(chain.isTrusted);
    // One retained handle per presented certificate.
    EXPECT_EQ(checker.certificateHandles().size(), 2u);
    // The returned chain's first entry must be the leaf, by its thumbprint.
    EXPECT_EQ(chain.certificates[0].thumbprint, SSLChecker::extractCertificateInfo(pki.leaf.cert.get()).thumbprint);
    EXPECT_TRUE(d.trust.trusted);
    EXPECT_EQ(d.hostName.result, HostMatch::Matches);
    ASSERT_EQ(d.chain.built.size(), 3u);
    // The protocol is known even when the handshake ends early.
    EXPECT_EQ(d.connection.protocol, c.version == testpeers::TlsVersion::Tls12Only ? "TLSv1.2" : "TLSv1.3");
    const std::string text = diagnosisText(d);
    if (c.required) {
        EXPECT_EQ(diagnosisVerdict(d), "The server requires a client certificate");
        EXPECT_NE(text.find("Handshake: not completed: the server requires a client certificate"), std::string::npos)
            << text;
        // The handshake never finished, so no success line is logged, yet the chain is logged
        // once.
        EXPECT_EQ(log.count("SSLChecker: SSL handshake successful"), 0u);
        EXPECT_EQ(log.count("SSLChecker: Found 2 certificates in the chain"), 1u);
    } else {
        EXPECT_EQ(diagnosisVerdict(d), "Trusted");
        // When no certificate was required the text must not mention one at all.
        EXPECT_EQ(text.find("client certificate"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ClientCertificates,
    ::testing::Values(
        ClientCertificateCase{"OpenSslTls12Requires", TlsStack::OpenSsl, testpeers::TlsVersion::Tls12Only,
                              {"-Verify", "1"}, true},
        ClientCertificateCase{"GnuTlsTls12Requires", TlsStack::GnuTls, testpeers::TlsVersion::Tls12Only,
                              {"--require-client-cert"}, true},
        // TLS 1.3: the client's side of the handshake completes before the server judges.
        ClientCertificateCase{"OpenSslTls13Requires", TlsStack::OpenSsl, testpeers::TlsVersion::Tls13Only,
                              {"-Verify", "1"}, false},
        ClientCertificateCase{"OpenSslTls12AsksOnly", TlsStack::OpenSsl, testpeers::TlsVersion::Tls12Only,
                              {"-verify", "1"}, false}),
    [](const ::testing::TestParamInfo<ClientCertificateCase>& info) { return std::string(info.param.name); });

// Name lookups are answered by a stand-in resolver: no DNS server may be asked.
class ResolverStandIn : public ::testing::Test {
protected:
    explicit ResolverStandIn() = default;
    // Installs the given resolver and keeps the one it replaced.
    void use(netwait::Resolver resolver) { m_previous = netwait::setResolver(std::move(resolver)); }
    // Puts the previous resolver back so later tests use the normal one.
    ~ResolverStandIn() override { netwait::setResolver(std::move(m_previous)); }

private:
    netwait::Resolver m_previous;
};

TEST_F(ResolverStandIn, UnknownNameAndSilentResolver) {
    // Every name is unknown; slow.example first sleeps 3 s before saying so.
    use([](const std::string& host, const std::string&, std::vector<netwait::ResolvedAddress>&) {
        if (host == "slow.example") std::this_thread::sleep_for(3s);
        return EAI_NONAME;
    });
    SSLChecker checker;
    // The 1 s bound also limits the name lookup.
    checker.setHandshakeTimeout(1s);
    CertificateChain chain;
    EXPECT_FALSE(checker.checkCertificate("example.invalid", 443, chain));
    EXPECT_EQ(checker.diagnosis().failure.stage, FailureStage::NameLookup);
    EXPECT_EQ(checker.diagnosis().failure.reason, "Name not found: example.invalid");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(checker.checkCertificate("slow.example", 443, chain));
    // The check must give up after about 1 s instead of waiting out the resolver's 3 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_EQ(checker.diagnosis().failure.stage, FailureStage::NameLookup);
    EXPECT_EQ(checker.diagnosis().failure.reason, "No answer within 1 s");
}

TEST(CheckTimeout, BoundsTheWholeCheck) {
    ScriptedServer server(ScriptedServer::silent());
    SSLChecker checker;
    checker.setHandshakeTimeout(30s);
    // The whole-check bound is far shorter than the handshake bound, so it decides when the check
    // ends.
    checker.setCheckTimeout(700ms);
    CertificateChain chain;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // 700 ms is written in seconds with one decimal.
    EXPECT_EQ(checker.diagnosis().failure.reason, "No answer within 0.7 s");
}

TEST(Cancel, IsNamedAsSuch) {
    ScriptedServer server(ScriptedServer::silent());
    SSLChecker checker;
    // The check runs on another thread so cancel() can be called while it waits.
    auto running = std::async(std::launch::async, [&] {
        CertificateChain chain;
        return checker.checkCertificate("127.0.0.1", server.port(), chain);
    });
    // Waits until the check has connected, so the cancel lands mid-check and not before it starts.
    ASSERT_TRUE(server.waitForConnection());
    checker.cancel();
    // A 10 s bound turns a cancel with no effect into a test failure.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(running.get());
    EXPECT_EQ(checker.diagnosis().failure.reason, "Cancelled");
}

}  // namespace
