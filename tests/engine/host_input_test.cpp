// Normalising what the user typed into a host and a port.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "velkor/host_input.h"

namespace {

struct NormalizeCase {
    const char* hostText;
    const char* portText;
    InputError error;
    const char* host;
    int port;
    std::optional<std::string> embeddedPort;
};

void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << '"' << c.hostText << "\" port \"" << c.portText << '"'; }

class NormalizeCheckInput : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeCheckInput, GivesHostPortAndError) {
    const NormalizeCase& c = GetParam();
    const CheckTarget target = normalizeCheckInput(c.hostText, c.portText);
    EXPECT_EQ(target.error, c.error);
    if (c.error != InputError::None) return;
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    EXPECT_EQ(target.embeddedPort, c.embeddedPort);
}

constexpr InputError kOk = InputError::None;
constexpr InputError kNoHost = InputError::MissingHost;
constexpr InputError kBadPort = InputError::InvalidPort;

INSTANTIATE_TEST_SUITE_P(UrlParts, NormalizeCheckInput, ::testing::Values(
    NormalizeCase{"192.0.2.10", "443", kOk, "192.0.2.10", 443, std::nullopt},
    NormalizeCase{"tls://192.0.2.10/status?x=1", "443", kOk, "192.0.2.10", 443, std::nullopt},
    NormalizeCase{"tls://192.0.2.10:993/path", "443", kOk, "192.0.2.10", 993, "993"},
    NormalizeCase{"mailhost?a=1", "443", kOk, "mailhost", 443, std::nullopt},
    NormalizeCase{"mailhost?a=1/b", "443", kOk, "mailhost?a=1", 443, std::nullopt},
    NormalizeCase{"https://a://b", "443", kOk, "a", 443, std::nullopt},
    NormalizeCase{"   ", "443", kOk, "   ", 443, std::nullopt},
    NormalizeCase{"https://B\xC3\xBC" "cher.example:8443/x", "443", kOk, "xn--bcher-kva.example", 8443, "8443"}));

// Internationalised names go out as their IDNA A-label; one IDNA refuses is no host.
INSTANTIATE_TEST_SUITE_P(InternationalNames, NormalizeCheckInput, ::testing::Values(
    NormalizeCase{"b\xC3\xBC" "cher.example", "443", kOk, "xn--bcher-kva.example", 443, std::nullopt},
    NormalizeCase{"\xE6\x97\xA5\xE6\x9C\xAC.example", "443", kOk, "xn--wgv71a.example", 443, std::nullopt},
    NormalizeCase{"stra\xC3\x9F" "e.example", "443", kOk, "xn--strae-oqa.example", 443, std::nullopt},
    NormalizeCase{"xn--bcher-kva.example", "443", kOk, "xn--bcher-kva.example", 443, std::nullopt},
    NormalizeCase{"\xE2\x98\x83\xE2\x80\x8D.example", "443", kNoHost, "", 0, std::nullopt},
    NormalizeCase{"b\xC3\xBC" "cher\xFF.example", "443", kNoHost, "", 0, std::nullopt}));

// A valid embedded port wins over the port field; an invalid one is an error, not ignored.
INSTANTIATE_TEST_SUITE_P(EmbeddedPort, NormalizeCheckInput, ::testing::Values(
    NormalizeCase{"mailhost:0", "443", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"mailhost:abc", "443", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"localhost:70000", "443", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"mailhost:65536", "443", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"mailhost:", "443", kOk, "mailhost", 443, std::nullopt},
    NormalizeCase{"mailhost:65535", "443", kOk, "mailhost", 65535, "65535"},
    NormalizeCase{"mailhost: +25", "443", kOk, "mailhost", 25, " +25"},
    NormalizeCase{"mailhost:25", "abc", kOk, "mailhost", 25, "25"},
    NormalizeCase{"mailhost:abc", "abc", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"a:1:2", "443", kBadPort, "", 0, std::nullopt}));

