// Checks from the window against real local servers.
#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <netdb.h>
#include <wx/button.h>
#include <wx/statusbr.h>

#include "cert_factory.h"
#include "cli_diagnosis.h"
#include "colour_checks.h"
#include "gui_test_support.h"
#include "log_capture.h"
#include "main_frame.h"
#include "main_frame_access.h"
#include "message_box_recorder.h"
#include "net/network_wait.h"
#include "scoped_env.h"
#include "starttls_servers.h"
#include "test_peers.h"
#include "velkor/ssl_checker.h"

namespace {

using Access = MainFrameTestAccess;
using namespace std::chrono_literals;

// Fixture giving each test a freshly shown main window. Tests drive it through the
// MainFrameTestAccess accessors: they set the inputs, dispatch a button event and pump events
// until the check finishes.
class CheckServerTest : public ::testing::Test {
protected:
    // A new frame per test keeps pages, grid rows and verdicts from one test out of the next.
    void SetUp() override {
        frame = new MainFrame("Velkor - SSL Certificate Checker");
        frame->Show();
    }
    void TearDown() override {
        // The frame can be null because the closing test closes the window itself and clears the
        // pointer. Destroy only queues deletion of a top-level window, so the pump that follows
        // lets the deletion run before the next test.
        if (frame) frame->Destroy();
        pumpEvents();
    }
    // Field 0 of the status bar carries the outcome text that the tests compare, such as
    // "Certificate check completed" or "Certificate check failed".
    wxString status() { return frame->GetStatusBar()->GetStatusText(0); }
    // Starts a check without waiting for it. ChangeValue sets the fields without sending
    // text-change events. The button event is dispatched synchronously through the button's own
    // handler, so its effects at start, such as a cleared diagnosis page, can be checked right
    // after this returns.
    void requestCheck(int port, const char* host = "127.0.0.1") {
        Access::hostInput(*frame)->ChangeValue(host);
        Access::portInput(*frame)->ChangeValue(wxString::Format("%d", port));
        wxCommandEvent click(wxEVT_BUTTON, Access::checkButton(*frame)->GetId());
        click.SetEventObject(Access::checkButton(*frame));
        Access::checkButton(*frame)->GetEventHandler()->ProcessEvent(click);
    }
    // Checks 127.0.0.1:port from the window and waits until it is idle again.
    bool checkFromWindow(int port, const char* host = "127.0.0.1") {
        requestCheck(port, host);
        // A check counts as finished once the button is enabled again. This returns false after 30
        // seconds, and callers assert on it so they never read half-filled pages.
        return pumpEventsUntil([&] { return Access::checkButton(*frame)->IsEnabled(); }, 30s);
    }
    // Set to null once a test has closed the window itself, which tells TearDown to skip Destroy.
    MainFrame* frame = nullptr;
};

// A served leaf whose OCSP responder answers "good" for it.
struct ServedLeafWithOcsp {
    // Members initialise in declaration order, and that order is needed: the responder needs the
    // files, the leaf needs the responder's URL, the chain file needs the leaf, and the server
    // needs the chain file.
    testpki::TempDir dir;
    testpki::TestPki pki = testpki::makeTestPki({});
    testpki::PkiFiles files = pki.writeFiles(dir.path());
    // The responder signs with the leaf issuer's certificate and key. Its entry "1000" is the text
    // form of the leaf serial 0x1000 set below, the same text the details page shows as its serial
    // number, so the responder's status lookup finds the leaf.
    testpeers::OcspResponder responder{{files.leafIssuerCert, files.leafIssuerCert, files.leafIssuerKey,
                                        {{"1000", false}}, dir.path()}};
    // Built in a lambda after the responder so that the responder's URL can go into the
    // certificate's OCSP URLs.
    testpki::Issued leaf = [this] {
        testpki::CertProfile profile;
        profile.subject = testpki::dn({{"C", "DE"}, {"O", "M\xC3\xBCller GmbH"}, {"CN", "localhost"}});
        profile.serial = testpki::Serial::of(0x1000);
        profile.sans = {testpki::San::dns("localhost"), testpki::San::dns("www.localhost")};
        profile.ocspUrls = {responder.url()};
        return testpki::issue(profile, testpki::KeyType::EcP256, &pki.leafIssuer(), 100);
    }();
    // The file holds the leaf followed by its issuer, so the server presents two certificates and
    // the chain grid shows two rows.
    std::string chainFile = [this] {
        const std::string path = dir.file("served.pem");
        testpki::writeChainPem(path, {leaf.cert.get(), pki.leafIssuer().cert.get()});
        return path;
    }();
    testpeers::TlsServer server{{testpeers::TlsStack::OpenSsl, chainFile, files.leafKey}};
};

TEST_F(CheckServerTest, GoodCheckFillsAllFourPages) {
    ServedLeafWithOcsp peer;
    // Records any message box the window would show; an empty record means no error dialog came
    // up.
    MessageBoxRecorder boxes;
    ASSERT_TRUE(checkFromWindow(peer.server.port()));
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(status(), "Certificate check completed");

    // The dates and thumbprint come from the same extractor the window uses, so the expected text
    // does not depend on how the clock or the date format renders.
    const CertificateInfo leaf = SSLChecker::extractCertificateInfo(peer.leaf.cert.get());
    const CertificateInfo issuer = SSLChecker::extractCertificateInfo(peer.pki.leafIssuer().cert.get());
    // Built with FromUTF8 so the escaped bytes in the subject compare equal to the control's text.
    const wxString expectedDetails = wxString::FromUTF8(
        "Certificate Information:\n\n"
        "Subject: CN=localhost,O=M\xC3\xBCller GmbH,C=DE\n\n"
        "Issuer: CN=Velkor Test Intermediate 1,O=Velkor Test,C=US\n\n"
        "Serial Number: 1000\n"
        "Valid From: " + leaf.validFrom + "\n"
        "Valid To: " + leaf.validTo + "\n"
        "Remaining Validity: 30 days\n"
        "Signature Algorithm: ecdsa-with-SHA256\n"
        "Public Key: EC, 256 bits\n"
        "Thumbprint (SHA-1): " + leaf.thumbprint + "\n"
        "Subject Alternative Names:\n"
        "  localhost\n"
        "  www.localhost\n");
    EXPECT_EQ(Access::detailsText(*frame)->GetValue(), expectedDetails);
    // The chain is not trusted here: the days left are not in the green of a good verdict.
    wxTextAttr attr;
    // This offset into the expected text is also valid in the control, because the previous check
    // proved the two texts equal. Without a trusted chain the value keeps the default foreground
    // colour.
    ASSERT_TRUE(Access::detailsText(*frame)->GetStyle(expectedDetails.Find("30 days"), attr));
    EXPECT_EQ(attr.GetTextColour(), Access::detailsText(*frame)->GetForegroundColour());

    // Grid columns are index, subject, issuer and expiry, with one row per presented certificate.
    // The root is not sent, so there are two rows.
    wxGrid* grid = Access::chainGrid(*frame);
    ASSERT_EQ(grid->GetNumberRows(), 2);
    EXPECT_EQ(grid->GetCellValue(0, 0), "0");
    EXPECT_EQ(grid->GetCellValue(0, 1), wxString::FromUTF8("CN=localhost,O=M\xC3\xBCller GmbH,C=DE"));
    EXPECT_EQ(grid->GetCellValue(0, 2), "CN=Velkor Test Intermediate 1,O=Velkor Test,C=US");
    EXPECT_EQ(grid->GetCellValue(0, 3), leaf.validTo);
    EXPECT_EQ(grid->GetCellValue(1, 0), "1");
    EXPECT_EQ(grid->GetCellValue(1, 1), "CN=Velkor Test Intermediate 1,O=Velkor Test,C=US");
    EXPECT_EQ(grid->GetCellValue(1, 2), "CN=Velkor Test Root,O=Velkor Test,C=US");
    EXPECT_EQ(grid->GetCellValue(1, 3), issuer.validTo);

    // The URL's dots are escaped so they match literally, and the response time varies from run to
    // run, so it is matched as any number of digits.
    const std::string ocsp = Access::ocspText(*frame)->GetValue().ToStdString();
    EXPECT_TRUE(std::regex_match(ocsp, std::regex("OCSP Status: Enabled\n\nStatus: Good\nResponder URL: " +
                                                  std::regex_replace(peer.responder.url(), std::regex("\\."), "\\.") +
                                                  "\nResponse Time: [0-9]+ms\n")))
        << ocsp;

    // Only the start and end of the trace are fixed, because the lines in between vary. No "SSL
    // error: " line may appear.
    const wxString trace = Access::traceText(*frame)->GetValue();
    EXPECT_TRUE(trace.StartsWith("SSL Handshake Trace:\n\nSSL handshake started\n")) << trace;
    EXPECT_TRUE(trace.EndsWith("SSL handshake completed\nProtocol version: TLSv1.3\nCipher suite: "
                               "TLS_AES_256_GCM_SHA384\n"))
        << trace;
    EXPECT_EQ(trace.Find("SSL error: "), wxNOT_FOUND);
}

// A long chain fills four grid rows, then a single self-signed certificate must leave exactly one
// row, which proves that rows from the earlier check are removed.
TEST_F(CheckServerTest, ShorterChainLeavesNoStaleRows) {
    testpki::TempDir dir;
    testpki::PkiProfile longProfile;
    longProfile.intermediates = 3;
    const testpki::PkiFiles longFiles = testpki::makeTestPki(longProfile).writeFiles(dir.path());
    // The GnuTLS server presents the leaf plus three intermediates, four certificates in all,
    // hence four rows.
    testpeers::TlsServer longServer({testpeers::TlsStack::GnuTls, longFiles.chain, longFiles.leafKey});
    ASSERT_TRUE(checkFromWindow(longServer.port()));
    ASSERT_EQ(status(), "Certificate check completed");
    EXPECT_EQ(Access::chainGrid(*frame)->GetNumberRows(), 4);

    testpki::CertProfile selfSigned;
    selfSigned.subject = testpki::dn({{"CN", "self.test"}});
    // No issuer is given, so the certificate is self-signed and carries no OCSP URL.
    const testpki::Issued single = testpki::issue(selfSigned, testpki::KeyType::EcP256);
    testpki::writeCertPem(dir.file("single.pem"), single.cert.get());
    testpki::writeKeyPem(dir.file("single.key"), single.key.get());
    testpeers::TlsServer singleServer({testpeers::TlsStack::OpenSsl, dir.file("single.pem"), dir.file("single.key")});
    ASSERT_TRUE(checkFromWindow(singleServer.port()));
    ASSERT_EQ(status(), "Certificate check completed");
    wxGrid* grid = Access::chainGrid(*frame);
    ASSERT_EQ(grid->GetNumberRows(), 1);
    EXPECT_EQ(grid->GetCellValue(0, 1), "CN=self.test");
    // Without an OCSP URL the page shows only the disabled status line and a blank line.
    EXPECT_EQ(Access::ocspText(*frame)->GetValue(), "OCSP Status: Disabled\n\n");
}

// The verdict stands in the band above the pages and, short, beside the
// specified status; both name what was checked and carry its mark. A name
// the chain does not cover is an error, as a browser treats it. The days
// left are green only under a good verdict.
TEST_F(CheckServerTest, VerdictNamesTheTargetAndMarksIt) {
    // One server is checked three times, untrusted, then trusted under the wrong name, then
    // trusted under its own name, followed by a check of a closed port.
    ServedLeafWithOcsp peer;
    const wxString target = wxString::Format("127.0.0.1:%d", peer.server.port());
    EXPECT_EQ(Access::verdictText(*frame), "");
    wxTextCtrl* details = Access::detailsText(*frame);
    // Reads the colour of the first character after the 20-character label "Remaining Validity: ".
    // If GetStyle fails it returns an unset wxColour, which the green test then rejects.
    const auto validityColour = [&] {
        wxTextAttr attr;
        const long at = details->GetValue().Find("Remaining Validity: ") + 20;
        return details->GetStyle(at, attr) ? attr.GetTextColour() : wxColour();
    };
    // The verdict text and mark must agree between the frame's verdict and the band, and the band
    // must be visible.
    const auto expectVerdict = [&](const wxString& text, VerdictMark mark) {
        EXPECT_EQ(Access::verdictText(*frame), text);
        EXPECT_EQ(Access::verdict(*frame)->mark(), mark);
        EXPECT_TRUE(Access::verdictBand(*frame)->IsShown());
        EXPECT_EQ(Access::verdictBand(*frame)->text(), text);
        EXPECT_EQ(Access::verdictBand(*frame)->mark(), mark);
    };

    ASSERT_TRUE(checkFromWindow(peer.server.port()));
    EXPECT_EQ(status(), "Certificate check completed");
    // No trust root is configured, so verification stops on the missing issuer and the verdict is
    // Bad.
    expectVerdict(target + ": Not trusted: unable to get local issuer certificate", VerdictMark::Bad);
    EXPECT_TRUE(details->GetValue().StartsWith("Certificate Information:\n\n"));
    EXPECT_FALSE(isGreen(validityColour()));

    {
        // The test root is set as SSL_CERT_FILE only around this check, so the chain verifies and
        // only the host name is wrong.
        ScopedEnv trustRoot("SSL_CERT_FILE", peer.files.root);
        ASSERT_TRUE(checkFromWindow(peer.server.port()));
    }
    EXPECT_EQ(status(), "Certificate check completed");
    // The leaf names localhost, not the address checked: trusted, for another name.
    expectVerdict(target + ": Host name does not match", VerdictMark::Bad);
    EXPECT_FALSE(isGreen(validityColour()));

    {
        ScopedEnv trustRoot("SSL_CERT_FILE", peer.files.root);
        // "localhost" matches the leaf's names, so with the root trusted the verdict is Good and
        // the days left turn green.
        Access::hostInput(*frame)->ChangeValue("localhost");
        Access::portInput(*frame)->ChangeValue(wxString::Format("%d", peer.server.port()));
        wxCommandEvent click(wxEVT_BUTTON, Access::checkButton(*frame)->GetId());
        Access::checkButton(*frame)->GetEventHandler()->ProcessEvent(click);
        ASSERT_TRUE(pumpEventsUntil([&] { return Access::checkButton(*frame)->IsEnabled(); }, 30s));
    }
    expectVerdict(wxString::Format("localhost:%d: Trusted", peer.server.port()), VerdictMark::Good);
    // On failure the message prints the colour found in HTML form.
    EXPECT_TRUE(isGreen(validityColour())) << validityColour().GetAsString(wxC2S_HTML_SYNTAX);

    wxTextCtrl* page = Access::diagnosisText(*frame);
    const wxString diagnosis = page->GetValue();
    EXPECT_TRUE(diagnosis.StartsWith("Verdict: Trusted\n")) << diagnosis;
    EXPECT_NE(diagnosis.Find("Host name: localhost matches the certificate"), wxNOT_FOUND) << diagnosis;
    EXPECT_NE(diagnosis.Find("OCSP responder: " + peer.responder.url() + ": good"), wxNOT_FOUND) << diagnosis;

    // A failed check shows its reason; starting a check clears the page first,
    // and the band says what runs instead of the last verdict.
    const int closed = testpeers::freePort();
    requestCheck(closed);
    // Read before any events are pumped, so this shows that the page is cleared as soon as the
    // check starts.
    EXPECT_TRUE(page->IsEmpty());
    EXPECT_EQ(Access::verdictBand(*frame)->text(),
              wxString::Format("Checking 127.0.0.1:%d", closed) + wxString::FromUTF8("\xE2\x80\xA6"));
    // While a check runs, the band shows the "Checking" text with no mark.
    EXPECT_EQ(Access::verdictBand(*frame)->mark(), VerdictMark::None);
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::checkButton(*frame)->IsEnabled(); }, 30s));
    EXPECT_EQ(status(), "Certificate check failed");
    expectVerdict(wxString::Format("127.0.0.1:%d: Connection refused", closed), VerdictMark::Bad);
    // A failed check replaces the details with this fixed text.
    EXPECT_EQ(details->GetValue(), "Failed to retrieve certificate information");
    EXPECT_TRUE(page->GetValue().StartsWith("Verdict: Connection refused\nFailed at: connect\n")) << page->GetValue();
}

