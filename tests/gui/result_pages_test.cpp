// How a result is laid out on the four result pages.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/grid.h>
#include <wx/textctrl.h>

#include "colour_checks.h"
#include "gui_test_support.h"
#include "main_frame.h"
#include "main_frame_access.h"

namespace {

using Access = MainFrameTestAccess;

// A leaf with every field filled. Its subject holds multi-byte UTF-8, which the pages must show as
// text, not as raw bytes.
CertificateInfo leafInfo() {
    CertificateInfo info;
    info.subject = "CN=mailhost,O=M\xC3\xBCller GmbH,C=DE";
    info.issuer = "CN=Test Issuing CA,O=Test Org,C=DE";
    info.serialNumber = "4F1A2B3C5D6E";
    info.validFrom = "2024-01-15 08:00:00";
    info.validTo = "2024-04-14 07:59:59";
    info.remainingValidity = "89 days";
    info.signatureAlgorithm = "sha256WithRSAEncryption";
    info.publicKeyAlgorithm = "RSA";
    info.publicKeyBits = 2048;
    info.thumbprint = "0123456789abcdef0123456789abcdef01234567";
    info.subjectAltNames = {"mailhost", "mx1"};
    return info;
}

// A CA entry with only subject, issuer and expiry set; all other fields keep their defaults.
CertificateInfo caInfo(const std::string& subject) {
    CertificateInfo info;
    info.subject = subject;
    info.issuer = "CN=Test Root CA,O=Test Org,C=DE";
    info.validTo = "2029-01-01 00:00:00";
    return info;
}

class ResultPagesTest : public ::testing::Test {
protected:
    void SetUp() override { frame = new MainFrame("Velkor - SSL Certificate Checker"); }
    void TearDown() override {
        frame->Destroy();
        pumpEvents();
    }
    // Returns the text colour at a character position on the details page. If no explicit colour
    // is set there, it returns a default wxColour, which never equals a real one. A failing
    // GetStyle is recorded but does not stop the test.
    wxColour colourAt(long position) {
        wxTextAttr attr;
        EXPECT_TRUE(Access::detailsText(*frame)->GetStyle(position, attr));
        return attr.HasTextColour() ? attr.GetTextColour() : wxColour();
    }
    MainFrame* frame = nullptr;
};

TEST_F(ResultPagesTest, DetailsPageListsEveryField) {
    Access::displayCertificateInfo(*frame, leafInfo());
    wxTextCtrl* details = Access::detailsText(*frame);
    const wxString expected = wxString::FromUTF8(
        "Certificate Information:\n\n"
        "Subject: CN=mailhost,O=M\xC3\xBCller GmbH,C=DE\n\n"
        "Issuer: CN=Test Issuing CA,O=Test Org,C=DE\n\n"
        "Serial Number: 4F1A2B3C5D6E\n"
        "Valid From: 2024-01-15 08:00:00\n"
        "Valid To: 2024-04-14 07:59:59\n"
        "Remaining Validity: 89 days\n"
        "Signature Algorithm: sha256WithRSAEncryption\n"
        "Public Key: RSA, 2048 bits\n"
        "Thumbprint (SHA-1): 0123456789abcdef0123456789abcdef01234567\n"
        "Subject Alternative Names:\n"
        "  mailhost\n"
        "  mx1\n");
    // The exact layout: blank lines after the header, subject and issuer, one line per other
    // field, and each alternative name on its own line indented by two spaces.
    EXPECT_EQ(details->GetValue(), expected);
    // An insertion point of 0 leaves the page showing its top after it is filled.
    EXPECT_EQ(details->GetInsertionPoint(), 0);

    // Under a verdict that is not good, the remaining validity is in the page's own colour.
    EXPECT_EQ(colourAt(expected.Find("89 days")), details->GetForegroundColour());
}

// Green, readable on the page, only under a good verdict; an expired
// certificate's in the red of failures, whatever the verdict.
TEST_F(ResultPagesTest, RemainingValidityIsGreenOnlyUnderAGoodVerdict) {
    const wxColour page = Access::detailsText(*frame)->GetBackgroundColour();
    // The mark is set before the display call, because colours are chosen as the text is written.
    Access::setResultMark(*frame, VerdictMark::Good);
    Access::displayCertificateInfo(*frame, leafInfo());
    const wxString text = Access::detailsText(*frame)->GetValue();
    const long valueStart = text.Find("89 days");
    const wxColour green = colourAt(valueStart);
    EXPECT_TRUE(isGreen(green)) << green.GetAsString(wxC2S_HTML_SYNTAX);
    EXPECT_GE(contrastRatio(green, page), 4.5);
    // "89 days" has 7 characters, so offset 7 is the line break that ends the value, and offset 8
    // starts the next line.
    EXPECT_EQ(colourAt(valueStart + 7), green) << "its line break too";
    // Only the value is coloured, not its label.
    EXPECT_NE(colourAt(text.Find("Remaining Validity: ")), green);
    EXPECT_NE(colourAt(valueStart + 8), green);  // "Signature Algorithm" after the green line break

    for (VerdictMark mark : {VerdictMark::Good, VerdictMark::Bad, VerdictMark::None}) {
        // The page is cleared between rounds, so Find locates this round's "Expired" and not an
        // earlier one.
        Access::detailsText(*frame)->Clear();
        Access::setResultMark(*frame, mark);
        CertificateInfo expired = leafInfo();
        expired.remainingValidity = "Expired";
        Access::displayCertificateInfo(*frame, expired);
        const long at = Access::detailsText(*frame)->GetValue().Find("Expired");
        const wxColour red = colourAt(at);
        EXPECT_TRUE(isRed(red)) << red.GetAsString(wxC2S_HTML_SYNTAX);
        EXPECT_GE(contrastRatio(red, page), 4.5);
        // "Expired" also has 7 characters, so offset 7 is again its line break.
        EXPECT_EQ(colourAt(at + 7), red) << "its line break too";
    }
}

TEST_F(ResultPagesTest, DetailsPageEdgeValues) {
    CertificateInfo info = leafInfo();
    info.subject = "CN=\xC3\x28";  // not UTF-8
    info.remainingValidity = "Expired";
    info.publicKeyAlgorithm = "Unknown";
    // A key size of zero is still printed, as "0 bits".
    info.publicKeyBits = 0;
    info.subjectAltNames.clear();
    Access::displayCertificateInfo(*frame, info);
    const wxString text = Access::detailsText(*frame)->GetValue();
    // One bad byte costs one replacement character, not the whole line.
    EXPECT_NE(text.Find(wxString::FromUTF8("\nSubject: CN=\xEF\xBF\xBD(\n\n")), wxNOT_FOUND);
    EXPECT_NE(text.Find("\nPublic Key: Unknown, 0 bits\n"), wxNOT_FOUND);
    // With no alternative names, the heading stays and ends the page with nothing after it.
    EXPECT_TRUE(text.EndsWith("Subject Alternative Names:\n"));
}

TEST_F(ResultPagesTest, ChainGridShowsOneRowPerCertificateFromPositionZero) {
    CertificateChain chain;
    chain.certificates = {leafInfo(), caInfo("CN=Test Issuing CA,O=Test Org,C=DE"), caInfo("CN=\xFF")};
    Access::displayCertificateChain(*frame, chain);
    wxGrid* grid = Access::chainGrid(*frame);
    ASSERT_EQ(grid->GetNumberRows(), 3);
    // Positions count from 0, starting at the leaf, which is first in the chain.
    EXPECT_EQ(grid->GetCellValue(0, 0), "0");
    EXPECT_EQ(grid->GetCellValue(0, 1), wxString::FromUTF8("CN=mailhost,O=M\xC3\xBCller GmbH,C=DE"));
    EXPECT_EQ(grid->GetCellValue(0, 2), "CN=Test Issuing CA,O=Test Org,C=DE");
    EXPECT_EQ(grid->GetCellValue(0, 3), "2024-04-14 07:59:59");
    EXPECT_EQ(grid->GetCellValue(1, 0), "1");
    EXPECT_EQ(grid->GetCellValue(1, 1), "CN=Test Issuing CA,O=Test Org,C=DE");
    EXPECT_EQ(grid->GetCellValue(2, 0), "2");
    EXPECT_EQ(grid->GetCellValue(2, 1), wxString::FromUTF8("CN=\xEF\xBF\xBD"));  // invalid UTF-8 marked, not dropped

    // Showing a shorter chain removes the old rows instead of leaving stale ones below.
    CertificateChain shorter;
    shorter.certificates = {caInfo("CN=only")};
    Access::displayCertificateChain(*frame, shorter);
    ASSERT_EQ(grid->GetNumberRows(), 1);
    EXPECT_EQ(grid->GetCellValue(0, 0), "0");
    EXPECT_EQ(grid->GetCellValue(0, 1), "CN=only");
}

TEST_F(ResultPagesTest, OcspPageShowsDetailsOnlyWhenChecked) {
    CertificateInfo info = leafInfo();
    info.ocspStatus = "Good";
    info.ocspResponderUrl = "http://127.0.0.1:8080/ocsp";
    info.ocspResponseTime = "85ms";
    Access::displayOcspInfo(*frame, info);
    // When ocspChecked is false, only the heading is written; the status, URL and time set above
    // are left out.
    EXPECT_EQ(Access::ocspText(*frame)->GetValue(), "OCSP Status: Disabled\n\n");

    info.ocspChecked = true;
    Access::displayOcspInfo(*frame, info);
    EXPECT_EQ(Access::ocspText(*frame)->GetValue(),
              "OCSP Status: Enabled\n\nStatus: Good\nResponder URL: http://127.0.0.1:8080/ocsp\n"
              "Response Time: 85ms\n");
}

TEST_F(ResultPagesTest, TracePageListsEntriesInOrder) {
    // An empty trace still writes the heading and a blank line.
    Access::displaySslTrace(*frame, {});
    EXPECT_EQ(Access::traceText(*frame)->GetValue(), "SSL Handshake Trace:\n\n");

    // Each entry is followed by one newline and written as it stands, so an entry that contains
    // line breaks shows as several lines.
    Access::displaySslTrace(*frame, {"SSL handshake started", "SSL state: before SSL initialization",
                                     "SSL handshake completed\nProtocol version: TLSv1.3\nCipher suite: X"});
    EXPECT_EQ(Access::traceText(*frame)->GetValue(),
              "SSL Handshake Trace:\n\nSSL handshake started\nSSL state: before SSL initialization\n"
              "SSL handshake completed\nProtocol version: TLSv1.3\nCipher suite: X\n");
}

}  // namespace
