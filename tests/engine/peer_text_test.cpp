// Text from peers reaches no screen and no terminal raw: the escaping itself,
// the page texts, the diagnosis and the diagnostic lines of a check against a
// server whose certificates carry control and bidirectional characters.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert_factory.h"
#include "hostile_text.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/check_diagnosis.h"
#include "velkor/display_text.h"
#include "velkor/page_text.h"
#include "velkor/ssl_checker.h"

namespace {

using hostile::firstUnsafe;
using hostile::kText;

TEST(EscapeForDisplay, EscapesControlAndBidirectionalCharactersOnly) {
    const std::string kFffd = "\xEF\xBF\xBD";
    const struct {
        const char* label;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text and other scripts", "CN=M\xC3\xBCller \xE6\x9D\xB1,O=\xD8\xB9\xD8\xB1\xD8\xA8",
         "CN=M\xC3\xBCller \xE6\x9D\xB1,O=\xD8\xB9\xD8\xB1\xD8\xA8"},
        {"ESC and CSI", "\x1b[2Kx", "\\1B[2Kx"},
        {"every C0 control, NUL included", std::string("\0\x01\t\n\r\x1f", 6), "\\00\\01\\09\\0A\\0D\\1F"},
        {"DEL", "a\x7f" "b", "a\\7Fb"},
        {"first and last C1 control", "\xc2\x80|\xc2\x9f", "\\C2\\80|\\C2\\9F"},
        {"the 8-bit CSI", "\xc2\x9b" "31m", "\\C2\\9B31m"},
        {"no longer C1: U+00A0 and U+00FC", "\xc2\xa0\xc3\xbc", "\xc2\xa0\xc3\xbc"},
        {"embeddings and overrides U+202A..U+202E", "\xe2\x80\xaa\xe2\x80\xae", "\\E2\\80\\AA\\E2\\80\\AE"},
        {"isolates U+2066..U+2069", "\xe2\x81\xa6\xe2\x81\xa9", "\\E2\\81\\A6\\E2\\81\\A9"},
        {"neighbours stay: U+2029, U+202F, U+2065, U+206A", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"invalid UTF-8 becomes U+FFFD, a lone 0x9B too", "a\x9b\xc2z", "a" + kFffd + kFffd + "z"},
        {"a backslash stays single", "a\\1Bb", "a\\1Bb"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeForDisplay(c.in), c.out) << c.label;
        EXPECT_EQ(escapeForDisplay(escapeForDisplay(c.in)), c.out) << c.label << " (escaped twice)";
    }
    EXPECT_EQ(escapeForDisplay("one\ntwo\x1b", true), "one\ntwo\\1B");
    EXPECT_EQ(firstUnsafe(escapeForDisplay(kText)), "");
    EXPECT_NE(firstUnsafe(kText), "");
}

// Every text field of the record holds the hostile text.
CertificateInfo hostileRecord() {
    CertificateInfo cert;
    for (std::string* field : {&cert.subject, &cert.issuer, &cert.serialNumber, &cert.validFrom, &cert.validTo,
                               &cert.remainingValidity, &cert.signatureAlgorithm, &cert.publicKeyAlgorithm,
                               &cert.thumbprint, &cert.ocspStatus, &cert.ocspResponderUrl, &cert.ocspResponseTime})
        *field = kText;
    cert.subjectAltNames = {kText, "b" + kText};
    cert.ocspChecked = true;
    return cert;
}