// The Diagnosis page says what velkor-cli says of the same server.
TEST_F(CheckServerTest, DiagnosisPageEqualsVelkorCliDiagnosis) {
    // Runs the same trusted check in the window and in the command-line tool at VELKOR_CLI_PATH,
    // then compares the two diagnoses once timing lines are removed, since timings differ between
    // runs.
    ServedLeafWithOcsp peer;
    // Set for the whole test, so it covers both the window's check and the command-line run.
    ScopedEnv trustRoot("SSL_CERT_FILE", peer.files.root);
    Access::hostInput(*frame)->ChangeValue("localhost");
    Access::portInput(*frame)->ChangeValue(wxString::Format("%d", peer.server.port()));
    wxCommandEvent click(wxEVT_BUTTON, Access::checkButton(*frame)->GetId());
    Access::checkButton(*frame)->GetEventHandler()->ProcessEvent(click);
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::checkButton(*frame)->IsEnabled(); }, 30s));
    ASSERT_EQ(status(), "Certificate check completed");
    // Converted as UTF-8 so the non-ASCII subject compares byte for byte with the tool's output.
    const std::string page = Access::diagnosisText(*frame)->GetValue().ToStdString(wxConvUTF8);

    std::string printed;
    int cliStatus = -1;
    // Fills printed with the tool's output and cliStatus with its exit status; printed is shown if
    // an assertion fails.
    const std::string cliDiagnosis =
        velkorCliDiagnosis(VELKOR_CLI_PATH, "localhost:" + std::to_string(peer.server.port()), printed, cliStatus);
    ASSERT_EQ(cliStatus, 0) << printed;
    ASSERT_FALSE(cliDiagnosis.empty()) << printed;

    // rfind at position 0 acts as a starts-with test.
    EXPECT_TRUE(page.rfind("Verdict: Trusted\n", 0) == 0) << page;
    EXPECT_NE(page.find("Timings: "), std::string::npos);
    EXPECT_EQ(withoutTimings(page), withoutTimings(cliDiagnosis));
}

