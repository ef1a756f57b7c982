// Certificate Transparency with logs the test makes: SCTs signed over
// precertificates (a real precertificate with its poison, then the final
// certificate with the SCT list) and over certificates, judged from each of
// the three places a server puts them; OpenSSL's own CT code as a second
// opinion on the signatures; the counts of Chrome's policy; the log list as
// read, as downloaded from a local server and kept on disk, and refused when
// its signature does not verify; and servers whose SCTs change nothing of
// the handshake or the trust verdict.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ct.h>

#include "cert_factory.h"
#include "ct/ct_policy.h"
#include "ct/log_list.h"
#include "ct/transparency.h"
#include "ct_logs.h"
#include "ocsp_answers.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/ct_log_list.h"
#include "velkor/ssl_checker.h"

namespace {

using testct::TestLog;
using testpki::CertProfile;
using testpki::Issued;
using testpki::KeyType;

// Tests Certificate Transparency with logs the test makes: SCT signature checks from each of the
// three sources, a cross-check against OpenSSL's CT code, damaged SCT lists, the policy counts,
// log list parsing and loading, and live servers. Signature cases build a leaf, either with SCTs
// embedded over its precertificate or plain with the SCT list given as TLS extension bytes or
// inside a stapled OCSP response, fill a TransparencyInput and call assessTransparency. Policy
// cases feed evaluateCtPolicy hand-made timestamps matched to logs by id. Log list tests parse
// JSON, then load it through loadCtLogList from a local HTTP server, a disk cache or file bytes,
// and the server fixture gives SSLChecker a list and reads its diagnosis.
constexpr long long kDay = 86400;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The finding about CT among the others; null when there is none.
const RuleViolation* ctFinding(const CheckDiagnosis& d) {
    // The rule name leaf.ct.policy marks the CT finding; the first match is returned.
    for (const RuleViolation& finding : d.judgement.findings)
        if (finding.rule == "leaf.ct.policy") return &finding;
    return nullptr;
}

// Flips a bit of a serialized SCT's signature (its last byte).
std::string corrupted(std::string sct) {
    // Takes a non-empty string; the length is unchanged, so the list still parses and only the
    // signature check fails.
    sct.back() = static_cast<char>(sct.back() ^ 0x01);
    return sct;
}

// Two logs of two operators in the list, and a third left out of it.
struct Logs {
    TestLog argon{"Test Argon", "Operator One"};
    // The RSA log, so both key kinds of log are covered.
    TestLog nimbus{"Test Nimbus", "Operator Two", KeyType::Rsa2048};
    // Never put into list(), so its SCTs meet a list that does not know its id.
    TestLog unlisted{"Test Unlisted", "Operator Two", KeyType::EcP256, 2};