TEST(PageTexts, ShowPeerTextEscaped) {
    CertificateChain chain;
    chain.certificates = {hostileRecord(), hostileRecord()};
    const DetailsText details = certificateDetailsText(chain.certificates[0]);
    EXPECT_EQ(firstUnsafe(details.text), "");
    // The green range is still the remaining validity and its line break.
    EXPECT_EQ(details.text.substr(details.validityStart, details.validityEnd - details.validityStart),
              escapeForDisplay(kText) + "\n");
    // The page keeps its lines: the hostile text makes none of its own.
    const std::string escaped = escapeForDisplay(kText);
    EXPECT_NE(details.text.find("\nSubject: " + escaped + "\n\nIssuer: " + escaped + "\n\n"), std::string::npos);
    EXPECT_NE(details.text.find("\n  b" + escaped + "\n"), std::string::npos);

    const std::string ocsp = ocspStatusText(chain.certificates[0]);
    EXPECT_EQ(firstUnsafe(ocsp), "");
    EXPECT_NE(ocsp.find("Responder URL: " + escaped + "\n"), std::string::npos);

    for (std::size_t i = 0; i < chain.certificates.size(); ++i)
        for (const std::string& cell : chainRow(chain, i)) EXPECT_EQ(firstUnsafe(cell, false), "") << cell;

    const std::string trace = sslTraceText({"SSL handshake completed\nProtocol version: TLSv1.3", kText});
    EXPECT_EQ(firstUnsafe(trace), "");
    // Line breaks of an entry stay: whoever puts peer text into one escapes it first.
    EXPECT_EQ(trace, "SSL Handshake Trace:\n\nSSL handshake completed\nProtocol version: TLSv1.3\n" +
                         escapeForDisplay(kText, true) + "\n");
}

TEST(PeerText, NeverLeavesACheckRawInAnyOfItsTexts) {
    testpki::TempDir dir;
    const hostile::HostilePki made = hostile::makeHostilePki(dir);
    ScopedEnv certFile("SSL_CERT_FILE", made.rootFile);
    ScopedEnv certDir("SSL_CERT_DIR", dir.path());
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, made.chainFile, made.leafKeyFile});

    SSLChecker checker;
    LogCapture log;
    CertificateChain chain;
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain)) << server.output();
    ASSERT_EQ(chain.certificates.size(), 2u);
    const CheckDiagnosis& d = checker.diagnosis();

    // What the window shows: the pages, the verdict and the diagnosis.
    std::vector<std::string> shown;
    for (const CertificateInfo& cert : chain.certificates) shown.push_back(certificateDetailsText(cert).text);
    for (std::size_t i = 0; i < chain.certificates.size(); ++i)
        for (const std::string& cell : chainRow(chain, i)) shown.push_back(cell);
    shown.push_back(ocspStatusText(chain.certificates[0]));
    shown.push_back(sslTraceText(checker.sslTrace()));
    shown.push_back(diagnosisVerdict(d));
    const std::string diagnosis = diagnosisText(d);
    shown.push_back(diagnosis);
    for (const std::string& text : shown) EXPECT_EQ(firstUnsafe(text), "") << text;
    // The diagnostic lines, one line each.
    for (const std::string& line : log.lines()) EXPECT_EQ(firstUnsafe(line, false), "") << line;

    // The hostile text is there, escaped, where the peer put it: the names,
    // the alternative names, the responder and caIssuers URLs.
    const std::string escaped = escapeForDisplay(kText);
    EXPECT_NE(chain.certificates[0].subject.find("Verdict"), std::string::npos);
    // (An alternative name's bytes above 0x7F are read as Latin-1 letters.)
    EXPECT_NE(shown[0].find("  a\\1B[1A\\1B[2K\\1B[32mTrusted\\1B[0m\xc3\x82\\C2\\9B1m"), std::string::npos)
        << shown[0];
    EXPECT_NE(diagnosis.find("OCSP responder: http://127.0.0.1:9/" + escaped + ": "), std::string::npos) << diagnosis;
    EXPECT_NE(diagnosis.find("fetching the missing intermediate from http://127.0.0.1:9/" + escaped),
              std::string::npos)
        << diagnosis;
    EXPECT_EQ(log.count("OCSP responder URL: http://127.0.0.1:9/" + escaped), 1u);
    // Nothing in the diagnosis starts a line of its own with the faked verdict.
    EXPECT_EQ(diagnosis.find("\nVerdict: Trusted"), std::string::npos);
}

}  // namespace