// An expired server certificate: its remaining validity in the failures' red.
TEST_F(CheckServerTest, ExpiredRemainingValidityIsRed) {
    testpki::TempDir dir;
    testpki::CertProfile expired;
    expired.subject = testpki::dn({{"CN", "expired.test"}});
    // Valid from 30 days ago to 1 day ago, so the certificate has already expired; no issuer is
    // given, so it is self-signed.
    expired.notBefore = testpki::CertTime::fromNowDays(-30);
    expired.notAfter = testpki::CertTime::fromNowDays(-1);
    const testpki::Issued leaf = testpki::issue(expired, testpki::KeyType::EcP256);
    testpki::writeCertPem(dir.file("expired.pem"), leaf.cert.get());
    testpki::writeKeyPem(dir.file("expired.key"), leaf.key.get());
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, dir.file("expired.pem"), dir.file("expired.key")});
    ASSERT_TRUE(checkFromWindow(server.port()));
    ASSERT_EQ(status(), "Certificate check completed");
    wxTextCtrl* details = Access::detailsText(*frame);
    const long at = details->GetValue().Find("Remaining Validity: Expired");
    ASSERT_NE(at, wxNOT_FOUND) << details->GetValue();
    wxTextAttr attr;
    // The value starts just after the label; only the value is coloured red.
    ASSERT_TRUE(details->GetStyle(at + static_cast<long>(wxStrlen("Remaining Validity: ")), attr));
    const wxColour red = attr.GetTextColour();
    EXPECT_TRUE(isRed(red)) << red.GetAsString(wxC2S_HTML_SYNTAX);
    // The label's own offset must not carry the red found on the value.
    ASSERT_TRUE(details->GetStyle(at, attr));
    EXPECT_NE(attr.GetTextColour(), red) << "the label keeps the default colour";
}

