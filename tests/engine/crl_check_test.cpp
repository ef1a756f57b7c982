// What a CRL says about a certificate, judged without any network: only the
// issuer's own, current CRL for the right partition may say good or revoked.
#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "cert_factory.h"
#include "revocation/crl_check.h"
#include "revocation/crl_reader.h"

namespace {

using testpki::CertTime;
using testpki::CrlProfile;
using testpki::Serial;

// The leaf's only CRL distribution point, and also the URL that judge() hands to judgeCrl as the
// place the CRL came from. The partition cases compare an issuing distribution point against it,
// and nothing in this file fetches it.
constexpr const char* kUrl = "http://127.0.0.1:1/int.crl";

// Builds one test PKI whose leaf names kUrl as its CRL distribution point. The first intermediate
// is the leaf's issuer, and its key signs every CRL that crl() makes.
struct Pki {
    Pki() {
        testpki::PkiProfile profile;
        profile.leafCrlDistributionPoints = {{kUrl}};
        pki = testpki::makeTestPki(profile);
    }
    // Both accessors return raw pointers owned by pki, so they stay valid only while this Pki
    // lives.
    X509* leaf() const { return pki.leaf.cert.get(); }
    X509* issuer() const { return pki.intermediates[0].cert.get(); }
    // Signs with the intermediate's key, so the CRL comes from the leaf's own issuer unless the
    // profile changes the issuer name.
    std::string crl(const CrlProfile& profile) const {
        return testpki::makeCrl(profile, issuer(), pki.intermediates[0].key.get());
    }
    testpki::TestPki pki;
};

// A function-local static: it is built on the first call and then shared by every test in this
// file, so the PKI is made only once.
const Pki& pki() {
    static const Pki shared;
    return shared;
}

// Turns the bytes into DER with crlDerOf, which also takes PEM as the AsPem case shows. It then
// reads the outline and judges it at the current time. By default it judges the shared leaf as
// fetched from kUrl. The default arguments are evaluated on each call.
CrlVerdict judge(const std::string& bytes, X509* cert = pki().leaf(), const std::string& url = kUrl) {
    const std::string der = crlDerOf(bytes);
    return judgeCrl(readCrlOutline(der), url, cert, pki().issuer(), std::time(nullptr));
}

struct CrlCase {
    const char* name;
    // A function rather than bytes, so the CRL is made when the test runs and its times relative
    // to now are current then, not when the suite is instantiated.
    std::function<std::string()> crl;
    CrlVerdict::Status status;
    std::string problem;  // a part of the reason, for NoAnswer
};

// Lets gtest print a case by its name alone instead of dumping the std::function.
void PrintTo(const CrlCase& c, std::ostream* os) { *os << c.name; }

// Starts from a default CrlProfile, applies the case's change and signs the result with the
// issuer's key.
std::string withProfile(const std::function<void(CrlProfile&)>& change) {
    CrlProfile profile;
    change(profile);
    return pki().crl(profile);
}

// Serial 0x1000 is the one the LeafRevoked case shows to be the leaf's. The reason is an RFC 5280
// reason code: 1 comes back as keyCompromise, and 8 (removeFromCRL) gives the
// RemovedFromCrlInABaseCrl answer.
testpki::CrlEntry leafEntry(int reason = 1) { return testpki::CrlEntry{Serial::of(0x1000), CertTime::fromNowDays(-2), reason}; }

class CrlJudgement : public ::testing::TestWithParam<CrlCase> {};

// A NoAnswer verdict must carry the expected reason fragment and no revocation time. Good and
// Revoked verdicts must carry no problem text and a thisUpdate.
TEST_P(CrlJudgement, AnswersOnlyWhatTheIssuerSaysNow) {
    const CrlCase& c = GetParam();
    const CrlVerdict verdict = judge(c.crl());
    EXPECT_EQ(verdict.status, c.status) << verdict.problem;
    if (c.status == CrlVerdict::Status::NoAnswer) {
        // find("") returns 0, so the empty fragment in Good and Revoked rows would match anything;
        // only NoAnswer rows need a real fragment.
        EXPECT_NE(verdict.problem.find(c.problem), std::string::npos) << verdict.problem;
        EXPECT_TRUE(verdict.revocationTime.empty());
    } else {
        EXPECT_TRUE(verdict.problem.empty()) << verdict.problem;
        EXPECT_FALSE(verdict.thisUpdate.empty());
    }
}

// The last lambda names each instantiated test after its case, for example
// Crls/CrlJudgement.AnswersOnlyWhatTheIssuerSaysNow/Stale.
INSTANTIATE_TEST_SUITE_P(
    Crls, CrlJudgement,
    ::testing::Values(
        CrlCase{"EmptyCrl", [] { return withProfile([](CrlProfile&) {}); }, CrlVerdict::Status::Good, ""},
        CrlCase{"OthersRevoked",
                [] { return withProfile([](CrlProfile& p) { p.entries = {{Serial::of(0x1001)}, {Serial::of(0x0fff)}}; }); },
                CrlVerdict::Status::Good, ""},
        CrlCase{"LeafRevoked", [] { return withProfile([](CrlProfile& p) { p.entries = {leafEntry()}; }); },
                CrlVerdict::Status::Revoked, ""},
        CrlCase{"AsPem", [] { return testpki::crlToPem(withProfile([](CrlProfile& p) { p.entries = {leafEntry()}; })); },
                CrlVerdict::Status::Revoked, ""},
        CrlCase{"Stale",
                [] {
                    // Both times lie in the past, with nextUpdate a full day gone and beyond any
                    // skew allowance. The leaf entry shows that a stale CRL's revocation is not
                    // reported.
                    return withProfile([](CrlProfile& p) {
                        p.thisUpdate = CertTime::fromNowDays(-8);
                        p.nextUpdate = CertTime::fromNowDays(-1);
                        p.entries = {leafEntry()};
                    });
                },
                CrlVerdict::Status::NoAnswer, "stale"},
        CrlCase{"IssuedInTheFuture",
                [] { return withProfile([](CrlProfile& p) { p.thisUpdate = CertTime::fromNowDays(1); }); },
                CrlVerdict::Status::NoAnswer, "lies in the future"},
        CrlCase{"SignedByAnotherKey",
                [] {
                    // Built without withProfile so that the issuer name stays the intermediate's
                    // while the signature comes from a different key.
                    CrlProfile profile;
                    profile.entries = {leafEntry()};
                    const EvpPkeyPtr stranger = testpki::sharedKey(testpki::KeyType::EcP256, 77);
                    return testpki::makeCrl(profile, pki().issuer(), stranger.get());
                },
                CrlVerdict::Status::NoAnswer, "signature does not verify"},
        CrlCase{"AboutAnotherIssuer",
                [] {
                    // Signed by the right key, but it names a different issuer, so its entry for
                    // the leaf's serial must not count.
                    return withProfile([](CrlProfile& p) {
                        p.issuer = testpki::dn({{"CN", "Somebody Else"}});
                        p.entries = {leafEntry()};
                    });
                },
                CrlVerdict::Status::NoAnswer, "another issuer"},
        CrlCase{"PartitionThatMatches",
                [] { return withProfile([](CrlProfile& p) { p.idp = testpki::IssuingDistributionPoint{{kUrl}}; }); },
                CrlVerdict::Status::Good, ""},
        CrlCase{"PartitionMatchesInAnyCaseOfSchemeAndHost",
                [] {
                    // Differs from kUrl only in the case of the scheme, which must still match.
                    return withProfile([](CrlProfile& p) {
                        p.idp = testpki::IssuingDistributionPoint{{"HTTP://127.0.0.1:1/int.crl"}};
                    });
                },
                CrlVerdict::Status::Good, ""},
        CrlCase{"AnotherPartition",
                [] {
                    // Same scheme and host as kUrl, different path: a different partition.
                    return withProfile([](CrlProfile& p) {
                        p.idp = testpki::IssuingDistributionPoint{{"http://127.0.0.1:1/int-2.crl"}};
                    });
                },
                CrlVerdict::Status::NoAnswer, "another partition"},
        CrlCase{"CaCertificatesOnly",
                [] {
                    // The third positional field marks the CRL as covering CA certificates only,
                    // so it cannot answer for the leaf, which is not a CA.
                    return withProfile([](CrlProfile& p) {
                        p.idp = testpki::IssuingDistributionPoint{{kUrl}, false, true};
                    });
                },
                CrlVerdict::Status::NoAnswer, "CA certificates only"},
        CrlCase{"UserCertificatesOnly",
                [] {
                    return withProfile([](CrlProfile& p) {
                        // The second positional field marks the CRL as covering user certificates
                        // only, which includes the leaf. Reason code 4 still gives Revoked, so a
                        // reason other than 1 also counts.
                        p.idp = testpki::IssuingDistributionPoint{{kUrl}, true};
                        p.entries = {leafEntry(4)};
                    });
                },
                CrlVerdict::Status::Revoked, ""},
        CrlCase{"IndirectCrl",
                [] {
                    return withProfile([](CrlProfile& p) {
                        // The fourth positional field marks the CRL as indirect, which is refused.
                        p.idp = testpki::IssuingDistributionPoint{{kUrl}, false, false, true};
                    });
                },
                CrlVerdict::Status::NoAnswer, "indirect CRL"},
        CrlCase{"DeltaCrl", [] { return withProfile([](CrlProfile& p) { p.delta = true; }); },
                CrlVerdict::Status::NoAnswer, "delta CRL"},
        CrlCase{"RemovedFromCrlInABaseCrl",
                [] { return withProfile([](CrlProfile& p) { p.entries = {leafEntry(8)}; }); },
                CrlVerdict::Status::NoAnswer, "removed from the CRL"},
        CrlCase{"WithoutNextUpdate",
                [] {
                    return withProfile([](CrlProfile& p) {
                        // Without nextUpdate but with the default thisUpdate, the CRL is still
                        // used and the leaf's entry counts.
                        p.hasNextUpdate = false;
                        p.entries = {leafEntry()};
                    });
                },
                CrlVerdict::Status::Revoked, ""},
        // Without nextUpdate a CRL names no end of its own: a day, as for OCSP answers.
        CrlCase{"WithoutNextUpdateOlderThanADay",
                [] {
                    return withProfile([](CrlProfile& p) {
                        p.hasNextUpdate = false;
                        // No nextUpdate and issued 400 days ago, far past the one-day lifetime
                        // such a CRL is given.
                        p.thisUpdate = CertTime::fromNowDays(-400);
                    });
                },
                CrlVerdict::Status::NoAnswer, "names no nextUpdate and was issued more than a day ago"},
        CrlCase{"WithoutNextUpdateJustOverADay",
                [] {
                    return withProfile([](CrlProfile& p) {
                        p.hasNextUpdate = false;
                        // A thisUpdate just past one day ago, so the one-day limit is crossed by a
                        // small margin only.
                        p.thisUpdate = CertTime::fromNowDays(-1, -120);
                    });
                },
                CrlVerdict::Status::NoAnswer, "more than a day ago"},
        CrlCase{"PastNextUpdateBeyondTheAllowance",
                [] {
                    return withProfile([](CrlProfile& p) {
                        p.thisUpdate = CertTime::fromNowDays(-7);
                        // fromNow counts seconds, so nextUpdate lies 400 seconds in the past. That
                        // is beyond the allowance, while the ClockSkewIsAllowedAndNamed test shows
                        // that 120 seconds is within it.
                        p.nextUpdate = CertTime::fromNow(-400);
                    });
                },
                CrlVerdict::Status::NoAnswer, "stale"}),
    [](const ::testing::TestParamInfo<CrlCase>& info) { return std::string(info.param.name); });

// Within the allowance for clock skew a CRL is used, and the verdict says by how much.
TEST(CrlJudgement, ClockSkewIsAllowedAndNamed) {
    struct Skew {
        const char* name;
        CertTime thisUpdate;
        CertTime nextUpdate;
        long fewest;  // seconds outside the CRL's period, as the clock may move during the test
        long most;
    };
    // Worked numbers. A nextUpdate 120 s ago gives a skew of about +120, checked between 115 and
    // 200. A thisUpdate 120 s ahead gives about −120, checked between −125 and −40. A CRL inside
    // its period gives exactly 0. The sign tells which end of the period was crossed.
    for (const Skew& c : {Skew{"past its nextUpdate", CertTime::fromNowDays(-7), CertTime::fromNow(-120), 115, 200},
                          Skew{"issued ahead of our clock", CertTime::fromNow(120), CertTime::fromNowDays(7), -125, -40},
                          Skew{"current", CertTime::fromNow(-3600), CertTime::fromNowDays(7), 0, 0}}) {
        // Captures c by reference; the lambda runs inside withProfile, before this loop step ends.
        const CrlVerdict verdict = judge(withProfile([&](CrlProfile& p) {
            p.thisUpdate = c.thisUpdate;
            p.nextUpdate = c.nextUpdate;
        }));
        // Each skewed CRL must still answer Good, with the skew reported rather than refused.
        EXPECT_EQ(verdict.status, CrlVerdict::Status::Good) << c.name << ": " << verdict.problem;
        EXPECT_GE(verdict.clockSkewSeconds, c.fewest) << c.name;
        EXPECT_LE(verdict.clockSkewSeconds, c.most) << c.name;
    }
}

TEST(CrlJudgement, RevocationCarriesDateAndReason) {
    const CrlVerdict verdict = judge(withProfile([](CrlProfile& p) {
        // The entry's revocation time is a fixed UTCTime, so the readable form it comes back in
        // can be compared exactly. Reason 1 must come back as keyCompromise.
        p.entries = {testpki::CrlEntry{Serial::of(0x1000), CertTime::utcTime("260102030405Z"), 1}};
        // Set explicitly so that the verdict's nextUpdate can be checked as non-empty.
        p.nextUpdate = CertTime::fromNowDays(3);
    }));
    ASSERT_EQ(verdict.status, CrlVerdict::Status::Revoked) << verdict.problem;
    EXPECT_EQ(verdict.revocationTime, "2026-01-02 03:04:05");
    EXPECT_EQ(verdict.revocationReason, "keyCompromise");
    EXPECT_FALSE(verdict.nextUpdate.empty());
}

// The intermediate's own CRL (from the root) covers CA certificates; a CRL
// for CA certificates only answers for it.
TEST(CrlJudgement, CaOnlyCrlAnswersForAnIntermediate) {
    // Judges the intermediate against a CRL from the root, so the root is both the signer and the
    // issuer passed to judgeCrl.
    const testpki::TestPki& p = pki().pki;
    CrlProfile profile;
    profile.idp = testpki::IssuingDistributionPoint{{kUrl}, false, true};
    // Serial 0x100 is taken as the intermediate's. Reason 2 must come back as cACompromise.
    profile.entries = {testpki::CrlEntry{Serial::of(0x100), CertTime::fromNowDays(-1), 2}};
    // Signed with the root's own key, the issuer of the certificate being judged.
    const std::string der = testpki::makeCrl(profile, p.root.cert.get(), p.root.key.get());
    const CrlVerdict verdict =
        judgeCrl(readCrlOutline(der), kUrl, p.intermediates[0].cert.get(), p.root.cert.get(), std::time(nullptr));
    EXPECT_EQ(verdict.status, CrlVerdict::Status::Revoked) << verdict.problem;
    EXPECT_EQ(verdict.revocationReason, "cACompromise");
}

// However the bytes are damaged, the reader names a reason and never reads past them.
TEST(CrlReader, DamagedBytesAreRefused) {
    // A valid CRL with two entries. The second has only a serial, with no time or reason given.
    const std::string good = withProfile([](CrlProfile& p) { p.entries = {leafEntry(), {Serial::of(7)}}; });
    // Every proper prefix, from zero bytes up to one short of the whole, must throw CrlProblem and
    // never read past its length.
    for (std::size_t length = 0; length < good.size(); ++length) {
        EXPECT_THROW(readCrlOutline(std::string_view(good.data(), length)), CrlProblem) << length;
    }
    // A single trailing byte after the CRL is also refused.
    EXPECT_THROW(readCrlOutline(good + "x"), CrlProblem);
    // crlDerOf refuses text that is neither DER nor a PEM CRL, and a PEM block whose body is not
    // base64.
    EXPECT_THROW(crlDerOf("<html>not found</html>"), CrlProblem);
    EXPECT_THROW(crlDerOf("-----BEGIN X509 CRL-----\nnot base64\n-----END X509 CRL-----\n"), CrlProblem);
    // A flipped byte inside the signed part breaks the signature, not the reader.
    std::string flipped = good;
    // Flips the low bit of the middle byte. Depending on where it lands, the reader either throws
    // or the signature fails. The try block accepts either outcome, but a parsed CRL must not give
    // an answer.
    flipped[flipped.size() / 2] ^= 0x01;
    try {
        const CrlVerdict verdict = judge(flipped);
        EXPECT_EQ(verdict.status, CrlVerdict::Status::NoAnswer);
    } catch (const CrlProblem&) {
    }
}

// Serials compare by value, however their leading sign bytes are written.
TEST(CrlReader, SerialsCompareByValue) {
    // A leading 0x00 before a byte with its high bit clear is dropped.
    EXPECT_EQ(canonicalSerial(std::string_view("\x00\x10\x00", 3)), std::string_view("\x10\x00", 2));
    // It is kept when the next byte has its high bit set, because without it the DER integer would
    // read as negative.
    EXPECT_EQ(canonicalSerial(std::string_view("\x00\x80", 2)), std::string_view("\x00\x80", 2));
    // A leading 0xff before a byte with its high bit set adds nothing to a negative value, so it
    // is dropped.
    EXPECT_EQ(canonicalSerial(std::string_view("\xff\x80", 2)), std::string_view("\x80", 1));
    // The single byte zero stays as it is rather than becoming empty.
    EXPECT_EQ(canonicalSerial(std::string_view("\x00", 1)), std::string_view("\x00", 1));
}

TEST(CrlDistributionPoints, ListsUrisAndWhatIsNotFollowed) {
    testpki::CertProfile profile;
    // Two distribution points. The first holds an ldap URI beside an http one, and both must be
    // listed in order.
    profile.crlDistributionPoints = {{"http://a.test/1.crl", "ldap://a.test/cn=x"}, {"http://b.test/2.crl"}};
    const testpki::Issued cert = testpki::issue(profile, testpki::KeyType::EcP256);
    const std::vector<CrlDistributionPoint> points = crlDistributionPoints(cert.cert.get());
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].uris, (std::vector<std::string>{"http://a.test/1.crl", "ldap://a.test/cn=x"}));
    EXPECT_EQ(points[1].uris, std::vector<std::string>{"http://b.test/2.crl"});
    // The ldap URI is still listed in uris, and the first point's notFollowed stays empty.
    EXPECT_TRUE(points[0].notFollowed.empty());
    // The intermediate carries no distribution points, which gives an empty list rather than an
    // error.
    EXPECT_TRUE(crlDistributionPoints(pki().issuer()).empty());
}


