// A certificate's life: the longest lifetime allowed at each step of the
// Baseline Requirements and the short-lived limit beside it; the share of
// the lifetime left; what the diagnosis says of notBefore, the lifetime and
// the key; and a short-lived server certificate that names nowhere to ask
// about its revocation, which needs no answer.
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cert_factory.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/ssl_checker.h"
#include "x509/lifetime_limits.h"

namespace {

using testpki::CertProfile;
using testpki::CertTime;
using testpki::KeyType;

// Checks the lifetime rules: the maximum lifetime and short-lived limit chosen by issue date,
// whether a certificate counts as short-lived, the share of its lifetime left and how that share
// is printed, and what a live check reports about a served leaf. The first three tests call the
// limit functions and lifetimeLeftPercent directly, on times or on a hand-filled ChainCertificate.
// The fixture issues a leaf from the first intermediate of a test PKI, serves it from a local TLS
// server trusted through SSL_CERT_FILE, and reads the diagnosis and its text. The parameterised
// suite uses that fixture to show when a short-lived leaf needs no revocation answer.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHour = 3600;

// The first second of each step, UTC, worked out here from the calendar.
constexpr std::time_t k2018March1 = 1519862400;
constexpr std::time_t k2020September1 = 1598918400;
constexpr std::time_t k2026March15 = 1773532800;
constexpr std::time_t k2027March15 = 1805068800;
constexpr std::time_t k2029March15 = 1868227200;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each step is tried on its first second and on the second before it, so an off-by-one at any
// boundary shows: before k2018March1 there is no maximum, then 825, 398, 200, 100 and 47 days,
// while the short-lived limit falls from 10 to 7 days at k2026March15.
TEST(LifetimeLimits, StepDownOnTheirDates) {
    const struct {
        std::time_t issued;
        // nullopt: no maximum applies for that issue date.
        std::optional<std::int64_t> maximumDays;
        std::int64_t shortLivedDays;
    } cases[] = {
        {k2018March1 - 1, std::nullopt, 10},
        {k2018March1, 825, 10},
        {k2020September1 - 1, 825, 10},
        {k2020September1, 398, 10},
        {k2026March15 - 1, 398, 10},
        {k2026March15, 200, 7},
        {k2027March15 - 1, 200, 7},
        {k2027March15, 100, 7},
        {k2029March15 - 1, 100, 7},
        {k2029March15, 47, 7},
    };
    for (const auto& c : cases) {
        // The functions work in seconds, the table in days.
        const std::optional<std::int64_t> maximum = maximumLifetimeSeconds(c.issued);
        EXPECT_EQ(maximum.has_value(), c.maximumDays.has_value()) << c.issued;
        // Values are compared only when both exist; a mismatch in presence is already reported
        // above.
        if (maximum && c.maximumDays) {
            EXPECT_EQ(*maximum, *c.maximumDays * kDay) << c.issued;
        }
        EXPECT_EQ(shortLivedLimitSeconds(c.issued), c.shortLivedDays * kDay) << c.issued;
    }
}

// k2026March15 plus 7 days less a second counts as exactly 7 days, the limit, so it is
// short-lived; one second more is not. The limit follows notBefore: a start one second before
// k2026March15 still gets 10 days.
TEST(LifetimeLimits, ShortLivedCountsBothEndsOfTheValidity) {
    const EvpPkeyPtr key = testpki::sharedKey(KeyType::EcP256, 940);
    const struct {
        std::time_t notBefore;
        std::time_t notAfter;
        bool shortLived;
    } cases[] = {
        // notAfter - notBefore + 1 s is the lifetime.
        {k2026March15, k2026March15 + 7 * kDay - 1, true},
        {k2026March15, k2026March15 + 7 * kDay, false},
        {k2026March15 - 1, k2026March15 - 1 + 10 * kDay - 1, true},
        {k2026March15 - 1, k2026March15 - 1 + 10 * kDay, false},
    };
    for (const auto& c : cases) {
        CertProfile profile;
        profile.notBefore = CertTime::at(c.notBefore);
        profile.notAfter = CertTime::at(c.notAfter);
        const X509Ptr cert = testpki::makeCertificate(profile, key.get());
        EXPECT_EQ(isShortLived(cert.get()), c.shortLived) << c.notBefore << " to " << c.notAfter;
    }
}

// The share is secondsLeft over lifetimeSeconds times 100, held within 0 to 100, and the text cuts
// to one decimal and drops a .0: 9996 of 10000 is 99.96, shown 99.9% and not 100%; 5 of 10000 is
// 0.05, shown 0%. A zero lifetime gives no value at all.
TEST(LifetimeLeft, IsAShareOfTheWholeLifetimeRoundedDown) {
    const struct {
        long long lifetime;
        long long left;
        std::optional<double> percent;
        const char* text;
    } cases[] = {
        {100 * kDay, 50 * kDay, 50.0, "50%"},
        {90 * kDay, 30 * kDay, 100.0 / 3, "33.3%"},
        {10000, 9996, 99.96, "99.9%"},
        {10000, 5, 0.05, "0%"},
        {100, 250, 100.0, "100%"},  // not yet valid
        {100, -20, 0.0, "0%"},      // expired
        {0, 10, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        ChainCertificate cert;
        cert.lifetimeSeconds = c.lifetime;
        cert.secondsLeft = c.left;
        const std::optional<double> percent = lifetimeLeftPercent(cert);
        ASSERT_EQ(percent.has_value(), c.percent.has_value()) << c.lifetime << " " << c.left;
        // Without a value there is no text to check.
        if (!percent) continue;
        // A tolerance, since 100/3 has no exact double.
        EXPECT_NEAR(*percent, *c.percent, 1e-9) << c.lifetime << " " << c.left;
        EXPECT_EQ(percentText(*percent), c.text) << c.lifetime << " " << c.left;
    }
}

// A trust store that holds the test's root, and one server at a time.
class LifetimeFromServers : public ::testing::Test {
protected:
    // Only the root goes into trusted.pem, so the server must send the intermediate for the chain
    // to verify.
    LifetimeFromServers() : pki(testpki::makeTestPki({})) {
        testpki::writeChainPem(dir.file("trusted.pem"), {pki.root.cert.get()});
    }

    // Leaves come from the first intermediate, the one check() serves beside them.
    testpki::Issued issueLeaf(const CertProfile& profile) const {
        return testpki::issue(profile, KeyType::EcP256, &pki.intermediates[0], 941);
    }

    // Writes the served chain and key anew and starts a fresh server on each call, replacing any
    // earlier one; the check must succeed, and on failure the diagnosis text is printed.
    const CheckDiagnosis& check(const X509* leaf, const EVP_PKEY* key) {
        testpki::writeChainPem(dir.file("served.pem"), {leaf, pki.intermediates[0].cert.get()});
        testpki::writeKeyPem(dir.file("served.key"), key);
        server = std::make_unique<testpeers::TlsServer>(testpeers::TlsServerOptions{
            testpeers::TlsStack::OpenSsl, dir.file("served.pem"), dir.file("served.key")});
        // Filled by the call but not read; the tests use the diagnosis.
        CertificateChain chain;
        EXPECT_TRUE(checker.checkCertificate("127.0.0.1", server->port(), chain)) << diagnosisText(checker.diagnosis());
        return checker.diagnosis();
    }

    testpki::TestPki pki;
    testpki::TempDir dir;
    // These take their values from dir, so they are declared after it: members are built in
    // declaration order.
    ScopedEnv certFile{"SSL_CERT_FILE", dir.file("trusted.pem")};
    ScopedEnv certDir{"SSL_CERT_DIR", dir.path()};
    ScopedEnv noProxy{"http_proxy", std::nullopt};
    // Replaced on each check(), so one server runs at a time.
    std::unique_ptr<testpeers::TlsServer> server;
    SSLChecker checker;
};

// SHA-256 of the DER SubjectPublicKeyInfo as lower-case hex, worked out apart from the checker.
std::string spkiSha256Hex(const X509* cert) {
    unsigned char* der = nullptr;
    // With *der null, i2d_X509_PUBKEY allocates the buffer itself; OpenSslBytesPtr takes it over.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    const OpenSslBytesPtr owned(der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < digestLength; ++i) hex += std::string{kHex[digest[i] >> 4], kHex[digest[i] & 0xf]};
    return hex;
}

TEST_F(LifetimeFromServers, TheDiagnosisGivesNotBeforeTheLifetimeTheShareLeftAndTheKey) {
    CertProfile profile;
    profile.subject = testpki::dn({{"CN", "localhost"}});
    profile.sans = {testpki::San::ip("127.0.0.1")};
    // A quarter of a 40-day lifetime gone, and half a day more: 74.x% left however long the test takes.
    const std::time_t now = std::time(nullptr);
    profile.notBefore = CertTime::at(now - 10 * kDay);
    // From now minus 10 days to now plus 30 days less 12 hours and a second: an inclusive lifetime
    // of 39.5 days with 29.5 left, 29.5 / 39.5 = 74.68%, which a few seconds of test time barely
    // move.
    profile.notAfter = CertTime::at(now + 30 * kDay - 1 - 12 * kHour);
    const testpki::Issued leaf = issueLeaf(profile);
    const CheckDiagnosis& d = check(leaf.cert.get(), leaf.key.get());

    const ChainCertificate& presented = d.chain.presented.at(0);
    EXPECT_EQ(presented.lifetimeSeconds, 40 * kDay - 12 * kHour);
    ASSERT_TRUE(d.validity.leafLifetimeLeftPercent);
    EXPECT_GT(*d.validity.leafLifetimeLeftPercent, 74.0);
    EXPECT_LT(*d.validity.leafLifetimeLeftPercent, 75.0);
    EXPECT_EQ(presented.spkiSha256, spkiSha256Hex(leaf.cert.get()));
    const std::string text = diagnosisText(d);
    // Here the 12 hours past 39 days are not printed, and the share is matched only up to its
    // first digits since it moves with time.
    EXPECT_TRUE(contains(text, "    valid from " + presented.notBefore + ", a lifetime of 39 days, 74.")) << text;
    EXPECT_TRUE(contains(text, "% of it left\n")) << text;
    // Both the leaf and the served intermediate must list their own key hash.
    EXPECT_TRUE(contains(text, "    key SHA-256 " + spkiSha256Hex(leaf.cert.get()) + "\n")) << text;
    EXPECT_TRUE(contains(text, "    key SHA-256 " + spkiSha256Hex(pki.intermediates[0].cert.get()) + "\n")) << text;
}

struct ExemptionCase {
    const char* name;
    std::time_t notBefore;  // 0: an hour ago
    std::int64_t lifetime;  // notAfter - notBefore + 1
    // true: the leaf names an OCSP responder that gives no answer.
    bool ocspUrl;
    // true: the leaf names a CRL distribution point that gives no answer.
    bool crlUrl;
    const char* reason;     // the start of why none is needed; empty: an answer is required
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const ExemptionCase& c, std::ostream* os) { *os << c.name; }

class ShortLivedExemption : public LifetimeFromServers, public ::testing::WithParamInterface<ExemptionCase> {};

TEST_P(ShortLivedExemption, NeedsNoRevocationAnswerOnlyWithoutPointers) {
    const ExemptionCase& c = GetParam();
    const std::time_t notBefore = c.notBefore != 0 ? c.notBefore : std::time(nullptr) - kHour;
    CertProfile profile;
    profile.subject = testpki::dn({{"CN", "localhost"}});
    profile.sans = {testpki::San::ip("127.0.0.1")};
    profile.notBefore = CertTime::at(notBefore);
    // notAfter is notBefore plus the lifetime less one second, so the inclusive lifetime is
    // exactly c.lifetime.
    profile.notAfter = CertTime::at(notBefore + c.lifetime - 1);
    // Nothing listens on port 1: asked, these give no answer.
    if (c.ocspUrl) profile.ocspUrls = {"http://127.0.0.1:1/ocsp"};
    if (c.crlUrl) profile.crlDistributionPoints = {{"http://127.0.0.1:1/leaf.crl"}};
    const testpki::Issued leaf = issueLeaf(profile);
    const CheckDiagnosis& d = check(leaf.cert.get(), leaf.key.get());

    ASSERT_FALSE(d.revocation.certificates.empty());
    const CertificateRevocation& record = d.revocation.certificates.front();
    // The first record must be the leaf, at depth 0.
    ASSERT_EQ(record.depth, 0);
    // The status stays empty in every case: the exempt leaves are not judged by an answer and the
    // others get none.
    EXPECT_EQ(record.status, "");
    EXPECT_EQ(record.notRequired, *c.reason != '\0');
    // rfind(reason, 0) == 0 is a prefix test; with an empty reason it holds for any text, so the
    // next check covers the cases that need an answer.
    EXPECT_EQ(record.notRequiredReason.rfind(c.reason, 0), 0u) << record.notRequiredReason;
    EXPECT_EQ(record.notRequiredReason.empty(), *c.reason == '\0') << record.notRequiredReason;
    const std::string text = diagnosisText(d);
    const std::string line = "  0 CN=localhost: ";
    // Exempt leaves print not required followed by the reason; the others print no answer.
    EXPECT_TRUE(contains(text, line + (*c.reason ? "not required (" + std::string(c.reason) : "no answer\n"))) << text;
}

// Seven days after k2026March15 is exactly the 7-day limit and exempt, eight days is not; between
// k2020September1 and k2026March15 the limit is 10 days, so 9 days 5 hours is exempt and 11 days
// is not; naming an OCSP responder or a CRL takes the exemption away even at 6 days.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortLivedExemption,
    ::testing::Values(
        ExemptionCase{"SevenDaysFromMarch2026", k2026March15 + 17 * kDay, 7 * kDay, false, false,
                      "short-lived: a lifetime of 7 days, at most 7 days for its issue date, and it names no OCSP "
                      "responder or CRL"},
        ExemptionCase{"EightDaysFromMarch2026", k2026March15 + 17 * kDay, 8 * kDay, false, false, ""},
        ExemptionCase{"NineDaysBeforeMarch2026", k2020September1 + 1000 * kDay, 9 * kDay + 5 * kHour, false, false,
                      "short-lived: a lifetime of 9 days 5 hours, at most 10 days for its issue date, and it names "
                      "no OCSP responder or CRL"},
        ExemptionCase{"ElevenDaysBeforeMarch2026", k2020September1 + 1000 * kDay, 11 * kDay, false, false, ""},
        ExemptionCase{"ShortLivedNamingAnOcspResponder", k2026March15 + 17 * kDay, 6 * kDay, true, false, ""},
        ExemptionCase{"ShortLivedNamingACrl", k2026March15 + 17 * kDay, 6 * kDay, false, true, ""},
        // Valid now: six days from an hour ago, whichever limit today's date sets.
        ExemptionCase{"ValidNowForSixDays", 0, 6 * kDay, false, false,
                      "short-lived: a lifetime of 6 days, at most "}),
    [](const ::testing::TestParamInfo<ExemptionCase>& info) { return std::string(info.param.name); });

}  // namespace