// A TLS 1.2 server that requires a client certificate sent its chain first:
// the pages show it, and the verdict says why the handshake ended.
TEST_F(CheckServerTest, ServerRequiringAClientCertificateShowsItsChain) {
    ServedLeafWithOcsp peer;
    // The same chain served over TLS 1.2 only. The extra arguments make the OpenSSL server demand
    // a client certificate, so the handshake fails only after the server has sent its chain.
    testpeers::TlsServer requiring(
        {testpeers::TlsStack::OpenSsl, peer.chainFile, peer.files.leafKey, testpeers::TlsVersion::Tls12Only, {"-Verify", "1"}});
    ScopedEnv trustRoot("SSL_CERT_FILE", peer.files.root);
    MessageBoxRecorder boxes;
    // Checked as "localhost" so that trust and the host name both pass and only the
    // client-certificate demand sets the verdict.
    ASSERT_TRUE(checkFromWindow(requiring.port(), "localhost"));
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(status(), "Certificate check completed");
    EXPECT_EQ(Access::verdictText(*frame),
              wxString::Format("localhost:%d: The server requires a client certificate", requiring.port()));
    // 26 is the length of "Certificate Information:\n\n" (24 characters plus two newlines), so the
    // subject line follows the header directly, which shows the details were filled.
    EXPECT_EQ(Access::detailsText(*frame)->GetValue().Find("Subject: CN=localhost,O="), 26);
    ASSERT_EQ(Access::chainGrid(*frame)->GetNumberRows(), 2);
    EXPECT_EQ(Access::chainGrid(*frame)->GetCellValue(1, 1), "CN=Velkor Test Intermediate 1,O=Velkor Test,C=US");
    EXPECT_TRUE(Access::ocspText(*frame)->GetValue().StartsWith("OCSP Status: Enabled\n\nStatus: Good\n"));
    EXPECT_NE(Access::traceText(*frame)->GetValue().Find("SSL alert: fatal: handshake failure"), wxNOT_FOUND)
        << Access::traceText(*frame)->GetValue();
    // Renders the checker's CheckDiagnosis directly instead of reading the page.
    const std::string diagnosis = diagnosisText(Access::checker(*frame).diagnosis());
    EXPECT_EQ(diagnosis.rfind("Verdict: The server requires a client certificate\nHandshake: not completed: ", 0), 0u)
        << diagnosis;
}