// ---------------------------------------------------------------- delta CRLs

constexpr const char* kDeltaUrl = "http://127.0.0.1:1/int-delta.crl";

struct DeltaCase {
    const char* name;
    // An empty std::function leaves the default profile as it is; the test checks each one before
    // calling it.
    std::function<void(CrlProfile& base)> base;
    std::function<void(CrlProfile& delta)> delta;
    DeltaVerdict::Status status;
    std::string problem;            // a part of the reason, for NotUsed
    CrlVerdict::Status together;    // the complete CRL's answer with the delta applied
    bool signedByStranger = false;  // the delta is signed by a key that is not the issuer's
};

void PrintTo(const DeltaCase& c, std::ostream* os) { *os << c.name; }

class DeltaJudgement : public ::testing::TestWithParam<DeltaCase> {};

// A complete CRL numbered 5 and a delta numbered 6 on it, unless a case says otherwise.
TEST_P(DeltaJudgement, AppliesOnlyADeltaThatFitsTheCrl) {
    // The defaults below give a complete CRL numbered 5 and a delta CRL numbered 6 whose base
    // number is 5. Each case then changes either profile.
    const DeltaCase& c = GetParam();
    CrlProfile base;
    base.number = 5;
    if (c.base) c.base(base);
    CrlProfile delta;
    delta.delta = true;
    delta.baseNumber = 5;
    delta.number = 6;
    if (c.delta) c.delta(delta);
    const std::string baseDer = pki().crl(base);
    // The stranger key keeps the issuer's name on the delta but not the issuer's signature.
    const std::string deltaDer =
        c.signedByStranger ? testpki::makeCrl(delta, pki().issuer(), testpki::sharedKey(testpki::KeyType::EcP256, 77).get())
                           : pki().crl(delta);
    const CrlOutline baseOutline = readCrlOutline(baseDer);
    const CrlVerdict baseVerdict = judgeCrl(baseOutline, kUrl, pki().leaf(), pki().issuer(), std::time(nullptr));
    // The complete CRL must answer before a delta can apply. Its CRL number comes back as a
    // decimal string.
    ASSERT_NE(baseVerdict.status, CrlVerdict::Status::NoAnswer) << baseVerdict.problem;
    EXPECT_EQ(baseVerdict.crlNumber, std::to_string(base.number));

    // judgeDeltaCrl is given the complete CRL's outline rather than a URL, so number, scope and
    // issuer are checked against that CRL.
    const DeltaVerdict verdict =
        judgeDeltaCrl(readCrlOutline(deltaDer), baseOutline, pki().leaf(), pki().issuer(), std::time(nullptr));
    EXPECT_EQ(verdict.status, c.status) << verdict.problem;
    EXPECT_NE(verdict.problem.find(c.problem), std::string::npos) << verdict.problem;
    // withDelta merges the two verdicts. In RemovesAHold the base lists the leaf with reason 6,
    // the delta lists it with reason 8, and together they answer Good. In NotUsed cases the base's
    // Good stands.
    EXPECT_EQ(withDelta(baseVerdict, verdict).status, c.together);
}

