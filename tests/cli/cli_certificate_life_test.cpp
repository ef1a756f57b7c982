// velkor-cli on a certificate's life: notBefore, the lifetime, the share of
// it left and the key's digest in the JSON; monitoring by the share of the
// lifetime left beside the days; a short-lived certificate that needs no
// revocation answer; and --previous, which says whether the server's
// certificate was renewed, kept its key and changed its issuer since an
// earlier result of the same target.
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cert_factory.h"
#include "cli_process.h"
#include "test_peers.h"

namespace {

using nlohmann::json;
using testpki::CertProfile;
using testpki::CertTime;
using testpki::Issued;
using testpki::KeyType;

// Both constants are in seconds, the unit leafProfile takes, so 40 * kDay is 3,456,000.
constexpr long kDay = 86400;
constexpr long kHour = 3600;

// True when part occurs anywhere in text; an empty part always counts as found.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Two authorities the test trusts, and one server at a time on a port that
// stays the same, as a renewed certificate is served where the old one was.
class Lifetimes : public ::testing::Test {
protected:
    // Both authorities are issued from one profile, with only the subject changed between the two
    // calls, so each is a CA certificate valid for 3650 days from now and self-signed (no issuer
    // passed); the different key slots, 950 and 951, keep their keys apart from each other and
    // from the leaves' slots 952 and 953.
    Lifetimes() {
        CertProfile ca;
        ca.isCa = true;
        ca.notAfter = CertTime::fromNowDays(3650);
        ca.subject = testpki::dn({{"O", "Velkor Test"}, {"CN", "Velkor Test Life CA"}});
        authority = testpki::issue(ca, KeyType::EcP256, nullptr, 950);
        ca.subject = testpki::dn({{"O", "Velkor Test"}, {"CN", "Velkor Test Other CA"}});
        otherAuthority = testpki::issue(ca, KeyType::EcP256, nullptr, 951);
        // Both authorities go into the one trusted file, so a leaf from either builds a trusted
        // chain; that is what lets RenewedByAnotherAuthority change the issuer and still succeed.
        testpki::writeChainPem(dir.file("trusted.pem"), {authority.cert.get(), otherAuthority.cert.get()});
    }

    // A leaf of `lifetime` seconds, `gone` of them already passed.
    static CertProfile leafProfile(long long lifetime, long long gone) {
        CertProfile profile;
        profile.subject = testpki::dn({{"CN", "localhost"}});
        profile.sans = {testpki::San::ip("127.0.0.1")};
        const std::time_t now = std::time(nullptr);
        profile.notBefore = CertTime::at(now - gone);
        // The minus one makes the span from notBefore to notAfter, counted inclusively, exactly
        // lifetime seconds: for 40 days with 10 gone, notBefore is now - 864000 and notAfter is
        // now + 2591999, and the test expects lifetimeSeconds of 3456000.
        profile.notAfter = CertTime::at(now - gone + lifetime - 1);
        return profile;
    }

    // Leaves issued without a slot all share slot 952; Renewals passes 953 to get a new key, and
    // keyKept comes out true for the shared slot and false for 953.
    Issued issue(const CertProfile& profile, const Issued& by, int keySlot = 952) const {
        return testpki::issue(profile, KeyType::EcP256, &by, keySlot);
    }

    void serve(const Issued& leaf) {
        // The old server is destroyed before the new one is built on the same port, so the two
        // never hold the port at once and target() keeps naming whichever certificate is served
        // now.
        server.reset();
        testpki::writeCertPem(dir.file("served.pem"), leaf.cert.get());
        testpki::writeKeyPem(dir.file("served.key"), leaf.key.get());
        testpeers::TlsServerOptions options{testpeers::TlsStack::OpenSsl, dir.file("served.pem"), dir.file("served.key")};
        options.port = port;
        server = std::make_unique<testpeers::TlsServer>(options);
    }

    clitest::CliRun cli(std::vector<std::string> args) const {
        // The target always goes last, after whatever options the test gave.
        args.push_back(target());
        clitest::CliOptions options;
        // The environment points the trust store at the two authorities and the certificate
        // directory at the temporary directory, and puts the XDG cache inside it, so runs do not
        // share a cache outside this fixture.
        options.env = {{"SSL_CERT_FILE", dir.file("trusted.pem")},
                       {"SSL_CERT_DIR", dir.path()},
                       {"XDG_CACHE_HOME", dir.file("cache")}};
        return clitest::runCli(args, options);
    }

    std::string target() const { return "127.0.0.1:" + std::to_string(port); }