// When the Host field holds a name, the diagnosis lists its addresses and
// says which one was used; the window follows https_proxy and says so.
TEST_F(CheckServerTest, DiagnosisNamesTheAddressUsedAndTheProxy) {
    ServedLeafWithOcsp peer;
    const netwait::Resolver previous = netwait::setResolver(
        [port = peer.server.port()](const std::string& host, const std::string& service,
                                    std::vector<netwait::ResolvedAddress>& found) {
            if (host != "window.test") return EAI_NONAME;
            for (const char* address : {"::1", "127.0.0.1"}) {
                netwait::ResolvedAddress resolved;
                // The port comes from the service string; addresses that fail to parse are
                // skipped.
                if (netwait::parseNumericAddress(address, std::stoi(service), resolved)) found.push_back(resolved);
            }
            return 0;
        });
    // https_proxy is unset so that the first check connects directly.
    ScopedEnv noProxy("https_proxy", std::nullopt);
    Access::hostInput(*frame)->ChangeValue("window.test");
    Access::portInput(*frame)->ChangeValue(wxString::Format("%d", peer.server.port()));
    wxCommandEvent click(wxEVT_BUTTON, Access::checkButton(*frame)->GetId());
    click.SetEventObject(Access::checkButton(*frame));
    Access::checkButton(*frame)->GetEventHandler()->ProcessEvent(click);
    // The result is kept so the real resolver is restored even when the wait times out, and only
    // then asserted on.
    const bool idle = pumpEventsUntil([&] { return Access::checkButton(*frame)->IsEnabled(); }, 30s);
    netwait::setResolver(previous);
    ASSERT_TRUE(idle);
    EXPECT_EQ(status(), "Certificate check completed");
    const std::string port = std::to_string(peer.server.port());
    std::string diagnosis = diagnosisText(Access::checker(*frame).diagnosis());
    EXPECT_NE(diagnosis.find("Addresses: window.test has 2 addresses: ::1, 127.0.0.1\n"), std::string::npos) << diagnosis;
    EXPECT_NE(diagnosis.find("Attempts: [::1] port " + port + " Connection refused; 127.0.0.1 port " + port +
                             " connected in "),
              std::string::npos)
        << diagnosis;
    EXPECT_NE(diagnosis.find("Address used: 127.0.0.1 port " + port + "\n"), std::string::npos) << diagnosis;

    testpki::TempDir dir;
    // The proxy is set up in a temporary directory and given the server's port.
    testpeers::TinyProxy proxy({dir.path(), {peer.server.port()}, {}, {}});
    ScopedEnv viaProxy("https_proxy", proxy.url());
    ASSERT_TRUE(checkFromWindow(peer.server.port()));
    EXPECT_EQ(status(), "Certificate check completed");
    diagnosis = diagnosisText(Access::checker(*frame).diagnosis());
    EXPECT_NE(diagnosis.find("Proxy: " + proxy.url() + " (from https_proxy), answered: HTTP/1."), std::string::npos)
        << diagnosis;
}