// IPv6 literals: a bracketed one keeps its brackets and its port follows "]:";
// a bare one is taken whole, bracketed, with the port field's port.
INSTANTIATE_TEST_SUITE_P(Ipv6Literal, NormalizeCheckInput, ::testing::Values(
    NormalizeCase{"[::1]:993", "443", kOk, "[::1]", 993, "993"},
    NormalizeCase{"[2001:db8::1]", "443", kOk, "[2001:db8::1]", 443, std::nullopt},
    NormalizeCase{"tls://[2001:db8::1]:8443/x", "443", kOk, "[2001:db8::1]", 8443, "8443"},
    NormalizeCase{"[::1]:0", "443", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"::1", "8443", kOk, "[::1]", 8443, std::nullopt},
    NormalizeCase{"2001:db8::1", "443", kOk, "[2001:db8::1]", 443, std::nullopt},
    NormalizeCase{"fe80::1%eth0", "443", kOk, "[fe80::1%eth0]", 443, std::nullopt},
    NormalizeCase{"https://2001:db8::1/x", "443", kOk, "[2001:db8::1]", 443, std::nullopt},
    NormalizeCase{"::ffff:192.0.2.1", "443", kOk, "[::ffff:192.0.2.1]", 443, std::nullopt},
    NormalizeCase{"fe80::1%", "443", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"::g", "443", kNoHost, "", 0, std::nullopt}));

INSTANTIATE_TEST_SUITE_P(PortField, NormalizeCheckInput, ::testing::Values(
    NormalizeCase{"h", "1", kOk, "h", 1, std::nullopt},
    NormalizeCase{"h", "65535", kOk, "h", 65535, std::nullopt},
    NormalizeCase{"h", "  443", kOk, "h", 443, std::nullopt},
    NormalizeCase{"h", "+443", kOk, "h", 443, std::nullopt},
    NormalizeCase{"h", "0", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"h", "65536", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"h", "443 ", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"h", "https", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"h", "", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"h", "-443", kBadPort, "", 0, std::nullopt},
    NormalizeCase{"h", "99999999999999999999", kBadPort, "", 0, std::nullopt}));

INSTANTIATE_TEST_SUITE_P(MissingHost, NormalizeCheckInput, ::testing::Values(
    NormalizeCase{"", "443", kNoHost, "", 0, std::nullopt},
    NormalizeCase{"", "abc", kNoHost, "", 0, std::nullopt},
    NormalizeCase{"tls://", "443", kNoHost, "", 0, std::nullopt},
    NormalizeCase{"tls:///path", "443", kNoHost, "", 0, std::nullopt},
    NormalizeCase{":993", "443", kNoHost, "", 0, std::nullopt},
    NormalizeCase{"?q", "443", kNoHost, "", 0, std::nullopt},
    // Not UTF-8, so no name IDNA can convert: no host, rather than an empty one.
    NormalizeCase{"brch\xc3" "192.0.2\xbc" "e.example", "443", kNoHost, "", 0, std::nullopt}));

// A name DNS cannot carry is refused here, before any name server is asked
// about it: 253 characters without the final dot, 63 between dots.
const std::string kLabel63(63, 'a');
const std::string kName253 = kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(61, 'b');
const std::string kName254 = kName253 + "c";
const std::string kName312 = std::string(312, 'x');
const std::string kLabel64 = std::string(64, 'a') + ".example";
const std::string kLongUnicodeLabel = std::string(60, 'a') + "\xC3\xBC" ".example";  // its A-label is longer than 63
const std::string kLongUnicodeName = "\xC3\xBC." + kName253;
const std::string kName253Dot = kName253 + ".";
const std::string kName253Url = "https://" + kName253 + ":8443/x";
const std::string kLabel63Name = kLabel63 + ".example";
const std::string kName312Port = kName312 + ":443";
constexpr InputError kTooLong = InputError::HostNameTooLong;
constexpr InputError kLabelTooLong = InputError::HostLabelTooLong;

