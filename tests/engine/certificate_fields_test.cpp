// The display texts made from one certificate: every format a user reads.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cert_factory.h"
#include "velkor/openssl_handles.h"
#include "velkor/ssl_checker.h"

namespace {

using namespace testpki;

// Builds certificates, times and names with the test factory and checks every text the checker
// makes from them: remaining validity in day, month and year buckets, UTC time strings, RFC 2253
// names, hex serial numbers, key and signature algorithm names, the SHA-1 thumbprint and the DNS
// and URI alternative names. Most tests call one static converter of SSLChecker on a table of
// cases, then confirm that extractCertificateInfo puts the same text in the matching field of its
// record. A DER byte patch plants object identifiers the library does not know, to reach the
// fallback texts. Times relative to now are made just before they are measured.
constexpr long kHour = 3600;
constexpr long kDay = 86400;

// Defaults to an EC P-256 key, so a profile alone is enough for a complete test certificate; tests
// that care about the key pass its type.
X509Ptr selfSigned(const CertProfile& profile, KeyType keyType = KeyType::EcP256) {
    EvpPkeyPtr key = sharedKey(keyType);
    return makeCertificate(profile, key.get());
}

// Replaces every occurrence of `from` in the DER encoding by `to` (same length)
// and decodes the result: a way to plant an object identifier the library does not know.
X509Ptr patchedCertificate(const X509* cert, const std::vector<unsigned char>& from,
                           const std::vector<unsigned char>& to) {
    // Works on a copy of the encoding; the certificate passed in is left as it was.
    std::vector<unsigned char> der = toDer(cert);
    // Counts the matches, so a pattern that is never found fails the test instead of quietly
    // testing the unpatched certificate.
    int replaced = 0;
    // Each search resumes one byte after the last match. `to` must have the length of `from`: the
    // copy writes to.size() bytes at the match, and equal lengths keep every DER length field
    // right.
    for (auto it = std::search(der.begin(), der.end(), from.begin(), from.end()); it != der.end();
         it = std::search(it + 1, der.end(), from.begin(), from.end())) {
        std::copy(to.begin(), to.end(), it);
        ++replaced;
    }
    // Only an EXPECT, so a missing pattern is reported while the decoded, unchanged certificate is
    // still returned to the caller.
    EXPECT_GT(replaced, 0) << "pattern not found";
    // Decoding the patched bytes anew makes the library meet the planted identifier as if it had
    // been read from a peer.
    return fromDer(der);
}

// ---------------------------------------------------------------- remaining validity

struct ValidityCase {
    // Printed with a failing expectation, so one table row can be told from another.
    const char* label;
    // Offset of notAfter from the current time; zero is now, negative values lie in the past.
    long secondsLeft;
    // The exact text calculateRemainingValidity must return.
    const char* expected;
};

// Each time sits an hour inside its bucket (or a second past the point itself), so
// the moments between making the time and measuring it cannot move the result.
const ValidityCase kValidityCases[] = {
    {"two minutes", 120, "1 days"},
    {"now", 0, "Expired"},
    {"one second ago", -1, "Expired"},
    {"a year ago", -365 * kDay, "Expired"},
    {"a day less an hour", kDay - kHour, "1 days"},
    {"a day and an hour", kDay + kHour, "2 days"},
    {"365 days less an hour", 365 * kDay - kHour, "365 days"},
    {"365 days and an hour", 365 * kDay + kHour, "1 years 1 days"},
    {"380 days", 380 * kDay - kHour, "1 years 15 days"},
    {"395 days", 395 * kDay - kHour, "1 years 30 days"},
    {"396 days", 396 * kDay - kHour, "1 years 1 months 1 days"},
    {"729 days", 729 * kDay - kHour, "1 years 12 months 4 days"},
    {"730 days", 730 * kDay - kHour, "2 years 0 days"},
    {"3650 days", 3650 * kDay - kHour, "10 years 0 days"},
    {"20000 days (GeneralizedTime)", 20000 * kDay - kHour, "54 years 9 months 20 days"},
};

// Read with the table, the expectations fix the bucket rule: a started day counts as a whole one
// (120 s gives 1 days), up to 365 days only days are shown, past that whole 365-day years come
// first, and the remainder is split into 30-day months only when it exceeds 30 days. Example:
// 20000 days is 54 years with 290 days left, and 290 is 9 months of 30 with 20 days over.
TEST(RemainingValidity, FollowsTheBuckets) {
    for (const ValidityCase& c : kValidityCases) {
        // The time is made inside the loop, just before the call, so each case measures from its
        // own now; offsets of zero or less give a notAfter already passed when it is measured,
        // which reads Expired.
        Asn1TimePtr notAfter = makeTime(CertTime::fromNow(c.secondsLeft));
        EXPECT_EQ(SSLChecker::calculateRemainingValidity(notAfter.get()), c.expected) << c.label;
    }
}

TEST(RemainingValidity, ComesFromNotAfterInTheRecord) {
    CertProfile profile;
    // notBefore lies far back so the certificate is already valid and only notAfter shapes the
    // text.
    profile.notBefore = CertTime::fromNowDays(-1000);
    // An hour short of 380 days keeps the value inside its bucket, for the same reason as in the
    // table: 380 days is 365 plus 15.
    profile.notAfter = CertTime::fromNowDays(380, -kHour);
    EXPECT_EQ(SSLChecker::extractCertificateInfo(selfSigned(profile).get()).remainingValidity,
              "1 years 15 days");
}

TEST(RemainingValidity, AbsentOrUnreadableTime) {
    // A null time gives Unknown while a time that exists but cannot be read gives a different
    // text, so absent and broken stay apart.
    EXPECT_EQ(SSLChecker::calculateRemainingValidity(nullptr), "Unknown");
    // The factory encodes the text as given, which lets the test reach the checker's error path.
    Asn1TimePtr garbage = makeTime(CertTime::utcTime("garbage-time!"));
    EXPECT_EQ(SSLChecker::calculateRemainingValidity(garbage.get()), "Time calculation error");
}

// ---------------------------------------------------------------- time texts

struct TimeCase {
    // true: encoded as UTCTime with a two-digit year; false: as GeneralizedTime with four digits.
    bool utc;
    const char* encoded;
    // Always YYYY-MM-DD HH:MM:SS in UTC, with no zone suffix.
    const char* expected;
};

// The rows fix the reader's details: missing seconds read as 00, fractional seconds are dropped,
// not rounded (14.5 stays 14), +0200 subtracts two hours and -0130 adds an hour and a half, so
// 23:00:14 on the 11th becomes 00:30:14 on the 12th.
const TimeCase kTimeCases[] = {
    {true, "250612093014Z", "2025-06-12 09:30:14"},
    // RFC 5280: two-digit years up to 49 are 20YY, from 50 on 19YY.
    {true, "491231235959Z", "2049-12-31 23:59:59"},
    {true, "500101000000Z", "1950-01-01 00:00:00"},
    {false, "20500101000000Z", "2050-01-01 00:00:00"},
    {false, "00010203040506Z", "0001-02-03 04:05:06"},
    // Zone offsets are converted to UTC, across a day boundary too.
    {true, "250612093014+0200", "2025-06-12 07:30:14"},
    {false, "20250611230014-0130", "2025-06-12 00:30:14"},
    {true, "2506120930Z", "2025-06-12 09:30:00"},
    {false, "20250612093014.5Z", "2025-06-12 09:30:14"},
};

TEST(TimeText, NormalisedToUtcWithoutZoneName) {
    for (const TimeCase& c : kTimeCases) {
        // Picks the encoding by the row's flag; the encoded text itself is the failure label.
        Asn1TimePtr time = makeTime(c.utc ? CertTime::utcTime(c.encoded) : CertTime::generalizedTime(c.encoded));
        EXPECT_EQ(SSLChecker::asn1TimeToString(time.get()), c.expected) << c.encoded;
    }
}

TEST(TimeText, FailuresHaveFixedTexts) {
    // A null time has its own text; every decoded but unreadable time (letters, an out-of-range
    // date, an empty text) shares one other.
    EXPECT_EQ(SSLChecker::asn1TimeToString(nullptr), "Invalid time");
    for (const char* bad : {"garbage-time!", "991332000000Z", ""}) {
        Asn1TimePtr time = makeTime(CertTime::utcTime(bad));
        EXPECT_EQ(SSLChecker::asn1TimeToString(time.get()), "Time conversion error") << bad;
    }
}

TEST(TimeText, RecordTakesNotBeforeAndNotAfter) {
    CertProfile profile;
    // notBefore comes out in 1950 and notAfter in 2049, later only because of the two-digit pivot,
    // so the record must apply the pivot to both fields.
    profile.notBefore = CertTime::utcTime("500101000000Z");
    profile.notAfter = CertTime::utcTime("491231235959Z");
    const CertificateInfo info = SSLChecker::extractCertificateInfo(selfSigned(profile).get());
    EXPECT_EQ(info.validFrom, "1950-01-01 00:00:00");
    EXPECT_EQ(info.validTo, "2049-12-31 23:59:59");
}

// Only notAfter is broken: both texts derived from it show their own error, while validFrom comes
// from the default notBefore and must still convert.
TEST(TimeText, UnreadableNotAfterInACertificate) {
    CertProfile profile;
    profile.notAfter = CertTime::utcTime("garbage-time!");
    const CertificateInfo info = SSLChecker::extractCertificateInfo(selfSigned(profile).get());
    EXPECT_EQ(info.validTo, "Time conversion error");
    EXPECT_EQ(info.remainingValidity, "Time calculation error");
    // Checks only that validFrom is not the error text, since the default notBefore is not fixed
    // here.
    EXPECT_NE(info.validFrom, "Time conversion error");
}

// ---------------------------------------------------------------- names

struct NameCase {
    const char* label;
    // Attributes in the order they are added to the name; the printed text lists them in reverse.
    DistinguishedName name;
    // Exact text x509NameToString must return for the name.
    std::string expected;
};

// The cases fix the printer: RDNs most specific first, a multi-valued RDN joined by plus, RFC 2253
// specials kept escaped, hex escapes of UTF-8 bytes decoded back to UTF-8, control and NUL bytes
// left as \XX escapes, and an attribute with no short name shown by its dotted OID and #hex DER.
// Decoding touches only escapes the printer wrote: plain text that looks like hex, or that follows
// a doubled backslash, is left alone.
std::vector<NameCase> nameCases() {
    return {
        {"most specific first", dn({{"C", "US"}, {"O", "Acme Test"}, {"CN", "Acme Test Root"}}),
         "CN=Acme Test Root,O=Acme Test,C=US"},
        {"UTF-8 comes back as UTF-8", dn({{"O", "M\xC3\xBCller GmbH"}, {"CN", "\xE6\x9D\xB1\xE4\xBA\xAC"}}),
         "CN=\xE6\x9D\xB1\xE4\xBA\xAC,O=M\xC3\xBCller GmbH"},
        {"hex-like text after an escape run stays", dn({{"CN", "\xC3\xBC" "1A"}}), "CN=\xC3\xBC" "1A"},
        {"BMPString is shown as UTF-8", {{{"CN", std::string("\x00\x41\x00\xFC", 4), V_ASN1_BMPSTRING}}},
         "CN=A\xC3\xBC"},
        {"escaped comma stays escaped", dn({{"O", "Acme, Inc."}}), "O=Acme\\, Inc."},
        {"plus, quotes and leading specials stay escaped",
         dn({{"O", "x+y"}, {"OU", "say \"hi\""}, {"CN", "#x"}, {"L", " lead"}}),
         "L=\\ lead,CN=\\#x,OU=say \\\"hi\\\",O=x\\+y"},
        {"multi-valued RDN joined by plus", {{{"CN", "a"}, {"OU", "b"}}, {{"O", "o"}}}, "O=o,OU=b+CN=a"},
        // The printer doubles a backslash; the pair is kept whole, so "\41" after it is no escape.
        {"literal backslash and hex digits", dn({{"CN", "lit\\41"}}), "CN=lit\\\\41"},
        {"literal backslash before an escaped byte", dn({{"CN", "\\\xC3\xBC"}}), "CN=\\\\\xC3\xBC"},
        {"literal backslash without two hex digits", dn({{"CN", "x\\4"}}), "CN=x\\\\4"},
        // Control characters stay escaped: no faked lines, no name cut short.
        {"control bytes stay escaped", dn({{"CN", "a\x01" "b\r\nO=fake\x7f"}}), "CN=a\\01b\\0D\\0AO=fake\\7F"},
        {"NUL stays escaped", dn({{"CN", std::string("www.bank.test\0.evil.test", 24)}}),
         "CN=www.bank.test\\00.evil.test"},
        {"unknown attribute dumped as DER", {{{"1.2.3.4", "abc"}}}, "1.2.3.4=#0C03616263"},
        {"empty name", {}, ""},
    };
}

TEST(NameText, Rfc2253WithHexEscapesDecoded) {
    for (const NameCase& c : nameCases()) {
        X509NamePtr name = makeName(c.name);
        EXPECT_EQ(SSLChecker::x509NameToString(name.get()), c.expected) << c.label;
    }
    // A null name gives the same empty text as an empty name, so the two cannot be told apart from
    // the result.
    EXPECT_EQ(SSLChecker::x509NameToString(nullptr), "");
}

// Subject and issuer differ although the certificate is made with one key, so each text must be
// read from its own field; the comma in O comes back escaped.
TEST(NameText, SubjectAndIssuerComeFromTheirOwnFields) {
    CertProfile profile;
    profile.subject = dn({{"O", "M\xC3\xBCller, GmbH"}, {"CN", "leaf"}});
    profile.issuer = dn({{"C", "US"}, {"CN", "Some CA"}});
    const CertificateInfo info = SSLChecker::extractCertificateInfo(selfSigned(profile).get());
    EXPECT_EQ(info.subject, "CN=leaf,O=M\xC3\xBCller\\, GmbH");
    EXPECT_EQ(info.issuer, "CN=Some CA,C=US");
}

TEST(NameText, EmptySubject) {
    CertProfile profile;
    // An empty subject prints as an empty text while the issuer still prints in full.
    profile.subject = {};
    profile.issuer = dn({{"CN", "ca"}});
    const CertificateInfo info = SSLChecker::extractCertificateInfo(selfSigned(profile).get());
    EXPECT_EQ(info.subject, "");
    EXPECT_EQ(info.issuer, "CN=ca");
}

// ---------------------------------------------------------------- serial number

struct SerialCase {
    const char* label;
    // Built by Serial::bytes from bytes in printed order; the second argument, as the negative
    // case shows, marks the sign.
    Serial serial;
    std::string expected;
};

// The cases fix the format: upper-case hex, two digits per byte so a first byte below 0x10 keeps
// its zero, leading zero bytes left out, no 00 sign byte before a high bit, a minus for a negative
// serial, and 0 for zero.
TEST(SerialNumber, UpperCaseHexWholeBytes) {
    std::vector<unsigned char> twenty(20);
    // Twenty bytes, the RFC 5280 limit for a serial, from 0x7F falling by 3: 0x7F minus 19 times 3
    // ends at 0x46, so every byte differs and none needs a sign byte.
    for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<unsigned char>(0x7F - i * 3);
    const SerialCase cases[] = {
        {"zero", Serial::bytes({}), "0"},
        {"first byte below 0x10 keeps its zero", Serial::bytes({0x03, 0xA1, 0xFF}), "03A1FF"},
        {"single small byte", Serial::bytes({0x0F}), "0F"},
        {"leading zero bytes left out", Serial::bytes({0x00, 0x00, 0x12}), "12"},
        {"high bit set, no sign padding", Serial::bytes({0x80, 0x01}), "8001"},
        {"negative", Serial::bytes({0x01, 0x02}, true), "-0102"},
        {"twenty bytes", Serial::bytes(twenty),
         "7F7C797673706D6A6764615E5B5855524F4C4946"},
    };
    // Each serial gets its own certificate, and the text is read only through the record.
    for (const SerialCase& c : cases) {
        CertProfile profile;
        profile.serial = c.serial;
        EXPECT_EQ(SSLChecker::extractCertificateInfo(selfSigned(profile).get()).serialNumber, c.expected)
            << c.label;
    }
}

// ---------------------------------------------------------------- algorithms and keys

struct KeyCase {
    KeyType type;
    // Expected type name; key types without a name here read Unknown.
    const char* algorithm;
};

// Only RSA, DSA and EC keys are named; RSA-PSS, Ed25519 and Ed448 read Unknown, yet their bit
// counts must still match keyTypeBits, so name and size are found separately.
TEST(PublicKey, NamedTypesAndBitCounts) {
    const KeyCase cases[] = {
        {KeyType::Rsa1024, "RSA"},        {KeyType::Rsa2048, "RSA"},      {KeyType::Rsa4096, "RSA"},
        {KeyType::RsaPss2048, "Unknown"}, {KeyType::Dsa2048, "DSA"},      {KeyType::EcP256, "EC"},
        {KeyType::EcP384, "EC"},          {KeyType::Ed25519, "Unknown"},  {KeyType::Ed448, "Unknown"},
    };
    for (const KeyCase& c : cases) {
        const CertificateInfo info = SSLChecker::extractCertificateInfo(selfSigned(CertProfile{}, c.type).get());
        EXPECT_EQ(info.publicKeyAlgorithm, c.algorithm) << keyTypeName(c.type);
        EXPECT_EQ(info.publicKeyBits, keyTypeBits(c.type)) << keyTypeName(c.type);
    }
}

TEST(PublicKey, UndecodableKeyIsUnknownWithZeroBits) {
    X509Ptr cert = selfSigned(CertProfile{}, KeyType::EcP256);
    // id-ecPublicKey (1.2.840.10045.2.1) becomes the unassigned 1.2.840.10045.2.127.
    X509Ptr patched = patchedCertificate(cert.get(), {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01},
                                         {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x7F});
    // A key that cannot be decoded still yields a full record: the algorithm falls back to Unknown
    // and bits to 0, the other fields are unaffected.
    const CertificateInfo info = SSLChecker::extractCertificateInfo(patched.get());
    EXPECT_EQ(info.publicKeyAlgorithm, "Unknown");
    EXPECT_EQ(info.publicKeyBits, 0);
    EXPECT_EQ(info.subject, "CN=localhost");  // the rest of the record is still filled
}

struct SignatureCase {
    KeyType signer;
    // Digest name for the signer; empty for Ed25519 and Ed448, which sign without a separate
    // digest.
    const char* digest;
    const char* expected;
};

// The text is the library's long name for the signature object, so PSS shows rsassaPss without its
// digest and the EdDSA keys show ED25519 and ED448.
TEST(SignatureAlgorithm, LibraryLongName) {
    const SignatureCase cases[] = {
        {KeyType::Rsa2048, "SHA256", "sha256WithRSAEncryption"},
        {KeyType::Rsa2048, "SHA1", "sha1WithRSAEncryption"},
        {KeyType::EcP384, "SHA384", "ecdsa-with-SHA384"},
        {KeyType::RsaPss2048, "SHA256", "rsassaPss"},
        {KeyType::Dsa2048, "SHA256", "dsa_with_SHA256"},
        {KeyType::Ed25519, "", "ED25519"},
        {KeyType::Ed448, "", "ED448"},
    };
    for (const SignatureCase& c : cases) {
        CertProfile profile;
        profile.digest = c.digest;
        EXPECT_EQ(SSLChecker::extractCertificateInfo(selfSigned(profile, c.signer).get()).signatureAlgorithm,
                  c.expected)
            << keyTypeName(c.signer) << " " << c.digest;
    }
}

// Once the signature identifier is unknown to the library the text is undefined, the same one a
// null certificate gets.
TEST(SignatureAlgorithm, UnknownObjectIsUndefined) {
    CertProfile profile;
    profile.digest = "SHA256";
    X509Ptr cert = selfSigned(profile, KeyType::EcP256);
    // ecdsa-with-SHA256 (1.2.840.10045.4.3.2) becomes the unassigned ...4.3.127.
    X509Ptr patched = patchedCertificate(cert.get(), {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02},
                                         {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x7F});
    EXPECT_EQ(SSLChecker::extractCertificateInfo(patched.get()).signatureAlgorithm, "undefined");
}

// ---------------------------------------------------------------- thumbprint

std::string lowerHex(const unsigned char* bytes, unsigned int length) {
    // High nibble first, two digits per byte, so 0x0A becomes 0a with its zero kept; this is the
    // reference the thumbprint is held against.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

// SHA-1 over the whole DER certificate, signature included, worked out apart from the checker.
std::string sha1OfDer(const X509* cert) {
    const std::vector<unsigned char> der = toDer(cert);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success; on failure length stays 0 and the empty result can never
    // match a 40-digit thumbprint.
    EXPECT_EQ(EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr), 1);
    return lowerHex(digest, length);
}

TEST(Thumbprint, Sha1OfDerInLowerCaseHexWithLeadingZeros) {
    // Certificates differ by serial (and by their ECDSA signature); keep going until
    // one digest starts with a byte below 0x10, which must keep its leading zero.
    bool sawLeadingZero = false;
    // With a one-in-sixteen chance that a digest starts with a zero digit, the loop nearly always
    // stops early; the cap of 400 serials only keeps a run finite.
    for (std::uint64_t serial = 1; serial <= 400 && !sawLeadingZero; ++serial) {
        CertProfile profile;
        profile.serial = Serial::of(serial);
        X509Ptr cert = selfSigned(profile);
        const std::string thumbprint = SSLChecker::extractCertificateInfo(cert.get()).thumbprint;
        // ASSERT stops at the first mismatch instead of repeating it for every serial.
        ASSERT_EQ(thumbprint, sha1OfDer(cert.get()));
        // 40 hex digits are the 20 bytes of a SHA-1 digest: no separators and no dropped zeros.
        ASSERT_EQ(thumbprint.size(), 40u);
        sawLeadingZero = thumbprint[0] == '0';
    }
    EXPECT_TRUE(sawLeadingZero);
}

// Compares with the openssl command line tool's fingerprint of the same PEM file; the tool must be
// reachable through the shell popen starts.
TEST(Thumbprint, MatchesTheOpenSslCommand) {
    X509Ptr cert = selfSigned(CertProfile{}, KeyType::Rsa2048);
    TempDir dir;
    writeCertPem(dir.file("cert.pem"), cert.get());
    // The path is wrapped in single quotes so spaces in the temporary directory survive the shell.
    const std::string command = "openssl x509 -noout -fingerprint -sha1 -in '" + dir.file("cert.pem") + "'";
    // With pclose as deleter the pipe is closed and the command waited for on every exit path,
    // including a failed ASSERT.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    // The fingerprint is the first line of the command's output.
    ASSERT_NE(fgets(line, sizeof line, pipe.get()), nullptr) << "openssl command produced nothing";
    std::string output(line);
    // "SHA1 Fingerprint=AB:CD:..." -> "abcd..."
    const std::size_t eq = output.find('=');
    ASSERT_NE(eq, std::string::npos) << output;
    std::string expected;
    // Keeps only the hex digits after '=' and lower-cases them, dropping the colons and the
    // newline.
    for (char c : output.substr(eq + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) expected.push_back(static_cast<char>(std::tolower(c)));
    EXPECT_EQ(SSLChecker::extractCertificateInfo(cert.get()).thumbprint, expected);
}

// ---------------------------------------------------------------- alternative names

struct SanCase {
    const char* label;
    // Entries in the order they are written to the extension.
    std::vector<San> sans;
    // Expected list, in certificate order.
    std::vector<std::string> expected;
};

// The cases fix the rules: only DNS and URI entries are listed, in certificate order, duplicates
// kept, empty values dropped, one pair of surrounding quotes removed while an unbalanced quote
// stays, backslashes doubled, and control and NUL bytes written as \XX.
std::vector<SanCase> sanCases() {
    return {
        {"no extension", {}, {}},
        {"only DNS names, in order",
         {San::dns("b.example"), San::ip("127.0.0.1"), San::email("x@a.example"), San::dns("a.example")},
         {"b.example", "a.example"}},
        {"URIs listed like DNS names; other types skipped",
         {San::uri("https://u.example/x"), San::dirNameOf(dn({{"CN", "d"}})), San::ip("::1"),
          San::otherName("1.3.6.1.4.1.311.20.2.3", "upn@example"), San::rid("1.2.3.4"), San::dns("d.example")},
         {"https://u.example/x", "d.example"}},
        {"no DNS or URI entries", {San::ip("10.0.0.1"), San::email("a@b.example")}, {}},
        {"duplicates kept", {San::dns("a.example"), San::dns("a.example")}, {"a.example", "a.example"}},
        {"surrounding quotes dropped", {San::dns("\"quoted.example\""), San::dns("\"\"")}, {"quoted.example", ""}},
        {"unbalanced quotes kept", {San::dns("\""), San::dns("\"a"), San::dns("a\"")}, {"\"", "\"a", "a\""}},
        {"empty value skipped", {San::dns(""), San::dns("x.example")}, {"x.example"}},
        {"backslash doubled", {San::dns("a\\b")}, {"a\\\\b"}},
        // IA5 bytes above 0x7F are read as Latin-1 and written as UTF-8.
        {"high bytes as UTF-8", {San::dns("\xFC")}, {"\xC3\xBC"}},
        {"control bytes escaped", {San::dns(std::string("a\r\nb\0c\x7f", 7))}, {"a\\0D\\0Ab\\00c\\7F"}},
    };
}

TEST(SubjectAltNames, DnsAndUriOnlyInCertificateOrder) {
    for (const SanCase& c : sanCases()) {
        CertProfile profile;
        profile.sans = c.sans;
        X509Ptr cert = selfSigned(profile);
        // The direct call and the record must give the same list for each case.
        EXPECT_EQ(SSLChecker::getSubjectAltNames(cert.get()), c.expected) << c.label;
        EXPECT_EQ(SSLChecker::extractCertificateInfo(cert.get()).subjectAltNames, c.expected) << c.label;
    }
}

// ---------------------------------------------------------------- the whole record

TEST(ExtractCertificateInfo, TypicalLeafOfAChain) {
    // A leaf issued by the first intermediate of a generated chain, read on its own:
    // extractCertificateInfo gets only the certificate.
    PkiProfile pkiProfile;
    pkiProfile.leafKey = KeyType::Rsa2048;
    pkiProfile.leafCommonName = "www.example.test";
    pkiProfile.leafSans = {San::dns("www.example.test"), San::ip("127.0.0.1"), San::dns("example.test")};
    // The OCSP URL is present only to show that building the record does not act on it.
    pkiProfile.leafOcspUrls = {"http://127.0.0.1:9/"};
    pkiProfile.leafNotBefore = CertTime::utcTime("250101000000Z");
    // An hour short of 90 days keeps remainingValidity at exactly 90 days, and the same time_t
    // gives the expected validTo.
    const std::time_t notAfter = std::time(nullptr) + 90 * kDay - kHour;
    pkiProfile.leafNotAfter = CertTime::at(notAfter);
    TestPki pki = makeTestPki(pkiProfile);

    const CertificateInfo info = SSLChecker::extractCertificateInfo(pki.leaf.cert.get());
    EXPECT_EQ(info.subject, "CN=www.example.test,O=Velkor Test,C=US");
    EXPECT_EQ(info.issuer, "CN=Velkor Test Intermediate 1,O=Velkor Test,C=US");
    EXPECT_EQ(info.serialNumber, "1000");
    EXPECT_EQ(info.validFrom, "2025-01-01 00:00:00");
    std::tm parts{};
    // OPENSSL_gmtime turns that time_t into UTC parts, so the expected text does not depend on the
    // local zone.
    OPENSSL_gmtime(&notAfter, &parts);
    char expectedValidTo[32];
    std::strftime(expectedValidTo, sizeof expectedValidTo, "%Y-%m-%d %H:%M:%S", &parts);
    EXPECT_EQ(info.validTo, expectedValidTo);
    EXPECT_EQ(info.remainingValidity, "90 days");
    // The leaf key is RSA while the signature is ECDSA: the signature comes from the issuer's key,
    // the public key fields from the leaf's own.
    EXPECT_EQ(info.signatureAlgorithm, "ecdsa-with-SHA256");
    EXPECT_EQ(info.publicKeyAlgorithm, "RSA");
    EXPECT_EQ(info.publicKeyBits, 2048);
    EXPECT_EQ(info.thumbprint, sha1OfDer(pki.leaf.cert.get()));
    // The IP entry between the two DNS names is left out.
    EXPECT_EQ(info.subjectAltNames, (std::vector<std::string>{"www.example.test", "example.test"}));
    // OCSP is the check procedure's business.
    EXPECT_FALSE(info.ocspChecked);
    EXPECT_EQ(info.ocspStatus, "");
    EXPECT_EQ(info.ocspResponderUrl, "");
    EXPECT_EQ(info.ocspResponseTime, "");
}

TEST(ExtractCertificateInfo, NoCertificateGivesTheAbsentTexts) {
    // A null certificate gets the fallback text each converter gives on null: empty names, serial
    // and thumbprint, Invalid time, Unknown, undefined and zero bits.
    const CertificateInfo info = SSLChecker::extractCertificateInfo(nullptr);
    EXPECT_EQ(info.subject, "");
    EXPECT_EQ(info.issuer, "");
    EXPECT_EQ(info.serialNumber, "");
    EXPECT_EQ(info.validFrom, "Invalid time");
    EXPECT_EQ(info.validTo, "Invalid time");
    EXPECT_EQ(info.remainingValidity, "Unknown");
    EXPECT_EQ(info.signatureAlgorithm, "undefined");
    EXPECT_EQ(info.publicKeyAlgorithm, "Unknown");
    EXPECT_EQ(info.publicKeyBits, 0);
    EXPECT_EQ(info.thumbprint, "");
    EXPECT_TRUE(info.subjectAltNames.empty());
}

}  // namespace