// An smtp:// URL in the Host field checks a mail server through STARTTLS.
TEST_F(CheckServerTest, SmtpUrlChecksAMailServerThroughStarttls) {
    testpki::TempDir dir;
    const testpki::TestPki pki = testpki::makeTestPki({});
    const testpki::PkiFiles files = pki.writeFiles(dir.path());
    testpeers::SmtpServer smtp({files.chain, files.leafKey});
    ScopedEnv trustRoot("SSL_CERT_FILE", files.root);
    MessageBoxRecorder boxes;

    const wxString url = wxString::Format("smtp://localhost:%d", smtp.port());
    Access::hostInput(*frame)->ChangeValue(url);
    // The port field holds 443 on purpose: the port in the URL is the one used, and the field
    // shows the SMTP port afterwards.
    Access::portInput(*frame)->ChangeValue("443");
    wxCommandEvent click(wxEVT_BUTTON, Access::checkButton(*frame)->GetId());
    click.SetEventObject(Access::checkButton(*frame));
    Access::checkButton(*frame)->GetEventHandler()->ProcessEvent(click);
    // Waits up to 60 seconds here, not the 30 used elsewhere.
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::checkButton(*frame)->IsEnabled(); }, 60s));

    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(status(), "Certificate check completed");
    EXPECT_EQ(Access::verdictText(*frame), wxString::Format("localhost:%d: Trusted", smtp.port()));
    EXPECT_EQ(Access::portInput(*frame)->GetValue(), wxString::Format("%d", smtp.port()));
    EXPECT_EQ(Access::chainGrid(*frame)->GetNumberRows(), 2);
    EXPECT_EQ(Access::chainGrid(*frame)->GetCellValue(0, 1), "CN=localhost,O=Velkor Test,C=US");
    const CheckDiagnosis& diagnosis = Access::checker(*frame).diagnosis();
    // The diagnosis records the SMTP dialogue, and its text includes the client's STARTTLS line.
    EXPECT_EQ(diagnosis.dialogue.protocol, "SMTP");
    EXPECT_NE(diagnosisText(diagnosis).find("C: STARTTLS"), std::string::npos) << diagnosisText(diagnosis);
}

TEST_F(CheckServerTest, ClosingDuringACheckOnASilentServerEndsPromptly) {
    // The server accepts connections but never sends anything, so the check can only end at the
    // engine's network timeout or on shutdown.
    testpeers::ScriptedServer silent(testpeers::ScriptedServer::silent());
    LogCapture log;
    requestCheck(silent.port());
    // Waits until the server has a connection, so the window closes while the check is in
    // progress.
    ASSERT_TRUE(pumpEventsUntil([&] { return silent.connections() > 0; }, 10s));

    // The engine would wait up to its network bound; closing must not.
    const auto start = std::chrono::steady_clock::now();
    // Close(true) forces the close so it cannot be vetoed. The pointer is cleared so TearDown does
    // not destroy the frame a second time.
    frame->Close(true);
    frame = nullptr;
    pumpEvents();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The shutdown log line must appear exactly once.
    EXPECT_EQ(log.count("=== Velkor Application Shutting Down ==="), 1u);
    // Closing must take under two seconds and less than the engine's default network timeout.
    EXPECT_LT(elapsed, 2s);
    EXPECT_LT(elapsed, SSLChecker::kDefaultNetworkTimeout);
}

}  // namespace