    testpki::TempDir dir;
    Issued authority;
    Issued otherAuthority;
    // The port is picked once per fixture; every serve() binds the same one.
    int port = testpeers::freePort();
    std::unique_ptr<testpeers::TlsServer> server;
};

TEST_F(Lifetimes, JsonGivesNotBeforeTheLifetimeTheShareLeftAndTheKey) {
    // A quarter of a 40-day lifetime gone: 75% left, a little less as the test runs.
    const Issued leaf = issue(leafProfile(40 * kDay, 10 * kDay), authority);
    serve(leaf);
    const clitest::CliRun run = cli({"--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json d = json::parse(run.out).at("results").at(0).at("diagnosis");
    const json& presented = d.at("chain").at("presented").at(0);
    EXPECT_EQ(presented.at("lifetimeSeconds"), 40 * kDay);
    EXPECT_EQ(presented.at("lifetimeDays"), 40);
    EXPECT_TRUE(std::regex_match(presented.at("notBefore").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    const double left = presented.at("lifetimeLeftPercent");
    EXPECT_GT(left, 74.8);
    EXPECT_LE(left, 75.0);
    // The validity summary must carry exactly the same number as the chain entry, not one computed
    // again a moment later.
    EXPECT_EQ(d.at("validity").at("leafLifetimeLeftPercent"), left);
    EXPECT_EQ(presented.at("spkiSha256").get<std::string>().size(), 64u);
    // The authority came from the trust store; its key is told all the same.
    const json& anchor = d.at("chain").at("built").at(1);
    EXPECT_NE(anchor.at("spkiSha256"), presented.at("spkiSha256"));
    EXPECT_EQ(anchor.at("lifetimeDays"), 3650);
}

// One run of the share thresholds: the options given, the exit status expected, and the whole of
// standard output as a pattern.
struct ShareCase {
    const char* name;
    std::vector<std::string> options;
    int exitCode;
    std::string out;  // a regular expression; TARGET stands for the target
};

// Makes gtest print the case's name rather than the bytes of the struct when a case fails.
void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class LifetimeThresholds : public Lifetimes, public ::testing::WithParamInterface<ShareCase> {};

std::string quoted(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST_P(LifetimeThresholds, JudgeTheShareOfTheServerCertificatesLifetime) {
    const ShareCase& c = GetParam();
    // Six days of eight gone (24.x% left), under an authority of ten years with
    // most of its life before it: a share threshold that counted the chain
    // would not see the leaf, and the days left (1) say nothing of its rhythm.
    serve(issue(leafProfile(8 * kDay, 6 * kDay), authority));
    const clitest::CliRun run = cli(c.options);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    // The port is only known at run time, so TARGET in the fixed patterns is replaced by the
    // escaped target here.
    const std::string pattern = std::regex_replace(c.out, std::regex("TARGET"), quoted(target()));
    EXPECT_TRUE(std::regex_match(run.out, std::regex(pattern))) << run.out << "\ndoes not match\n" << pattern;
}

// With 6 of 8 days gone, 2 days minus the seconds spent remain, which the CLI shows as 1 day; the
// share is 2 / 8 = 25% minus those seconds, so 24.x. Performance data reads value;warn;crit, with
// a field left empty when its threshold is not given.
INSTANTIATE_TEST_SUITE_P(
    Cases, LifetimeThresholds,
    ::testing::Values(
        ShareCase{"Ok", {"--warn-percent", "20", "--crit-percent", "10"}, 0,
                  "VELKOR OK - TARGET trusted, 1 day left, 24\\.\\d% of its lifetime left \\| days=1 "
                  "lifetime_left=24\\.\\d%;20;10\n"},
        ShareCase{"Warning", {"--warn-percent", "33.3", "--crit-percent", "10"}, 1,
                  "VELKOR WARNING - TARGET 24\\.\\d% of its lifetime left \\(warning below 33\\.3%\\) \\| days=1 "
                  "lifetime_left=24\\.\\d%;33\\.3;10\n"},
        ShareCase{"Critical", {"--crit-percent", "25"}, 2,
                  "VELKOR CRITICAL - TARGET 24\\.\\d% of its lifetime left \\(critical below 25%\\) \\| days=1 "
                  "lifetime_left=24\\.\\d%;;25\n"},
        // Beside the days thresholds, each says its own.
        ShareCase{"WithTheDays", {"--warn-days", "5", "--crit-percent", "25"}, 2,
                  "VELKOR CRITICAL - TARGET 1 day left \\(warning below 5\\), 24\\.\\d% of its lifetime left "
                  "\\(critical below 25%\\) \\| days=1;5; lifetime_left=24\\.\\d%;;25\n"},
        ShareCase{"WarningBelowCritical", {"--warn-percent", "10", "--crit-percent", "20"}, 3,
                  "VELKOR UNKNOWN - velkor-cli: --warn-percent: Value 10 is below --crit-percent 20\n"},
        ShareCase{"NotAShare", {"--warn-percent", "120"}, 3,
                  "VELKOR UNKNOWN - velkor-cli: --warn-percent: Value 120 is not a share in percent from 0 to 100\n"}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

TEST_F(Lifetimes, AShortLivedCertificateWithoutPointersNeedsNoRevocationAnswer) {
    // A lifetime of 6 days, with one hour of it gone, so the certificate is counted as
    // short-lived.
    serve(issue(leafProfile(6 * kDay, kHour), authority));
    const clitest::CliRun plugin = cli({"--require-not-revoked"});
    EXPECT_EQ(plugin.exitCode, 0) << plugin.out;
    EXPECT_TRUE(contains(plugin.out, "VELKOR OK - " + target() +
                                         " trusted, revocation not required (short-lived: a lifetime of 6 days, at most "))
        << plugin.out;

    const clitest::CliRun text = cli({});
    EXPECT_TRUE(contains(text.out, "  0 CN=localhost: not required (short-lived: a lifetime of 6 days")) << text.out;
    const clitest::CliRun jsonRun = cli({"--json"});
    const json record = json::parse(jsonRun.out)["results"][0]["diagnosis"]["revocation"]["certificates"][0];
    // No status is set because no responder was asked; notRequired and its reason say why.
    EXPECT_EQ(record.at("status"), "");
    EXPECT_EQ(record.at("notRequired"), true);
    EXPECT_TRUE(contains(record.at("notRequiredReason"), "and it names no OCSP responder or CRL"));

    // The same certificate for longer is asked about, and nothing answers.
    serve(issue(leafProfile(30 * kDay, kHour), authority));
    const clitest::CliRun longer = cli({"--require-not-revoked"});
    EXPECT_EQ(longer.exitCode, 1) << longer.out;
    EXPECT_TRUE(contains(longer.out, "no revocation answer for the server certificate")) << longer.out;
}

// ---------------------------------------------------------------- --previous

struct RenewalCase {
    const char* name;
    bool renew;
    bool newKey;
    bool otherIssuer;
    const char* summary;  // a regular expression
    json keyKept;
    bool issuerChanged;
};

void PrintTo(const RenewalCase& c, std::ostream* os) { *os << c.name; }

class Renewals : public Lifetimes, public ::testing::WithParamInterface<RenewalCase> {};

TEST_P(Renewals, AreToldAgainstTheEarlierResult) {
    const RenewalCase& c = GetParam();
    // The first certificate is 30 days long with one day gone; its SHA-256 is what every later run
    // must name as previousSha256.
    const Issued first = issue(leafProfile(30 * kDay, kDay), authority);
    serve(first);
    for (const char* format : {"--json", "--jsonl"}) {
        const clitest::CliRun earlier = cli({format});
        ASSERT_EQ(earlier.exitCode, 0) << earlier.err;
        // Each format's output is saved under its own flag's name, earlier--json and
        // earlier--jsonl, so both readers of --previous are exercised.
        testpki::writeFile(dir.file(std::string("earlier") + format), earlier.out);
    }

    // The renewed profile starts later (an hour gone rather than a day) and has serial 2, so its
    // certificate differs from the first even with the same key and issuer.
    CertProfile renewed = leafProfile(30 * kDay, kHour);
    renewed.serial = testpki::Serial::of(2);
    // In NotRenewed nothing is served anew, and the first server keeps answering with the first
    // certificate.
    if (c.renew) serve(issue(renewed, c.otherIssuer ? otherAuthority : authority, c.newKey ? 953 : 952));

    for (const char* format : {"--json", "--jsonl"}) {
        // The current run is always --json, whatever format the earlier file was in.
        const clitest::CliRun now = cli({"--json", "--previous", dir.file(std::string("earlier") + format)});
        ASSERT_EQ(now.exitCode, 0) << now.err;
        const json continuity = json::parse(now.out)["results"][0].at("continuity");
        EXPECT_EQ(continuity.at("found"), true) << format;
        EXPECT_EQ(continuity.at("renewed"), c.renew) << format;
        EXPECT_EQ(continuity.at("keyKept"), c.keyKept) << format;
        EXPECT_EQ(continuity.at("issuerChanged"), c.issuerChanged) << format;
        EXPECT_EQ(continuity.at("previousSha256"), testpki::sha256Hex(first.cert.get())) << format;
        EXPECT_TRUE(std::regex_match(continuity.at("summary").get<std::string>(), std::regex(c.summary)))
            << continuity.at("summary");
    }
    // Text output gives the same summary on its own line, after "Since the earlier result: ".
    const clitest::CliRun text = cli({"--previous", dir.file("earlier--json")});
    EXPECT_TRUE(std::regex_search(text.out, std::regex(std::string("\nSince the earlier result: ") + c.summary + "\n")))
        << text.out;
    // With 29 days left a one-day warning stays OK, so the exit status of 0 isolates the
    // continuity text in the plugin's summary line.
    const clitest::CliRun plugin = cli({"--warn-days", "1", "--previous", dir.file("earlier--jsonl")});
    EXPECT_EQ(plugin.exitCode, 0) << plugin.out;
    EXPECT_TRUE(std::regex_search(plugin.out, std::regex(std::string("; since the earlier result: ") + c.summary + " \\|")))
        << plugin.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Renewals,
    ::testing::Values(
        RenewalCase{"NotRenewed", false, false, false, "the same certificate as in the earlier result", true, false},
        RenewalCase{"RenewedWithTheSameKey", true, false, false,
                    "renewed \\(the earlier one valid until [-0-9: ]+\\), same key, same issuer", true, false},
        RenewalCase{"RenewedWithANewKey", true, true, false,
                    "renewed \\(the earlier one valid until [-0-9: ]+\\), new key, same issuer", false, false},
        RenewalCase{"RenewedByAnotherAuthority", true, true, true,
                    "renewed \\(the earlier one valid until [-0-9: ]+\\), new key, issuer changed \\(was "
                    "CN=Velkor Test Life CA,O=Velkor Test\\)",
                    false, true}),
    [](const ::testing::TestParamInfo<RenewalCase>& info) { return std::string(info.param.name); });

TEST_F(Lifetimes, PreviousResultsThatCannotBeUsedAreSaidSo) {
    serve(issue(leafProfile(30 * kDay, kDay), authority));
    // An earlier result of another target, or of one that failed, has nothing to compare.
    testpki::writeFile(dir.file("other.json"),
                       R"({"schemaVersion":2,"results":[{"target":"x","host":"127.0.0.1","port":1,"ok":true,)"
                       R"("certificates":[{"sha256":"00","issuer":"CN=x"}]}]})");
    const clitest::CliRun other = cli({"--json", "--previous", dir.file("other.json")});
    ASSERT_EQ(other.exitCode, 0) << other.err;
    const json continuity = json::parse(other.out)["results"][0].at("continuity");
    EXPECT_EQ(continuity.at("found"), false);
    EXPECT_EQ(continuity.at("summary"), "no earlier result with a chain for this target");
    // With nothing found, keyKept is null rather than true or false.
    EXPECT_TRUE(continuity.at("keyKept").is_null());

    // Files --previous refuses: the message on standard error is the same in each case, and only
    // the exit status differs, 3 in plugin mode and 1 otherwise.
    const struct {
        const char* name;
        std::string bytes;
        std::string error;
        int exitCode;
        std::vector<std::string> options;
    } refused[] = {
        {"not JSON", "certificate: yes\n", "line 1 is not JSON (neither --json nor --jsonl output)", 1, {}},
        {"other JSON", "[1, 2]", "it is JSON, but not a velkor-cli result", 1, {}},
        {"as a plugin", "[1, 2]", "it is JSON, but not a velkor-cli result", 3, {"--warn-days", "1"}},
    };
    for (const auto& c : refused) {
        testpki::writeFile(dir.file("bad"), c.bytes);
        std::vector<std::string> args = c.options;
        // The --previous option goes after any plugin options; cli() then appends the target.
        args.insert(args.end(), {"--previous", dir.file("bad")});
        const clitest::CliRun run = cli(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.out << run.err;
        EXPECT_TRUE(contains(run.err, "velkor-cli: the earlier result " + dir.file("bad") + ": " + c.error))
            << c.name << ": " << run.err;
    }
    // A missing file exits 1 and reports the system's error text after the file's name.
    const clitest::CliRun missing = cli({"--previous", dir.file("missing.json")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(contains(missing.err, "the earlier result " + dir.file("missing.json") + ": No such file or directory"))
        << missing.err;
}

}  // namespace