INSTANTIATE_TEST_SUITE_P(
    Deltas, DeltaJudgement,
    ::testing::Values(
        DeltaCase{"NotListed", {}, {}, DeltaVerdict::Status::NotListed, "", CrlVerdict::Status::Good},
        DeltaCase{"RevokesTheLeaf", {}, [](CrlProfile& d) { d.entries = {leafEntry()}; }, DeltaVerdict::Status::Revoked,
                  "", CrlVerdict::Status::Revoked},
        // Taken off hold since the complete CRL was issued.
        DeltaCase{"RemovesAHold", [](CrlProfile& b) { b.entries = {leafEntry(6)}; },
                  [](CrlProfile& d) { d.entries = {leafEntry(8)}; }, DeltaVerdict::Status::Removed, "",
                  CrlVerdict::Status::Good},
        DeltaCase{"BuildsOnANewerCrl", {}, [](CrlProfile& d) {
                      // The delta names base number 6 while the complete CRL is 5, so it needs a
                      // newer complete CRL than the one given.
                      d.baseNumber = 6;
                      d.number = 7;
                      d.entries = {leafEntry()};
                  },
                  DeltaVerdict::Status::NotUsed, "needs a complete CRL numbered 6 or later", CrlVerdict::Status::Good},
        DeltaCase{"NotNewerThanTheCrl", {}, [](CrlProfile& d) {
                      // The delta's own number equals the base's 5, so it is not newer.
                      d.number = 5;
                      d.entries = {leafEntry()};
                  },
                  DeltaVerdict::Status::NotUsed, "is not newer than the CRL", CrlVerdict::Status::Good},
        DeltaCase{"AnotherScope", [](CrlProfile& b) { b.idp = testpki::IssuingDistributionPoint{{kUrl}}; },
                  [](CrlProfile& d) {
                      // The base's issuing distribution point is kUrl and the delta's names a
                      // different URL, so their scopes differ.
                      d.idp = testpki::IssuingDistributionPoint{{"http://127.0.0.1:1/other.crl"}};
                      d.entries = {leafEntry()};
                  },
                  DeltaVerdict::Status::NotUsed, "covers another scope", CrlVerdict::Status::Good},
        DeltaCase{"ACompleteCrlInstead", {}, [](CrlProfile& d) {
                      // The delta flag is cleared, so this is a second complete CRL, not a delta.
                      d.delta = false;
                      d.entries = {leafEntry()};
                  },
                  DeltaVerdict::Status::NotUsed, "not a delta CRL", CrlVerdict::Status::Good},
        DeltaCase{"SignedByAnotherKey", {}, [](CrlProfile& d) { d.entries = {leafEntry()}; },
                  DeltaVerdict::Status::NotUsed, "signature does not verify", CrlVerdict::Status::Good, true},
        DeltaCase{"Stale", {}, [](CrlProfile& d) {
                      // The delta's nextUpdate is a day gone, so it is stale even though the
                      // complete CRL is current.
                      d.thisUpdate = CertTime::fromNowDays(-3);
                      d.nextUpdate = CertTime::fromNowDays(-1);
                      d.entries = {leafEntry()};
                  },
                  DeltaVerdict::Status::NotUsed, "the delta CRL is stale", CrlVerdict::Status::Good}),
    [](const ::testing::TestParamInfo<DeltaCase>& info) { return std::string(info.param.name); });