INSTANTIATE_TEST_SUITE_P(DnsLengths, NormalizeCheckInput, ::testing::Values(
    NormalizeCase{kName253.c_str(), "443", kOk, kName253.c_str(), 443, std::nullopt},
    NormalizeCase{kName253Dot.c_str(), "443", kOk, kName253Dot.c_str(), 443, std::nullopt},
    NormalizeCase{kName253Url.c_str(), "443", kOk, kName253.c_str(), 8443, "8443"},
    NormalizeCase{kLabel63Name.c_str(), "443", kOk, kLabel63Name.c_str(), 443, std::nullopt},
    NormalizeCase{kName254.c_str(), "443", kTooLong, "", 0, std::nullopt},
    NormalizeCase{kName312.c_str(), "443", kTooLong, "", 0, std::nullopt},
    NormalizeCase{kName312Port.c_str(), "abc", kTooLong, "", 0, std::nullopt},
    NormalizeCase{kLabel64.c_str(), "443", kLabelTooLong, "", 0, std::nullopt},
    NormalizeCase{kLongUnicodeLabel.c_str(), "443", kLabelTooLong, "", 0, std::nullopt},
    NormalizeCase{kLongUnicodeName.c_str(), "443", kTooLong, "", 0, std::nullopt}));

TEST(InputErrorMessage, NamesWhatToFix) {
    EXPECT_STREQ(inputErrorMessage(InputError::MissingHost), "Please enter a hostname or IP address");
    EXPECT_STREQ(inputErrorMessage(InputError::InvalidPort), "Please enter a valid port number (1-65535)");
    EXPECT_STREQ(inputErrorMessage(InputError::HostNameTooLong),
                 "The host name is longer than a DNS name may be (253 characters)");
    EXPECT_STREQ(inputErrorMessage(InputError::HostLabelTooLong),
                 "A part of the host name between dots is longer than DNS allows (63 characters)");
    EXPECT_STREQ(inputErrorMessage(InputError::None), "");
}

}  // namespace

// A scheme of a protocol that starts TLS on request selects it, and its
// well-known port when the URL names none; other schemes are dropped as before.
struct SchemeCase {
    const char* hostText;
    const char* portText;
    const char* host;
    int port;
    StartTls startTls;
    bool portFromScheme;
};

void PrintTo(const SchemeCase& c, std::ostream* os) { *os << '"' << c.hostText << "\" port \"" << c.portText << '"'; }

class SchemeSelection : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(SchemeSelection, KeepsWhatTheSchemeSelects) {
    const SchemeCase& c = GetParam();
    const CheckTarget target = normalizeCheckInput(c.hostText, c.portText);
    ASSERT_EQ(target.error, InputError::None);
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    EXPECT_EQ(target.startTls, c.startTls);
    EXPECT_EQ(target.portFromScheme, c.portFromScheme);
}

