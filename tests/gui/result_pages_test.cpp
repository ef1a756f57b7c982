// How a result is laid out on the four result pages.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/grid.h>
#include <wx/textctrl.h>

#include "gui_test_support.h"
#include "main_frame.h"
#include "main_frame_access.h"

namespace {

using Access = MainFrameTestAccess;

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
    wxColour colourAt(long position) {
        wxTextAttr attr;
        EXPECT_TRUE(Access::detailsText(*frame)->GetStyle(position, attr));
        return attr.HasTextColour() ? attr.GetTextColour() : wxColour();
    }
    MainFrame* frame = nullptr;
};

TEST_F(ResultPagesTest, DetailsPageListsEveryFieldWithGreenRemainingValidity) {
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
    EXPECT_EQ(details->GetValue(), expected);
    EXPECT_EQ(details->GetInsertionPoint(), 0);

    const long valueStart = expected.Find("89 days");
    const long labelStart = expected.Find("Remaining Validity: ");
    const wxColour green(11, 114, 30);
    EXPECT_EQ(colourAt(valueStart), green);
    EXPECT_EQ(colourAt(valueStart + 6), green);
    EXPECT_NE(colourAt(labelStart), green);
    EXPECT_NE(colourAt(valueStart + 8), green);  // "Signature Algorithm" after the green line break
}

TEST_F(ResultPagesTest, DetailsPageEdgeValues) {
    CertificateInfo info = leafInfo();
    info.subject = "CN=\xC3\x28";  // not UTF-8
    info.remainingValidity = "Expired";
    info.publicKeyAlgorithm = "Unknown";
    info.publicKeyBits = 0;
    info.subjectAltNames.clear();
    Access::displayCertificateInfo(*frame, info);
    const wxString text = Access::detailsText(*frame)->GetValue();
    // One bad byte costs one replacement character, not the whole line.
    EXPECT_NE(text.Find(wxString::FromUTF8("\nSubject: CN=\xEF\xBF\xBD(\n\n")), wxNOT_FOUND);
    EXPECT_NE(text.Find("\nPublic Key: Unknown, 0 bits\n"), wxNOT_FOUND);
    EXPECT_TRUE(text.EndsWith("Subject Alternative Names:\n"));
    // An expired certificate's remaining validity is in the red of failures, not the green of a valid one.
    EXPECT_EQ(colourAt(text.Find("Expired")), wxColour(255, 0, 0));
    EXPECT_EQ(colourAt(text.Find("Expired") + 7), wxColour(255, 0, 0)) << "its line break too";
    EXPECT_NE(colourAt(text.Find("Remaining Validity: ")), wxColour(255, 0, 0));
}

TEST_F(ResultPagesTest, ChainGridShowsOneRowPerCertificateFromPositionZero) {
    CertificateChain chain;
    chain.certificates = {leafInfo(), caInfo("CN=Test Issuing CA,O=Test Org,C=DE"), caInfo("CN=\xFF")};
    Access::displayCertificateChain(*frame, chain);
    wxGrid* grid = Access::chainGrid(*frame);
    ASSERT_EQ(grid->GetNumberRows(), 3);
    EXPECT_EQ(grid->GetCellValue(0, 0), "0");
    EXPECT_EQ(grid->GetCellValue(0, 1), wxString::FromUTF8("CN=mailhost,O=M\xC3\xBCller GmbH,C=DE"));
    EXPECT_EQ(grid->GetCellValue(0, 2), "CN=Test Issuing CA,O=Test Org,C=DE");
    EXPECT_EQ(grid->GetCellValue(0, 3), "2024-04-14 07:59:59");
    EXPECT_EQ(grid->GetCellValue(1, 0), "1");
    EXPECT_EQ(grid->GetCellValue(1, 1), "CN=Test Issuing CA,O=Test Org,C=DE");
    EXPECT_EQ(grid->GetCellValue(2, 0), "2");
    EXPECT_EQ(grid->GetCellValue(2, 1), wxString::FromUTF8("CN=\xEF\xBF\xBD"));  // invalid UTF-8 marked, not dropped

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
    EXPECT_EQ(Access::ocspText(*frame)->GetValue(), "OCSP Status: Disabled\n\n");

    info.ocspChecked = true;
    Access::displayOcspInfo(*frame, info);
    EXPECT_EQ(Access::ocspText(*frame)->GetValue(),
              "OCSP Status: Enabled\n\nStatus: Good\nResponder URL: http://127.0.0.1:8080/ocsp\n"
              "Response Time: 85ms\n");
}

TEST_F(ResultPagesTest, TracePageListsEntriesInOrder) {
    Access::displaySslTrace(*frame, {});
    EXPECT_EQ(Access::traceText(*frame)->GetValue(), "SSL Handshake Trace:\n\n");

    Access::displaySslTrace(*frame, {"SSL handshake started", "SSL state: before SSL initialization",
                                     "SSL handshake completed\nProtocol version: TLSv1.3\nCipher suite: X"});
    EXPECT_EQ(Access::traceText(*frame)->GetValue(),
              "SSL Handshake Trace:\n\nSSL handshake started\nSSL state: before SSL initialization\n"
              "SSL handshake completed\nProtocol version: TLSv1.3\nCipher suite: X\n");
}

}  // namespace