    // Parses a fresh list of argon and nimbus on every call.
    std::shared_ptr<CtLogList> list() const { return CtLogList::parse(testct::logListJson({&argon, &nimbus})); }
    const TestLog& named(const std::string& name) const {
        // Any name other than argon or nimbus picks the unlisted log.
        return name == "argon" ? argon : name == "nimbus" ? nimbus : unlisted;
    }
};

// A ten-year CA issued with no issuing certificate passed, whose slot number selects its key.
Issued makeCa(const std::string& name, int slot) {
    CertProfile profile;
    profile.subject = testpki::dn({{"O", "Velkor Test"}, {"CN", name}});
    profile.isCa = true;
    profile.notAfter = testpki::CertTime::fromNowDays(3650);
    return testpki::issue(profile, KeyType::EcP256, nullptr, slot);
}

// A fixed serial and, through withFixedTimes, fixed times, so two certificates made from it in one
// test share serial and validity, as a precertificate and its final certificate must.
CertProfile leafProfile(const std::string& name = "localhost") {
    CertProfile profile;
    profile.subject = testpki::dn({{"O", "Velkor Test"}, {"CN", name}});
    profile.sans = {testpki::San::dns("localhost"), testpki::San::ip("127.0.0.1")};
    profile.serial = testpki::Serial::of(0x5c7);
    profile.notAfter = testpki::CertTime::fromNowDays(90);
    return testct::withFixedTimes(profile);
}

// ---------------------------------------------------------------- signatures

enum class Over { Certificate, OtherCertificate, Precertificate };
// Which issuer certificate the input gets: the one that signed the leaf, none, or a CA that did
// not sign it.
enum class IssuerGiven { Right, None, Other };

struct SignatureCase {
    const char* name;
    // Where the SCT is put: embedded in the leaf, in the TLS extension, or in a stapled OCSP
    // response.
    SctSource source;
    const char* log;  // "argon" (ECDSA), "nimbus" (RSA), "unlisted"
    // Ignored for embedded SCTs, which are always made over the precertificate.
    Over over;
    // true: one bit of the signature is flipped before the SCT is delivered.
    bool corrupt;
    IssuerGiven issuer;
    // false: the input gets no log list, so no log can be known.
    bool withList;
    // Verdict the engine must give for the one SCT.
    SctSignature expected;
    const char* problem;  // part of the problem text
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class SctSignatures : public ::testing::TestWithParam<SignatureCase> {
protected:
    // Logs and CAs are made once and shared by every case of the suite, which only reads them.
    static void SetUpTestSuite() {
        s_logs = new Logs;
        s_ca = new Issued(makeCa("Velkor Test CT CA", 910));
        s_otherCa = new Issued(makeCa("Velkor Test Other CA", 911));
    }
    // Frees what SetUpTestSuite made, once after the last case.
    static void TearDownTestSuite() {
        delete s_logs;
        delete s_ca;
        delete s_otherCa;
    }

    static Logs* s_logs;
    static Issued* s_ca;
    static Issued* s_otherCa;
};
Logs* SctSignatures::s_logs = nullptr;
Issued* SctSignatures::s_ca = nullptr;
Issued* SctSignatures::s_otherCa = nullptr;

TEST_P(SctSignatures, AreVerifiedOverWhatTheLogSaw) {
    const SignatureCase& c = GetParam();
    const TestLog& log = s_logs->named(c.log);
    const CertProfile profile = leafProfile();
    const EvpPkeyPtr key = testpki::sharedKey(KeyType::EcP256, 920);
    // The SCT is dated an hour ago, so it is never in the future.
    const std::uint64_t when = testct::msFromNow(-3600);

    X509Ptr leaf;
    std::string list;
    // Embedded: the log signs the precertificate, then the final certificate is issued with the
    // list holding that SCT, the corrupted copy when asked.
    if (c.source == SctSource::Embedded) {
        const X509Ptr precertificate = testct::makePrecertificate(profile, key.get(), *s_ca);
        std::string sct = log.sctOverPrecertificate(precertificate.get(), s_ca->cert.get(), when);
        leaf = testct::withEmbeddedScts(profile, key.get(), *s_ca, testct::sctList({c.corrupt ? corrupted(sct) : sct}));
    } else {
        // Other sources: a plain leaf, with the SCT made over this leaf, over another leaf, or
        // over this leaf's precertificate.
        leaf = testpki::makeCertificate(profile, key.get(), s_ca->cert.get(), s_ca->key.get());
        std::string sct;
        switch (c.over) {
        case Over::Certificate: sct = log.sctOverCertificate(leaf.get(), when); break;
        case Over::OtherCertificate: {
            const X509Ptr other = testpki::makeCertificate(leafProfile("other.test"), key.get(), s_ca->cert.get(),
                                                           s_ca->key.get());
            sct = log.sctOverCertificate(other.get(), when);
            break;
        }
        case Over::Precertificate: {
            const X509Ptr precertificate = testct::makePrecertificate(profile, key.get(), *s_ca);
            sct = log.sctOverPrecertificate(precertificate.get(), s_ca->cert.get(), when);
            break;
        }
        }
        list = testct::sctList({c.corrupt ? corrupted(sct) : sct});
    }

    const std::shared_ptr<CtLogList> logs = s_logs->list();
    TransparencyInput input;
    input.leaf = leaf.get();
    input.issuer = c.issuer == IssuerGiven::Right ? s_ca->cert.get()
                   : c.issuer == IssuerGiven::Other ? s_otherCa->cert.get()
                                                    : nullptr;
    // Without a list every SCT ends up UnknownLog, as the NoLogList case expects.
    input.logs = c.withList ? logs.get() : nullptr;
    input.nowMs = static_cast<std::int64_t>(testct::msFromNow(0));
    // Declared outside the branch because input.stapled points into it until assessTransparency
    // has run.
    std::string staple;
    // The TLS extension bytes go through readSctList first, the same reader the damaged-list test
    // uses.
    if (c.source == SctSource::TlsExtension)
        input.tlsExtension = readSctList(reinterpret_cast<const unsigned char*>(list.data()), list.size(),
                                         SctSource::TlsExtension);
    if (c.source == SctSource::StapledOcsp) {
        // The OCSP response carries the SCT list and is signed by the CA as its own responder.
        testocsp::Answer answer;
        answer.sctList = list;
        staple = testocsp::der(answer, leaf.get(), s_ca->cert.get(), s_ca->cert.get(), s_ca->key.get());
        input.stapled = reinterpret_cast<const unsigned char*>(staple.data());
        input.stapledLength = static_cast<long>(staple.size());
    }

    const CertificateTransparency t = assessTransparency(input);
    ASSERT_EQ(t.timestamps.size(), 1u) << transparencyText(t);
    const SignedTimestamp& sct = t.timestamps.front();
    EXPECT_EQ(sct.source, c.source);
    EXPECT_EQ(sct.signature, c.expected) << sct.problem;
    EXPECT_TRUE(contains(sct.problem, c.problem)) << sct.problem;
    // A problem text appears exactly when the signature is not Verified.
    EXPECT_EQ(sct.problem.empty(), c.expected == SctSignature::Verified) << sct.problem;
    EXPECT_EQ(sct.logId, log.idBase64());
    EXPECT_EQ(sct.timestampMs, static_cast<std::int64_t>(when));
    // The algorithm follows the log's key: nimbus is RSA, the others ECDSA.
    EXPECT_EQ(sct.signatureAlgorithm, std::string(c.log) == "nimbus" ? "RSA with SHA-256" : "ECDSA with SHA-256");
    // Name and operator are filled only when a list is given and knows the log.
    const bool listed = c.withList && std::string(c.log) != "unlisted";
    EXPECT_EQ(sct.logName, listed ? log.description : "");
    EXPECT_EQ(sct.logOperator, listed ? log.operatorName : "");
    // No list here is unreadable, so problems stays empty; gtest evaluates the streamed front()
    // only when the expectation fails, that is when the vector is not empty.
    EXPECT_TRUE(t.problems.empty()) << t.problems.front();
}

// An embedded SCT is checked against its precertificate entry, which needs the issuer: without one
// the verdict is NotChecked, with another CA Invalid; SCTs given in the handshake or by OCSP are
// over the certificate itself, so the TLS case passes with no issuer at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, SctSignatures,
    ::testing::Values(
        SignatureCase{"EmbeddedEcdsaLog", SctSource::Embedded, "argon", Over::Precertificate, false, IssuerGiven::Right,
                      true, SctSignature::Verified, ""},
        SignatureCase{"EmbeddedRsaLog", SctSource::Embedded, "nimbus", Over::Precertificate, false, IssuerGiven::Right,
                      true, SctSignature::Verified, ""},
        SignatureCase{"EmbeddedBadSignature", SctSource::Embedded, "argon", Over::Precertificate, true,
                      IssuerGiven::Right, true, SctSignature::Invalid, "over the certificate's precertificate"},
        SignatureCase{"EmbeddedWithoutItsIssuer", SctSource::Embedded, "argon", Over::Precertificate, false,
                      IssuerGiven::None, true, SctSignature::NotChecked, "issuer's certificate"},
        // The issuer key hash is part of what the log signed.
        SignatureCase{"EmbeddedJudgedWithAnotherIssuer", SctSource::Embedded, "nimbus", Over::Precertificate, false,
                      IssuerGiven::Other, true, SctSignature::Invalid, "precertificate"},
        SignatureCase{"TlsExtension", SctSource::TlsExtension, "argon", Over::Certificate, false, IssuerGiven::None,
                      true, SctSignature::Verified, ""},
        SignatureCase{"TlsExtensionBadSignature", SctSource::TlsExtension, "nimbus", Over::Certificate, true,
                      IssuerGiven::Right, true, SctSignature::Invalid, "does not verify it over the certificate"},
        SignatureCase{"TlsExtensionOverAnotherCertificate", SctSource::TlsExtension, "argon", Over::OtherCertificate,
                      false, IssuerGiven::Right, true, SctSignature::Invalid, "over the certificate"},
        // A precertificate's SCT is no SCT of the certificate when given in the handshake.
        SignatureCase{"TlsExtensionWithAPrecertificateSct", SctSource::TlsExtension, "argon", Over::Precertificate,
                      false, IssuerGiven::Right, true, SctSignature::Invalid, "over the certificate"},
        SignatureCase{"StapledOcsp", SctSource::StapledOcsp, "nimbus", Over::Certificate, false, IssuerGiven::Right,
                      true, SctSignature::Verified, ""},
        SignatureCase{"StapledOcspBadSignature", SctSource::StapledOcsp, "argon", Over::Certificate, true,
                      IssuerGiven::Right, true, SctSignature::Invalid, "over the certificate"},
        SignatureCase{"UnknownLog", SctSource::TlsExtension, "unlisted", Over::Certificate, false, IssuerGiven::Right,
                      true, SctSignature::UnknownLog, "not in the log list"},
        SignatureCase{"NoLogList", SctSource::Embedded, "argon", Over::Precertificate, false, IssuerGiven::Right, false,
                      SctSignature::UnknownLog, "no log list"}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return std::string(info.param.name); });

// OpenSSL's own CT code, given the same logs from a file of its own format,
// is a second opinion on the test logs' SCTs and on the engine's verdicts.
struct CtLogStoreDeleter {
    // Lets unique_ptr release the store with OpenSSL's own free function.
    void operator()(CTLOG_STORE* store) const { CTLOG_STORE_free(store); }
};
struct PolicyContextDeleter {
    void operator()(CT_POLICY_EVAL_CTX* context) const { CT_POLICY_EVAL_CTX_free(context); }
};

TEST(SctSignatureSecondOpinion, OpenSslAgreesWithTheEngine) {
    const Logs logs;
    const Issued ca = makeCa("Velkor Test CT CA", 910);
    const EvpPkeyPtr key = testpki::sharedKey(KeyType::EcP256, 920);
    const std::uint64_t when = testct::msFromNow(-60);
    const CertProfile profile = leafProfile();
    const X509Ptr precertificate = testct::makePrecertificate(profile, key.get(), ca);
    const std::string good = logs.argon.sctOverPrecertificate(precertificate.get(), ca.cert.get(), when);
    const std::string rsaGood = logs.nimbus.sctOverPrecertificate(precertificate.get(), ca.cert.get(), when);
    // Three SCTs embedded: a good ECDSA one, a corrupted RSA one and the good RSA one, so the
    // second must fail in both verdicts and the other two pass.
    const X509Ptr leaf =
        testct::withEmbeddedScts(profile, key.get(), ca, testct::sctList({good, corrupted(rsaGood), rsaGood}));

    testpki::TempDir dir;
    // OpenSSL's log file format: enabled_logs names the sections, each giving a description and
    // the base64 public key.
    testpki::writeFile(dir.file("logs.cnf"), "enabled_logs = argon,nimbus\n[argon]\ndescription = Test Argon\nkey = " +
                                                 logs.argon.keyBase64() + "\n[nimbus]\ndescription = Test Nimbus\nkey = " +
                                                 logs.nimbus.keyBase64() + "\n");
    const std::unique_ptr<CTLOG_STORE, CtLogStoreDeleter> store(CTLOG_STORE_new());
    ASSERT_EQ(CTLOG_STORE_load_file(store.get(), dir.file("logs.cnf").c_str()), 1);
    const std::unique_ptr<CT_POLICY_EVAL_CTX, PolicyContextDeleter> context(CT_POLICY_EVAL_CTX_new());
    ASSERT_EQ(CT_POLICY_EVAL_CTX_set1_cert(context.get(), leaf.get()), 1);
    ASSERT_EQ(CT_POLICY_EVAL_CTX_set1_issuer(context.get(), ca.cert.get()), 1);
    // The shared store is not owned by the context, so the store must outlive it; declared
    // earlier, the store is destroyed after the context.
    CT_POLICY_EVAL_CTX_set_shared_CTLOG_STORE(context.get(), store.get());
    // The time is in milliseconds, like the SCT timestamps, so SCTs dated a minute ago are not in
    // the future.
    CT_POLICY_EVAL_CTX_set_time(context.get(), testct::msFromNow(0));
    // X509_get_ext_d2i decodes the embedded SCT list extension into a stack that SctListPtr owns.
    const SctListPtr opensslScts(
        static_cast<STACK_OF(SCT)*>(X509_get_ext_d2i(leaf.get(), NID_ct_precert_scts, nullptr, nullptr)));
    ASSERT_TRUE(opensslScts);
    ASSERT_EQ(sk_SCT_num(opensslScts.get()), 3);

    const std::shared_ptr<CtLogList> list = logs.list();
    TransparencyInput input;
    input.leaf = leaf.get();
    input.issuer = ca.cert.get();
    input.logs = list.get();
    input.nowMs = static_cast<std::int64_t>(testct::msFromNow(0));
    const CertificateTransparency ours = assessTransparency(input);
    ASSERT_EQ(ours.timestamps.size(), 3u);
    const SctSignature expected[] = {SctSignature::Verified, SctSignature::Invalid, SctSignature::Verified};
    for (int i = 0; i < 3; ++i) {
        SCT* sct = sk_SCT_value(opensslScts.get(), i);
        // The return value is not used; the status left on the SCT is read instead.
        SCT_validate(sct, context.get());
        const bool valid = SCT_get_validation_status(sct) == SCT_VALIDATION_STATUS_VALID;
        EXPECT_EQ(valid, expected[i] == SctSignature::Verified) << "OpenSSL on SCT " << i;
        // OpenSSL's stack and the engine list the SCTs in the same order, so the same index
        // compares the same SCT.
        EXPECT_EQ(ours.timestamps[static_cast<std::size_t>(i)].signature, expected[i]) << "the engine on SCT " << i;
    }
}

// The embedded SCTs of argon and nimbus are sound while each TLS extension list is damaged its own
// way: exactly one problem is reported, and the policy is still met from the two embedded SCTs.
TEST(SctLists, ThatCannotBeReadAreSaidSoAndTheOthersStillCount) {
    const Logs logs;
    const Issued ca = makeCa("Velkor Test CT CA", 910);
    const EvpPkeyPtr key = testpki::sharedKey(KeyType::EcP256, 920);
    const X509Ptr leaf = testct::issueWithEmbeddedScts(leafProfile(), key.get(), ca, {&logs.argon, &logs.nimbus},
                                                       testct::msFromNow(-60));
    // A sound one-SCT list the cases cut or rewrite.
    const std::string good = testct::sctList({logs.argon.sctOverCertificate(leaf.get(), testct::msFromNow(-60))});
    const std::shared_ptr<CtLogList> list = logs.list();
    // The first two bytes of a serialized list give its length: the first case claims more bytes
    // than follow, the second says the list is empty, which counts as unreadable too, the third
    // cuts 5 bytes off the last SCT.
    const struct {
        const char* name;
        std::string tls;
    } cases[] = {
        {"a length beyond the bytes", std::string("\x00\x30", 2) + good.substr(2)},
        {"an empty list", std::string("\x00\x00", 2)},
        {"a truncated SCT", good.substr(0, good.size() - 5)},
    };
    for (const auto& c : cases) {
        TransparencyInput input;
        input.leaf = leaf.get();
        input.issuer = ca.cert.get();
        input.logs = list.get();
        input.nowMs = static_cast<std::int64_t>(testct::msFromNow(0));
        input.tlsExtension = readSctList(reinterpret_cast<const unsigned char*>(c.tls.data()), c.tls.size(),
                                         SctSource::TlsExtension);
        const CertificateTransparency t = assessTransparency(input);
        ASSERT_EQ(t.problems.size(), 1u) << c.name;
        EXPECT_EQ(t.problems.front(), "the TLS extension SCT list cannot be read") << c.name;
        EXPECT_EQ(t.verifiedCount(), 2u) << c.name;  // the embedded ones
        EXPECT_TRUE(t.policy.met) << c.name << ": " << t.policy.text;
    }
}

// ---------------------------------------------------------------- the policy

// Logs of three operators in every state, and SCTs a case says are from them.
struct PolicySct {
    SctSource source;
    // Id of one of the policy logs; an id not among them leaves the log null.
    const char* log;
    long long ageSeconds = 3600;  // how long ago the log signed it; negative: in the future
    // Verdict taken as given; no signature is checked in these cases.
    SctSignature signature = SctSignature::Verified;
};

struct PolicyCase {
    const char* name;
    // Lifetime of the certificate; above 180 days three logs are needed, up to it two.
    long long validitySeconds;
    std::vector<PolicySct> scts;
    bool met;
    // Distinct logs counted from embedded SCTs.
    int embeddedLogs;
    // Distinct operators among those logs.
    int embeddedOperators;
    // Distinct logs counted from SCTs in the handshake or in OCSP.
    int deliveredLogs;
    const char* text;       // part of the policy's text
    const char* notCounted;  // part of some SCT's reason for not counting; empty: every SCT counts
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class CtPolicy : public ::testing::TestWithParam<PolicyCase> {};

// A log in the given state since sinceAgo seconds before now; its id doubles as its description,
// so policy texts name logs by id.
CtLog policyLog(const std::string& id, const std::string& operatorName, CtLogState state, long long sinceAgo = 100 * kDay) {
    CtLog log;
    log.id = id;
    log.description = id;
    log.operatorName = operatorName;
    log.state = state;
    log.stateSince = std::time(nullptr) - sinceAgo;
    return log;
}

TEST_P(CtPolicy, CountsWhatChromeCounts) {
    const PolicyCase& c = GetParam();
    const std::time_t now = std::time(nullptr);
    // Operators One, Two and Three each own logs in several states, so a case can mix operators
    // and states freely.
    std::vector<CtLog> logs = {
        policyLog("usable-1a", "One", CtLogState::Usable),    policyLog("usable-1b", "One", CtLogState::Usable),
        policyLog("qualified-1", "One", CtLogState::Qualified), policyLog("usable-2", "Two", CtLogState::Usable),
        policyLog("readonly-3", "Three", CtLogState::ReadOnly), policyLog("pending-3", "Three", CtLogState::Pending),
        policyLog("rejected-2", "Two", CtLogState::Rejected),
        // Retired ten days ago.
        policyLog("retired-2", "Two", CtLogState::Retired, 10 * kDay), policyLog("retired-1", "One", CtLogState::Retired, 10 * kDay),
        // Takes certificates that expire next year only.
        policyLog("sharded-3", "Three", CtLogState::Usable),
    };
    // Only sharded-3 has an interval, from one to two years ahead, while context.notAfter is 60
    // days ahead, so its SCTs fall outside the shard.
    logs.back().intervalStart = now + 365 * kDay;
    logs.back().intervalEnd = now + 730 * kDay;
    std::vector<SignedTimestamp> timestamps;
    std::vector<const CtLog*> of;
    for (const PolicySct& given : c.scts) {
        SignedTimestamp sct;
        sct.source = given.source;
        sct.signature = given.signature;
        // SCT times are in milliseconds: now less the case's age, times 1000.
        sct.timestampMs = (static_cast<long long>(now) - given.ageSeconds) * 1000;
        timestamps.push_back(sct);
        const CtLog* log = nullptr;
        // Linear search by id; an id with no log leaves null. The vector is not changed
        // afterwards, so the pointers stay valid.
        for (const CtLog& candidate : logs)
            if (candidate.id == given.log) log = &candidate;
        of.push_back(log);
    }
    CtPolicyContext context;
    context.validitySeconds = c.validitySeconds;
    // notAfter is fixed at 60 days ahead, apart from validitySeconds, so lifetime and expiry are
    // separate inputs.
    context.notAfter = now + 60 * kDay;
    context.nowMs = static_cast<std::int64_t>(now) * 1000;
    const CtPolicyResult result = evaluateCtPolicy(timestamps, of, context);

    EXPECT_TRUE(result.evaluated);
    EXPECT_EQ(result.met, c.met) << result.text;
    EXPECT_EQ(result.embeddedLogs, c.embeddedLogs);
    EXPECT_EQ(result.embeddedOperators, c.embeddedOperators);
    EXPECT_EQ(result.deliveredLogs, c.deliveredLogs);
    // Three logs above 180 days, two at or below, as the exactly-180-days case shows.
    EXPECT_EQ(result.requiredLogs, c.validitySeconds > 180 * kDay ? 3 : 2);
    EXPECT_TRUE(contains(result.text, c.text)) << result.text;
    // Each reason is followed by '|', so when every SCT counts the string is one '|' per SCT and
    // nothing else.
    std::string reasons;
    for (const SignedTimestamp& sct : timestamps) reasons += sct.notCounted + "|";
    if (*c.notCounted) {
        EXPECT_TRUE(contains(reasons, c.notCounted)) << reasons;
    } else {
        EXPECT_EQ(reasons, std::string(timestamps.size(), '|'));
    }
}

// One-letter names keep the case table short.
constexpr SctSource E = SctSource::Embedded;
constexpr SctSource T = SctSource::TlsExtension;
constexpr SctSource O = SctSource::StapledOcsp;

// The cases fix the counting: a log counts once however many SCTs it gave, operators are counted
// among counted logs, a retired log counts only for embedded SCTs dated before it retired and not
// without a log usable now, pending and rejected logs count for nothing, nor do unverified,
// unknown, future or out-of-shard SCTs, and SCTs from the handshake or OCSP need two usable logs
// of two operators and can make up for too few embedded ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, CtPolicy,
    ::testing::Values(
        PolicyCase{"TwoLogsOfTwoOperators", 90 * kDay, {{E, "usable-1a"}, {E, "usable-2"}}, true, 2, 2, 0,
                   "met: embedded SCTs from 2 logs of 2 operators (2 logs needed for a lifetime of 90 days)", ""},
        PolicyCase{"TwoLogsAreTooFewBeyond180Days", 180 * kDay + 1, {{E, "usable-1a"}, {E, "usable-2"}}, false, 2, 2,
                   0, "3 logs needed for a lifetime of 180 days", ""},
        PolicyCase{"TwoLogsSufficeAtExactly180Days", 180 * kDay, {{E, "usable-1a"}, {E, "usable-2"}}, true, 2, 2, 0,
                   "met", ""},
        PolicyCase{"ThreeLogsOfOneOperator", 398 * kDay,
                   {{E, "usable-1a"}, {E, "usable-1b"}, {E, "qualified-1"}}, false, 3, 1, 0, "2 operators needed", ""},
        PolicyCase{"ThreeLogsOfThreeOperators", 398 * kDay,
                   {{E, "usable-1a"}, {E, "usable-2"}, {E, "readonly-3"}}, true, 3, 3, 0, "met", ""},
        PolicyCase{"OneLogTwiceCountsOnce", 90 * kDay, {{E, "usable-1a"}, {E, "usable-1a"}}, false, 1, 1, 0,
                   "embedded SCTs from 1 log of 1 operator", ""},
        PolicyCase{"RetiredLogBeforeItsRetirementCounts", 90 * kDay, {{E, "usable-1a"}, {E, "retired-2", 20 * kDay}},
                   true, 2, 2, 0, "met", ""},
        PolicyCase{"RetiredLogAfterItsRetirementDoesNot", 90 * kDay, {{E, "usable-1a"}, {E, "retired-2", 5 * kDay}},
                   false, 1, 1, 0, "not met", "issued after the log's retirement"},
        PolicyCase{"RetiredLogsAloneLackOneUsableNow", 90 * kDay,
                   {{E, "retired-1", 20 * kDay}, {E, "retired-2", 20 * kDay}}, false, 2, 2, 0,
                   "one from a log usable now needed", ""},
        PolicyCase{"PendingLogDoesNotCount", 90 * kDay, {{E, "usable-1a"}, {E, "pending-3"}}, false, 1, 1, 0,
                   "not met", "the log is pending"},
        PolicyCase{"RejectedLogDoesNotCount", 90 * kDay, {{E, "usable-1a"}, {E, "rejected-2"}}, false, 1, 1, 0,
                   "not met", "the log is rejected"},
        PolicyCase{"UnverifiedSignatureDoesNotCount", 90 * kDay,
                   {{E, "usable-1a"}, {E, "usable-2", 3600, SctSignature::Invalid}}, false, 1, 1, 0, "not met",
                   "its signature is not verified"},
        PolicyCase{"UnknownLogDoesNotCount", 90 * kDay, {{E, "usable-1a"}, {E, "nobody", 3600, SctSignature::UnknownLog}},
                   false, 1, 1, 0, "not met", "the log is not in the log list"},
        PolicyCase{"SctFromTheFutureDoesNotCount", 90 * kDay, {{E, "usable-1a"}, {E, "usable-2", -kDay}}, false, 1, 1, 0,
                   "not met", "dated in the future"},
        PolicyCase{"ExpiryOutsideTheShardDoesNotCount", 90 * kDay, {{E, "usable-1a"}, {E, "sharded-3"}}, false, 1, 1,
                   0, "not met", "outside the log's temporal interval"},
        PolicyCase{"DeliveredByTwoUsableLogsOfTwoOperators", 398 * kDay, {{T, "usable-1a"}, {O, "readonly-3"}}, true, 0,
                   0, 2, "met: SCTs in the handshake or OCSP from 2 usable logs of 2 operators", ""},
        PolicyCase{"DeliveredByOneOperator", 90 * kDay, {{T, "usable-1a"}, {T, "qualified-1"}}, false, 0, 0, 2,
                   "(2 logs of 2 operators needed)", ""},
        // Only embedded SCTs count from a retired log.
        PolicyCase{"DeliveredByARetiredLogDoesNotCount", 90 * kDay, {{T, "usable-1a"}, {T, "retired-2", 20 * kDay}},
                   false, 0, 0, 1, "not met", "SCTs given in the handshake or OCSP count only from logs usable now"},
        PolicyCase{"EmbeddedShortfallMadeUpByDelivered", 90 * kDay,
                   {{E, "usable-1a"}, {T, "usable-1b"}, {O, "usable-2"}}, true, 1, 1, 2, "met: SCTs in the handshake",
                   ""},
        PolicyCase{"NoScts", 90 * kDay, {}, false, 0, 0, 0, "not met: the server gives no SCTs", ""}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the log list

TEST(CtLogListReading, TakesTheV3FormatWithStatesIntervalsAndTiledLogs) {
    Logs logs;
    logs.nimbus.state = "retired";
    logs.nimbus.stateSince = 1767225600;  // 2026-01-01
    logs.argon.interval = std::make_pair(std::time_t{1798761600}, std::time_t{1830297600});  // 2027 to 2028
    // Published 7200 seconds before now, with 42.1 as its version text.
    nlohmann::json json = nlohmann::json::parse(testct::logListJson({&logs.argon, &logs.nimbus}, 7200, "42.1"));
    // A log of the static CT API, listed apart.
    nlohmann::json tiled = json["operators"][1]["logs"][0];
    // Moves the second operator's first log from logs into tiled_logs, so both arrays must be
    // read.
    json["operators"][1]["logs"] = nlohmann::json::array();
    json["operators"][1]["tiled_logs"] = {tiled};
    const std::shared_ptr<CtLogList> list = CtLogList::parse(json.dump());

    EXPECT_EQ(list->version(), "42.1");
    ASSERT_TRUE(list->published());
    // A 5-second tolerance covers the time between writing the list and reading it.
    EXPECT_NEAR(static_cast<double>(*list->published()), static_cast<double>(std::time(nullptr) - 7200), 5);
    ASSERT_EQ(list->logs().size(), 2u);
    EXPECT_TRUE(list->skipped().empty());
    const CtLog* argon = list->find(logs.argon.id());
    ASSERT_TRUE(argon);
    EXPECT_EQ(argon->description, "Test Argon");
    EXPECT_EQ(argon->operatorName, "Operator One");
    EXPECT_EQ(argon->state, CtLogState::Usable);
    EXPECT_EQ(argon->intervalStart, 1798761600);
    EXPECT_EQ(argon->intervalEnd, 1830297600);
    const CtLog* nimbus = list->find(logs.nimbus.id());
    ASSERT_TRUE(nimbus);
    EXPECT_EQ(nimbus->state, CtLogState::Retired);
    EXPECT_EQ(nimbus->stateSince, 1767225600);
    EXPECT_FALSE(list->find(logs.unlisted.id()));

    // Sets where the list came from, how it was obtained and its signature state, which describe
    // reports back.
    list->setOrigin("lists/log_list.json", "read from the file", "not checked (no key given)");
    // Describing at publication plus 3 days and 5 seconds gives exactly that age.
    const CtLogListUse use = list->describe(*list->published() + 3 * kDay + 5);
    EXPECT_EQ(use.ageSeconds, 3 * kDay + 5);
    EXPECT_EQ(use.logs, 2u);
    EXPECT_EQ(use.source, "lists/log_list.json");
}

TEST(CtLogListReading, RefusesWhatIsNoLogListAndLeavesOutLogsThatCannotBeUsed) {
    const struct {
        const char* name;
        std::string json;
        const char* error;
    } refused[] = {
        {"not JSON", "{\"operators\": [", "is not JSON"},
        {"an array", "[]", "is not a JSON object"},
        {"no operators", "{\"version\": \"1\"}", "no list of operators"},
        {"operators not a list", "{\"operators\": {}}", "no list of operators"},
        {"an operator not an object", "{\"operators\": [1]}", "an operator of the log list is not an object"},
        {"logs not a list", "{\"operators\": [{\"name\": \"X\", \"logs\": {}}]}", "the logs of X are not a list"},
        {"a timestamp that is no time", "{\"log_list_timestamp\": \"yesterday\", \"operators\": []}", "not a time"},
    };
    // parse must throw CtLogListError for each text; returning normally fails the case.
    for (const auto& c : refused) {
        try {
            CtLogList::parse(c.json);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const CtLogListError& e) {
            EXPECT_TRUE(contains(e.what(), c.error)) << c.name << ": " << e.what();
        }
    }

    const Logs logs;
    // Then a list whose structure is whole but some logs are not: only argon survives, and each
    // log left out is named with its reason in skipped(), in list order.
    nlohmann::json json = nlohmann::json::parse(testct::logListJson({&logs.argon, &logs.nimbus, &logs.unlisted}));
    nlohmann::json& two = json["operators"][1]["logs"];
    // Nimbus now carries argon's id, which does not match its own key.
    two[0]["log_id"] = logs.argon.idBase64();  // not the hash of its own key
    two[1]["key"] = "bm90IGEga2V5";           // base64 of "not a key"
    // Argon appears twice under the first operator; the first copy is kept.
    json["operators"][0]["logs"].push_back(json["operators"][0]["logs"][0]);  // the same log again
    json["operators"][0]["logs"].push_back({{"description", "Keyless"}, {"key", "%%%"}});
    const std::shared_ptr<CtLogList> list = CtLogList::parse(json.dump());
    ASSERT_EQ(list->logs().size(), 1u);
    EXPECT_EQ(list->logs().front().description, "Test Argon");
    const std::vector<std::string> expected = {"Test Argon: listed twice", "Keyless: no key in base64",
                                               "Test Nimbus: its log_id is not the SHA-256 of its key",
                                               "Test Unlisted: its key cannot be read"};
    EXPECT_EQ(list->skipped(), expected);
}

// Four spellings of one instant (Z, fractional seconds dropped, +02:30 and -01:00 offsets,
// lower-case t and z) give the same seconds; a bad month, a time past 24:00, no zone, a space
// separator, a dot without digits and an empty text give nullopt.
TEST(CtLogListReading, ReadsRfc3339Times) {
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"2026-03-15T00:00:00Z", 1773532800},
        {"2026-03-15T00:00:00.123456Z", 1773532800},
        {"2026-03-15T02:30:00+02:30", 1773532800},
        {"2026-03-14T23:00:00-01:00", 1773532800},
        {"2026-03-15t00:00:00z", 1773532800},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-03-15T24:00:01Z", std::nullopt},
        {"2026-03-15T00:00:00", std::nullopt},
        {"2026-03-15 00:00:00Z", std::nullopt},
        {"2026-03-15T00:00:00.Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRfc3339(c.text), c.seconds) << c.text;
}

// ---------------------------------------------------------------- obtaining the list

class CtLogListSources : public ::testing::Test {
protected:
    // Writes a file into the directory the HTTP server serves.
    void publish(const std::string& name, const std::string& bytes) { testpki::writeFile(www.file(name), bytes); }
    std::string url(const std::string& name) const { return base + "/" + name; }

    // No proxy, so requests go straight to the local server; with withKey the publisher's public
    // key is given in PEM for the signature check.
    CtLogListRequest download(const std::string& name, bool withKey) const {
        CtLogListRequest request;
        request.url = url(name);
        request.cacheDirectory = cache.path();
        request.proxy = ProxySetting{ProxySetting::Source::None, {}};
        if (withKey) {
            request.keyName = "publisher.pem";
            request.keyPem = testct::publicKeyPem(publisher.get());
        }
        return request;
    }

    // Gives how the list was obtained, or the problem when none was loaded, so a failed
    // expectation shows why.
    static std::string obtained(const LoadedCtLogList& loaded) {
        return loaded.list ? loaded.list->describe(0).obtained : "no list: " + loaded.problem;
    }

    Logs logs;
    EvpPkeyPtr publisher = testpki::sharedKey(KeyType::Rsa2048, 930);
    testpki::TempDir www;
    testpki::TempDir work;
    testpki::TempDir cache;
    // Built from the paths of www and work, so declared after them.
    std::unique_ptr<testpeers::HttpFileServer> http = std::make_unique<testpeers::HttpFileServer>(www.path(), work.path());
    std::string base = http->url("");  // kept for after the server is gone
};

TEST_F(CtLogListSources, ADownloadIsKeptAndAskedForAgainOnlyIfChanged) {
    const std::string list = testct::logListJson({&logs.argon, &logs.nimbus});
    publish("log_list.json", list);
    const LoadedCtLogList first = loadCtLogList(download("log_list.json", false));
    ASSERT_TRUE(first.list) << first.problem;
    EXPECT_EQ(obtained(first), "downloaded");
    EXPECT_EQ(first.list->describe(0).signature, "not checked (no key given)");
    EXPECT_EQ(first.list->logs().size(), 2u);

    // The second load reaches the server again and gets 304 once, so the copy kept on disk is
    // used.
    const LoadedCtLogList again = loadCtLogList(download("log_list.json", false));
    EXPECT_EQ(obtained(again), "from the disk cache, not modified");
    EXPECT_EQ(http->served("/log_list.json", 304), 1);

    // Gone from the server: the kept copy stands in, and the user is told.
    http.reset();
    const LoadedCtLogList offline = loadCtLogList(download("log_list.json", false));
    ASSERT_TRUE(offline.list) << offline.problem;
    EXPECT_EQ(obtained(offline), "from the disk cache, as the download failed");
    EXPECT_TRUE(contains(offline.warning, "the download failed: cannot connect to 127.0.0.1")) << offline.warning;
    EXPECT_TRUE(contains(offline.warning, "using the copy kept on disk")) << offline.warning;

    // An unreachable port and no cache directory: nothing to fall back on, so no list and a
    // problem naming the URL.
    CtLogListRequest uncached = download("log_list.json", false);
    uncached.url = "http://127.0.0.1:1/log_list.json";
    uncached.cacheDirectory.clear();
    const LoadedCtLogList none = loadCtLogList(uncached);
    EXPECT_FALSE(none.list);
    EXPECT_TRUE(contains(none.problem, "the log list http://127.0.0.1:1/log_list.json cannot be used: the download failed"))
        << none.problem;
}

TEST_F(CtLogListSources, ASignatureThatDoesNotVerifyRefusesTheList) {
    const std::string list = testct::logListJson({&logs.argon, &logs.nimbus});
    publish("log_list.json", list);
    // The signature is published beside the list, with .sig for .json.
    publish("log_list.sig", testct::signBytes(list, publisher.get()));
    const LoadedCtLogList signedList = loadCtLogList(download("log_list.json", true));
    ASSERT_TRUE(signedList.list) << signedList.problem;
    EXPECT_EQ(signedList.list->describe(0).signature, "verified with publisher.pem");

    // A list changed after it was signed: refused, and the kept one used instead.
    publish("log_list.json", testct::logListJson({&logs.argon, &logs.nimbus, &logs.unlisted}));
    const LoadedCtLogList changed = loadCtLogList(download("log_list.json", true));
    ASSERT_TRUE(changed.list) << changed.problem;
    // Two logs: the kept earlier list, not the three-log download.
    EXPECT_EQ(changed.list->logs().size(), 2u);
    EXPECT_TRUE(contains(changed.warning, "the downloaded list cannot be used: the signature does not verify with the key"))
        << changed.warning;

    // Without a kept copy nothing is used.
    CtLogListRequest fresh = download("log_list.json", true);
    fresh.cacheDirectory.clear();
    const LoadedCtLogList refused = loadCtLogList(fresh);
    EXPECT_FALSE(refused.list);
    EXPECT_TRUE(contains(refused.problem, "the signature does not verify with the key (publisher.pem)")) << refused.problem;

    // A signature by another key is no better.
    publish("log_list.json", list);
    // Signed by another RSA key; fresh has no cache, so no list at all.
    publish("log_list.sig", testct::signBytes(list, testpki::sharedKey(KeyType::Rsa2048, 931).get()));
    EXPECT_FALSE(loadCtLogList(fresh).list);
}

// The published list is served over https: the server must prove who it is.
TEST_F(CtLogListSources, AnHttpsServerThatCannotBeTrustedGivesNoList) {
    // A server whose chain comes from a new test PKI; no trust store in this fixture holds its
    // root, so the download must fail on trust.
    const testpki::TestPki pki = testpki::makeTestPki({});
    testpki::writeChainPem(work.file("https.pem"), pki.servedChain());
    testpki::writeKeyPem(work.file("https.key"), pki.leaf.key.get());
    const testpeers::TlsServer https(
        testpeers::TlsServerOptions{testpeers::TlsStack::OpenSsl, work.file("https.pem"), work.file("https.key")});
    CtLogListRequest request = download("log_list.json", false);
    request.url = "https://127.0.0.1:" + std::to_string(https.port()) + "/log_list.json";
    const LoadedCtLogList loaded = loadCtLogList(request);
    EXPECT_FALSE(loaded.list);
    EXPECT_TRUE(contains(loaded.problem, "the download failed: the certificate of 127.0.0.1:" +
                                             std::to_string(https.port()) + " is not trusted"))
        << loaded.problem;
}

// Loading from bytes: with no key the list is used unsigned, a key needs a signature that verifies
// over exactly these bytes (one trailing space breaks it), RSA and ECDSA keys both work, and the
// JSON must still be a log list.
TEST_F(CtLogListSources, AListFromAFileIsCheckedLikeADownload) {
    const std::string list = testct::logListJson({&logs.argon});
    const EvpPkeyPtr ecPublisher = testpki::sharedKey(KeyType::EcP256, 932);
    const struct {
        const char* name;
        std::string bytes;
        std::string signature;
        EVP_PKEY* key;
        const char* problem;  // empty: the list is used
    } cases[] = {
        {"unsigned, no key", list, "", nullptr, ""},
        {"RSA signature", list, testct::signBytes(list, publisher.get()), publisher.get(), ""},
        {"ECDSA signature", list, testct::signBytes(list, ecPublisher.get()), ecPublisher.get(), ""},
        {"a key but no signature", list, "", publisher.get(), "there is no signature to check it with"},
        {"a signature over other bytes", list + " ", testct::signBytes(list, publisher.get()), publisher.get(),
         "the signature does not verify"},
        {"no list", "{\"logs\": []}", "", nullptr, "no list of operators"},
    };
    for (const auto& c : cases) {
        CtLogListRequest request;
        request.fileName = "mine.json";
        request.fileBytes = c.bytes;
        request.signatureBytes = c.signature;
        if (c.key) {
            request.keyName = "key.pem";
            request.keyPem = testct::publicKeyPem(c.key);
        }
        const LoadedCtLogList loaded = loadCtLogList(request);
        // An empty problem in the table means the list must be used.
        EXPECT_EQ(static_cast<bool>(loaded.list), !*c.problem) << c.name << ": " << loaded.problem;
        EXPECT_TRUE(contains(loaded.problem, c.problem)) << c.name << ": " << loaded.problem;
        if (*c.problem) {
            EXPECT_TRUE(contains(loaded.problem, "the log list mine.json cannot be used: ")) << loaded.problem;
        }
        if (loaded.list) {
            EXPECT_EQ(loaded.list->describe(0).obtained, "read from the file");
        }
    }
}

// ---------------------------------------------------------------- from real servers

class TransparencyFromServers : public ::testing::Test {
protected:
    // Only the root is trusted, and the checker gets the argon and nimbus list for every test.
    TransparencyFromServers() : pki(testpki::makeTestPki({})) {
        testpki::writeChainPem(dir.file("trusted.pem"), {pki.root.cert.get()});
        checker.setCtLogList(logs.list());
    }

    // Serves `leaf` with the intermediate that issued it.
    void serve(const X509* leaf, std::vector<std::string> extraArgs = {}) {
        testpki::writeChainPem(dir.file("served.pem"), {leaf, pki.intermediates[0].cert.get()});
        testpki::writeKeyPem(dir.file("served.key"), key.get());
        // The old server is stopped before the new one takes its place.
        server.reset();
        server = std::make_unique<testpeers::TlsServer>(testpeers::TlsServerOptions{
            testpeers::TlsStack::OpenSsl, dir.file("served.pem"), dir.file("served.key"),
            testpeers::TlsVersion::Default, std::move(extraArgs)});
    }

    const CheckDiagnosis& check() {
        CertificateChain chain;
        EXPECT_TRUE(checker.checkCertificate("127.0.0.1", server->port(), chain)) << diagnosisText(checker.diagnosis());
        return checker.diagnosis();
    }

    // A leaf with no CT extension, for SCTs delivered by other means.
    X509Ptr plainLeaf() const {
        return testpki::makeCertificate(leafProfile(), key.get(), pki.intermediates[0].cert.get(),
                                        pki.intermediates[0].key.get());
    }

    // Every SCT must come from the one source and verify; requested must be set whatever the
    // source.
    static void expectScts(const CheckDiagnosis& d, SctSource source, std::size_t count) {
        const CertificateTransparency& t = d.transparency;
        EXPECT_TRUE(t.requested);
        ASSERT_EQ(t.timestamps.size(), count) << diagnosisText(d);
        for (const SignedTimestamp& sct : t.timestamps) {
            EXPECT_EQ(sct.source, source);
            EXPECT_EQ(sct.signature, SctSignature::Verified) << sct.problem;
        }
    }

    Logs logs;
    testpki::TestPki pki;
    // One key for every served leaf, written to served.key on each serve().
    EvpPkeyPtr key = testpki::sharedKey(KeyType::EcP256, 921);
    testpki::TempDir dir;
    // Take their values from dir, so declared after it.
    ScopedEnv certFile{"SSL_CERT_FILE", dir.file("trusted.pem")};
    ScopedEnv certDir{"SSL_CERT_DIR", dir.path()};
    std::unique_ptr<testpeers::TlsServer> server;
    SSLChecker checker;
};

TEST_F(TransparencyFromServers, EmbeddedSctsOfARealPrecertificateAreVerified) {
    // Receives the precertificate the CA signed before the final leaf.
    X509Ptr precertificate;
    const X509Ptr leaf = testct::issueWithEmbeddedScts(leafProfile(), key.get(), pki.intermediates[0],
                                                       {&logs.argon, &logs.nimbus}, testct::msFromNow(-60),
                                                       &precertificate);
    // What the CA signed first was a precertificate: poisoned, so no client takes it.
    EXPECT_GE(X509_get_ext_by_NID(precertificate.get(), NID_ct_precert_poison, -1), 0);
    EXPECT_LT(X509_get_ext_by_NID(leaf.get(), NID_ct_precert_poison, -1), 0);
    serve(leaf.get());
    const CheckDiagnosis& d = check();
    expectScts(d, SctSource::Embedded, 2);
    EXPECT_TRUE(d.transparency.policy.met) << d.transparency.policy.text;
    EXPECT_EQ(d.transparency.policy.embeddedLogs, 2);
    EXPECT_FALSE(ctFinding(d));
    const std::string text = diagnosisText(d);
    // The summary counts all SCTs and the verified ones and says they were asked for in the
    // handshake.
    EXPECT_TRUE(contains(text, "Certificate Transparency: 2 SCTs, 2 verified (asked for in the handshake)\n")) << text;
    EXPECT_TRUE(contains(text, "  embedded: Test Argon (Operator One, usable since ")) << text;
    EXPECT_TRUE(contains(text, "ECDSA with SHA-256, verified\n")) << text;
    EXPECT_TRUE(contains(text, "RSA with SHA-256, verified\n")) << text;
    EXPECT_TRUE(contains(text, "  Chrome's CT policy: met: embedded SCTs from 2 logs of 2 operators")) << text;
}

class TlsExtensionScts : public TransparencyFromServers, public ::testing::WithParamInterface<const char*> {};

TEST_P(TlsExtensionScts, AreAskedForAndVerified) {
    const X509Ptr leaf = plainLeaf();
    const std::string list = testct::sctList({logs.argon.sctOverCertificate(leaf.get(), testct::msFromNow(-60)),
                                              logs.nimbus.sctOverCertificate(leaf.get(), testct::msFromNow(-60))});
    testpki::writeFile(dir.file("serverinfo.pem"), testct::serverInfoPem(list));
    // -serverinfo hands the server the extension data from the PEM file; the parameter forces TLS
    // 1.2 or 1.3, which carry the SCT extension in different messages.
    serve(leaf.get(), {"-serverinfo", dir.file("serverinfo.pem"), GetParam()});
    const CheckDiagnosis& d = check();
    expectScts(d, SctSource::TlsExtension, 2);
    EXPECT_TRUE(d.transparency.policy.met) << d.transparency.policy.text;
    EXPECT_EQ(d.transparency.policy.deliveredLogs, 2);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsExtensionScts, ::testing::Values("-tls1_2", "-tls1_3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Drops the leading dash, so the cases are named tls1_2 and tls1_3.
                             return std::string(info.param).substr(1);
                         });

TEST_F(TransparencyFromServers, SctsInAStapledOcspResponseAreVerified) {
    const X509Ptr leaf = plainLeaf();
    testocsp::Answer answer;
    answer.sctList = testct::sctList({logs.argon.sctOverCertificate(leaf.get(), testct::msFromNow(-60)),
                                      logs.nimbus.sctOverCertificate(leaf.get(), testct::msFromNow(-60))});
    // The response holds the SCT list and is signed by the intermediate as its own responder.
    testpki::writeFile(dir.file("staple.der"),
                       testocsp::der(answer, leaf.get(), pki.intermediates[0].cert.get(), pki.intermediates[0].cert.get(),
                                     pki.intermediates[0].key.get()));
    // The server staples this response to the handshake.
    serve(leaf.get(), {"-status_file", dir.file("staple.der")});
    const CheckDiagnosis& d = check();
    EXPECT_EQ(d.stapled.status, "good");
    expectScts(d, SctSource::StapledOcsp, 2);
    EXPECT_TRUE(d.transparency.policy.met) << d.transparency.policy.text;
}

// Both SCTs fail, one by a flipped bit and one from a log outside the list, in TLS 1.2 and 1.3:
// the handshake and trust still succeed, and the only effect is a CT finding for the leaf.
TEST_F(TransparencyFromServers, BadSctsChangeNeitherTheHandshakeNorTheVerdict) {
    const X509Ptr leaf = plainLeaf();
    const std::string list = testct::sctList({corrupted(logs.argon.sctOverCertificate(leaf.get(), testct::msFromNow(-60))),
                                              logs.unlisted.sctOverCertificate(leaf.get(), testct::msFromNow(-60))});
    testpki::writeFile(dir.file("serverinfo.pem"), testct::serverInfoPem(list));
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        // Each version gets a fresh server in place of the last.
        serve(leaf.get(), {"-serverinfo", dir.file("serverinfo.pem"), version});
        const CheckDiagnosis& d = check();
        EXPECT_TRUE(d.succeeded()) << version;
        EXPECT_TRUE(d.trust.trusted) << version << ": " << d.trust.text;
        EXPECT_EQ(diagnosisVerdict(d), "Trusted") << version;
        ASSERT_EQ(d.transparency.timestamps.size(), 2u) << version;
        EXPECT_EQ(d.transparency.verifiedCount(), 0u) << version;
        EXPECT_FALSE(d.transparency.policy.met) << version;
        // A finding, told with the others.
        const RuleViolation* finding = ctFinding(d);
        ASSERT_TRUE(finding) << version;
        EXPECT_EQ(finding->depth, 0);
        EXPECT_EQ(finding->subject, "CN=localhost,O=Velkor Test");
        EXPECT_TRUE(contains(finding->found, "not met")) << finding->found;
    }
}

TEST_F(TransparencyFromServers, WithoutALogListTheSctsAreListedButNotJudged) {
    // No list, with a reason: the reason appears as the text's log list line.
    checker.setCtLogList(nullptr, "the log list https://ct.invalid/list.json cannot be used: the download failed");
    const X509Ptr leaf = testct::issueWithEmbeddedScts(leafProfile(), key.get(), pki.intermediates[0],
                                                       {&logs.argon, &logs.nimbus}, testct::msFromNow(-60));
    serve(leaf.get());
    const CheckDiagnosis& d = check();
    ASSERT_EQ(d.transparency.timestamps.size(), 2u);
    // Without a list the SCTs are kept but marked UnknownLog, the policy is not evaluated and no
    // finding is raised.
    EXPECT_EQ(d.transparency.timestamps[0].signature, SctSignature::UnknownLog);
    EXPECT_FALSE(d.transparency.policy.evaluated);
    EXPECT_FALSE(ctFinding(d));
    const std::string text = diagnosisText(d);
    EXPECT_TRUE(contains(text, "  Log list: none: the log list https://ct.invalid/list.json cannot be used")) << text;
    EXPECT_TRUE(contains(text, "  Chrome's CT policy: not evaluated: no log list: ")) << text;
}

}  // namespace