// Where the delta CRLs are: the certificate's freshest CRL extension, else the CRL's own.
TEST(DeltaLocations, CertificateFirstThenTheCrl) {
    CrlProfile withFreshest;
    withFreshest.freshestCrl = {{kDeltaUrl}};
    // A CRL whose freshest CRL extension names kDeltaUrl.
    const std::string crlNaming = pki().crl(withFreshest);
    const std::string plainCrl = pki().crl({});

    testpki::CertProfile profile;
    profile.freshestCrl = {{"http://127.0.0.1:1/leaf-delta.crl"}};
    // A leaf under the same intermediate that names a delta location of its own in its
    // certificate.
    const testpki::Issued named = testpki::issue(profile, testpki::KeyType::EcP256, &pki().pki.intermediates[0]);

    // Flattens the URIs of all points in order, so one comparison checks them all.
    const auto urls = [](const std::vector<CrlDistributionPoint>& points) {
        std::vector<std::string> all;
        for (const CrlDistributionPoint& point : points) all.insert(all.end(), point.uris.begin(), point.uris.end());
        return all;
    };
    // The certificate's own freshest CRL extension wins over the one the CRL names.
    EXPECT_EQ(urls(freshestCrlPoints(named.cert.get(), readCrlOutline(crlNaming))),
              std::vector<std::string>{"http://127.0.0.1:1/leaf-delta.crl"});
    // The shared leaf names no delta location, so the CRL's is used.
    EXPECT_EQ(urls(freshestCrlPoints(pki().leaf(), readCrlOutline(crlNaming))), std::vector<std::string>{kDeltaUrl});
    // Neither the certificate nor the CRL names one, which gives an empty list.
    EXPECT_TRUE(freshestCrlPoints(pki().leaf(), readCrlOutline(plainCrl)).empty());
}

}  // namespace