INSTANTIATE_TEST_SUITE_P(Schemes, SchemeSelection, ::testing::Values(
    SchemeCase{"smtp://mail.example.org", "443", "mail.example.org", 25, StartTls::Smtp, true},
    SchemeCase{"SMTP://mail.example.org/", "443", "mail.example.org", 25, StartTls::Smtp, true},
    SchemeCase{"submission://mail.example.org", "443", "mail.example.org", 587, StartTls::Smtp, true},
    SchemeCase{"smtp://localhost:2525", "443", "localhost", 2525, StartTls::Smtp, false},
    SchemeCase{"imap://mail.example.org/INBOX", "443", "mail.example.org", 143, StartTls::Imap, true},
    SchemeCase{"pop3://mail.example.org", "443", "mail.example.org", 110, StartTls::Pop3, true},
    SchemeCase{"ftp://files.example.org/pub/x.tar", "443", "files.example.org", 21, StartTls::Ftp, true},
    SchemeCase{"ldap://dir.example.org/dc=example,dc=org?cn", "443", "dir.example.org", 389, StartTls::Ldap, true},
    SchemeCase{"xmpp://chat.example.org", "443", "chat.example.org", 5222, StartTls::Xmpp, true},
    SchemeCase{"postgres://db.example.org/app", "443", "db.example.org", 5432, StartTls::Postgres, true},
    SchemeCase{"postgresql://app:s3cret@db.example.org:6432/app", "443", "db.example.org", 6432, StartTls::Postgres, false},
    SchemeCase{"mysql://root@[2001:db8::1]/app", "443", "[2001:db8::1]", 3306, StartTls::Mysql, true},
    SchemeCase{"nntp://news.example.org", "443", "news.example.org", 119, StartTls::Nntp, true},
    SchemeCase{"sieve://mail.example.org", "443", "mail.example.org", 4190, StartTls::Sieve, true},
    SchemeCase{"rdp://desk.example.org", "443", "desk.example.org", 3389, StartTls::Rdp, true},
    // Other schemes keep the typed port and choose nothing.
    SchemeCase{"https://www.example.org", "8443", "www.example.org", 8443, StartTls::Auto, false},
    SchemeCase{"imaps://mail.example.org", "993", "mail.example.org", 993, StartTls::Auto, false},
    SchemeCase{"mail.example.org:587", "443", "mail.example.org", 587, StartTls::Auto, false}));

TEST(SchemeSelection, AnInvalidPortInTheUrlIsStillRefused) {
    EXPECT_EQ(normalizeCheckInput("smtp://mail.example.org:0", "443").error, InputError::InvalidPort);
    EXPECT_EQ(normalizeCheckInput("smtp://", "443").error, InputError::MissingHost);
    EXPECT_EQ(normalizeCheckInput("postgres://user@/db", "443").error, InputError::MissingHost);
}

// Ports pick a protocol only when nothing else does; implicit-TLS ports stay direct.
TEST(StartTlsChoice, ByPortNameAndScheme) {
    const std::pair<int, StartTls> ports[] = {
        {25, StartTls::Smtp},     {587, StartTls::Smtp},  {24, StartTls::Lmtp},  {110, StartTls::Pop3},
        {143, StartTls::Imap},    {21, StartTls::Ftp},    {389, StartTls::Ldap}, {5222, StartTls::Xmpp},
        {5269, StartTls::XmppServer}, {5432, StartTls::Postgres}, {3306, StartTls::Mysql}, {119, StartTls::Nntp},
        {4190, StartTls::Sieve},  {3389, StartTls::Rdp},  {443, StartTls::None}, {465, StartTls::None},
        {993, StartTls::None},    {995, StartTls::None},  {636, StartTls::None}, {990, StartTls::None},
        {5061, StartTls::None},   {8443, StartTls::None}, {2525, StartTls::None}};
    for (const auto& [port, protocol] : ports) EXPECT_EQ(startTlsForPort(port), protocol) << port;
    EXPECT_EQ(resolveStartTls(StartTls::Auto, 25), StartTls::Smtp);
    EXPECT_EQ(resolveStartTls(StartTls::None, 25), StartTls::None);
    EXPECT_EQ(resolveStartTls(StartTls::Imap, 443), StartTls::Imap);

    for (const std::string& name : startTlsNames()) {
        const std::optional<StartTls> protocol = startTlsFromName(name);
        ASSERT_TRUE(protocol) << name;
        if (name == startTlsName(*protocol)) continue;  // an alias names another's protocol
        EXPECT_TRUE(name == "submission" || name == "postgresql" || name == "managesieve") << name;
    }
    EXPECT_EQ(startTlsFromName("XMPP-Server"), StartTls::XmppServer);
    EXPECT_FALSE(startTlsFromName("smtps"));
    EXPECT_FALSE(startTlsFromName(""));
    EXPECT_FALSE(startTlsForScheme("https"));
    EXPECT_FALSE(startTlsForScheme("xmpp-server"));  // no URL scheme of that name
    EXPECT_FALSE(startTlsForScheme("managesieve"));
}
