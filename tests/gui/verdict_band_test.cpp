// The verdict band above the pages and what the window shows of a result
// once the Host or Port field names another target.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include "cert_factory.h"
#include "colour_checks.h"
#include "gui_test_support.h"
#include "main_frame.h"
#include "main_frame_access.h"
#include "message_box_recorder.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "verdict_marks.h"

namespace {

using Access = MainFrameTestAccess;
using namespace std::chrono_literals;

const wxString kEllipsis = wxString::FromUTF8("\xE2\x80\xA6");

class VerdictBandTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new MainFrame("Velkor - SSL Certificate Checker");
        frame->Show();
        ASSERT_TRUE(pumpEventsUntil([&] { return frame->IsShownOnScreen(); }, 10s));
    }
    void TearDown() override {
        frame->Destroy();
        pumpEvents();
    }
    wxString status() { return frame->GetStatusBar()->GetStatusText(0); }
    bool idle() { return Access::checkButton(*frame)->IsEnabled(); }
    // Types nothing: sets the fields as typing would (with their change events) and presses the button.
    void checkFromFields(const wxString& host, const wxString& port) {
        Access::hostInput(*frame)->SetValue(host);
        Access::portInput(*frame)->SetValue(port);
        wxCommandEvent click(wxEVT_BUTTON, Access::checkButton(*frame)->GetId());
        click.SetEventObject(Access::checkButton(*frame));
        Access::checkButton(*frame)->GetEventHandler()->ProcessEvent(click);
        ASSERT_TRUE(pumpEventsUntil([&] { return idle(); }, 30s));
    }
    wxColour validityColour() {
        wxTextCtrl* details = Access::detailsText(*frame);
        const long at = details->GetValue().Find("Remaining Validity: ");
        wxTextAttr attr;
        if (at == wxNOT_FOUND || !details->GetStyle(at + 20, attr)) return wxColour();
        return attr.GetTextColour();
    }
    MainFrame* frame = nullptr;
};

// Typing another host or port turns the result into the earlier target's:
// no mark, no green, and words that say so; naming the target again, in any
// form the Host field takes, restores it.
TEST_F(VerdictBandTest, ResultSaysItBelongsToTheEarlierTargetOnceTheFieldsNameAnother) {
    testpki::TempDir dir;
    const testpki::PkiFiles files = testpki::makeTestPki({}).writeFiles(dir.path());
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, files.chain, files.leafKey});
    ScopedEnv trustRoot("SSL_CERT_FILE", files.root);
    const wxString port = wxString::Format("%d", server.port());
    const wxString verdict = "localhost:" + port + ": Trusted";
    checkFromFields("localhost", port);
    ASSERT_EQ(Access::verdictBand(*frame)->text(), verdict);
    ASSERT_EQ(Access::verdictBand(*frame)->mark(), VerdictMark::Good);
    ASSERT_TRUE(isGreen(validityColour()));

    const struct {
        const char* host;
        wxString port;
        bool sameTarget;
    } edits[] = {
        {"expired.example", port, false},
        {"localhost", port, true},
        {"localhost", wxString::Format("%d", server.port() + 1), false},
        {"localhost", "abc", false},
        {"", port, false},
        {"https://localhost/status", port, true},
        {"localhost:", port, true},
        {"smtp://localhost", port, false},  // another protocol on another port
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(testing::Message() << "Host \"" << edit.host << "\", Port \"" << edit.port << "\"");
        Access::hostInput(*frame)->SetValue(edit.host);
        Access::portInput(*frame)->SetValue(edit.port);
        if (edit.sameTarget) {
            EXPECT_EQ(Access::verdictBand(*frame)->text(), verdict);
            EXPECT_EQ(Access::verdictBand(*frame)->mark(), VerdictMark::Good);
            EXPECT_EQ(Access::verdictText(*frame), verdict);
            EXPECT_EQ(Access::verdict(*frame)->mark(), VerdictMark::Good);
            EXPECT_TRUE(isGreen(validityColour()));
        } else {
            EXPECT_EQ(Access::verdictBand(*frame)->text(),
                      "The pages below show the earlier check, " + verdict +
                          ". Press Return to check what the Host and Port fields name now.");
            EXPECT_EQ(Access::verdictBand(*frame)->mark(), VerdictMark::None);
            EXPECT_EQ(Access::verdictText(*frame), "Earlier: " + verdict);
            EXPECT_EQ(Access::verdict(*frame)->mark(), VerdictMark::None);
            EXPECT_EQ(validityColour(), Access::detailsText(*frame)->GetForegroundColour());
        }
        // The pages keep the earlier result either way: nothing was checked.
        EXPECT_EQ(Access::chainGrid(*frame)->GetNumberRows(), 2);
        EXPECT_EQ(status(), "Certificate check completed");
    }
}

// A result that arrives after the fields changed is the earlier target's at once.
TEST_F(VerdictBandTest, ResultOfAnEarlierTargetArrivesMarkedAsSuch) {
    const int closed = testpeers::freePort();
    Access::hostInput(*frame)->SetValue("127.0.0.1");
    Access::portInput(*frame)->SetValue(wxString::Format("%d", closed));
    wxCommandEvent click(wxEVT_BUTTON, Access::checkButton(*frame)->GetId());
    Access::checkButton(*frame)->GetEventHandler()->ProcessEvent(click);
    // Typed before the completion event is handled.
    Access::hostInput(*frame)->SetValue("other.example");
    ASSERT_TRUE(pumpEventsUntil([&] { return idle(); }, 30s));
    const wxString verdict = wxString::Format("127.0.0.1:%d: Connection refused", closed);
    EXPECT_TRUE(Access::verdictBand(*frame)->text().StartsWith("The pages below show the earlier check, " + verdict))
        << Access::verdictBand(*frame)->text();
    EXPECT_EQ(Access::verdictText(*frame), "Earlier: " + verdict);
    Access::hostInput(*frame)->SetValue("127.0.0.1");
    EXPECT_EQ(Access::verdictBand(*frame)->text(), verdict);
    EXPECT_EQ(Access::verdictBand(*frame)->mark(), VerdictMark::Bad);
}

// However narrow the window, the band shows the whole verdict over as many
// lines as it needs, its mark and its button inside it, above the pages.
TEST_F(VerdictBandTest, BandWrapsTheWholeVerdictAtTheSmallestSize) {
    testpki::TempDir dir;
    const testpki::TestPki pki = testpki::makeTestPki({});
    const std::string file = dir.file("certificates-kept-from-the-old-mail-relay-before-its-renewal.pem");
    testpki::writeChainPem(file, {pki.leaf.cert.get(), pki.leafIssuer().cert.get(), pki.root.cert.get()});
    frame->openCertificateFile(file);
    ASSERT_TRUE(pumpEventsUntil([&] { return idle(); }, 30s));
    VerdictBand* band = Access::verdictBand(*frame);
    const wxString verdict = band->text();
    ASSERT_TRUE(verdict.EndsWith(": Not trusted: self-signed certificate in certificate chain")) << verdict;

    frame->SetSize(wxSize(1, 1));
    frame->SendSizeEvent();
    wxWindow* panel = Access::notebook(*frame)->GetParent();
    ASSERT_TRUE(pumpEventsUntil([&] { return panel->GetSize() == frame->GetClientSize(); }, 5s));
    pumpEvents();

    wxStaticText* label = nullptr;
    for (wxWindow* child : band->GetChildren())
        if (!label) label = dynamic_cast<wxStaticText*>(child);
    ASSERT_NE(label, nullptr);
    // Every character, in lines broken at blanks or, in a name longer than a line, inside it.
    const auto withoutBreaks = [](wxString text) {
        text.Replace("\n", "");
        text.Replace(" ", "");
        return text;
    };
    EXPECT_EQ(withoutBreaks(label->GetLabel()), withoutBreaks(verdict)) << "the whole verdict, not cut";
    EXPECT_GE(label->GetSize().y, 2 * label->GetCharHeight()) << "over several lines";
    const wxRect inside(band->GetClientSize());
    EXPECT_TRUE(inside.Contains(label->GetRect()));
    wxWindow* button = band->diagnosisButton();
    ASSERT_TRUE(button->IsShown());
    EXPECT_TRUE(inside.Contains(button->GetRect()));
    EXPECT_FALSE(button->GetRect().Intersects(label->GetRect()));
    EXPECT_TRUE(wxRect(panel->GetClientSize()).Contains(band->GetRect()));
    EXPECT_LE(band->GetRect().GetBottom(), Access::notebook(*frame)->GetRect().GetTop());

    // A verdict can carry a peer's text, one word as long as it likes: its
    // start is shown, broken into lines, and the window goes on.
    band->show(wxString('x', 100000), VerdictMark::Bad, true);
    pumpEvents();
    EXPECT_EQ(withoutBreaks(label->GetLabel()), wxString('x', 1000) + kEllipsis);
    EXPECT_TRUE(wxRect(band->GetClientSize()).Contains(label->GetRect()));

    // Its button shows the Diagnosis page.
    Access::notebook(*frame)->SetSelection(0);
    wxCommandEvent press(wxEVT_BUTTON, button->GetId());
    press.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(press);
    EXPECT_EQ(Access::notebook(*frame)->GetSelection(), 4);
    EXPECT_TRUE(band->IsShown()) << "the button does not close the band";
}

// A file opened after a server check: the Host field no longer names that
// server, unless the user typed a host since.
TEST_F(VerdictBandTest, OpeningAFileClearsTheLastServerFromTheHostField) {
    testpki::TempDir dir;
    const testpki::TestPki pki = testpki::makeTestPki({});
    const std::string file = dir.file("chain.pem");
    testpki::writeChainPem(file, {pki.leaf.cert.get(), pki.leafIssuer().cert.get()});
    checkFromFields("127.0.0.1", wxString::Format("%d", testpeers::freePort()));
    ASSERT_EQ(status(), "Certificate check failed");

    frame->openCertificateFile(file);
    ASSERT_TRUE(pumpEventsUntil([&] { return idle(); }, 30s));
    EXPECT_EQ(Access::hostInput(*frame)->GetValue(), "");
    EXPECT_TRUE(Access::verdictBand(*frame)->text().StartsWith("chain.pem: ")) << Access::verdictBand(*frame)->text();

    Access::hostInput(*frame)->SetValue("typed.example");
    frame->openCertificateFile(file);
    ASSERT_TRUE(pumpEventsUntil([&] { return idle(); }, 30s));
    EXPECT_EQ(Access::hostInput(*frame)->GetValue(), "typed.example");
    // A file's result belongs to the file, whatever the fields say.
    EXPECT_TRUE(Access::verdictBand(*frame)->text().StartsWith("chain.pem: ")) << Access::verdictBand(*frame)->text();
}

// Our own marks: each a shape of its own, drawn in a colour that stands out
// from the background they are drawn on, light or dark.
TEST(VerdictMarks, EachMarkHasItsOwnShapeAndStandsOutOnLightAndDark) {
    const VerdictMark marks[] = {VerdictMark::Good, VerdictMark::Warning, VerdictMark::Bad};
    for (const wxColour& background : {wxColour(255, 255, 255), wxColour(45, 45, 45)}) {
        std::vector<std::vector<bool>> shapes;
        for (VerdictMark mark : marks) {
            SCOPED_TRACE(testing::Message() << "mark " << static_cast<int>(mark) << " on "
                                            << background.GetAsString(wxC2S_HTML_SYNTAX));
            const wxBitmapBundle bundle = verdictMarkBitmap(mark, background, 16);
            ASSERT_TRUE(bundle.IsOk());
            const wxImage image = bundle.GetBitmap(wxSize(32, 32)).ConvertToImage();
            ASSERT_EQ(image.GetSize(), wxSize(32, 32));
            std::vector<bool> shape;
            double strongest = 1;
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x) {
                    const bool opaque = !image.HasAlpha() || image.GetAlpha(x, y) == 255;
                    shape.push_back(opaque);
                    if (!opaque) continue;
                    const wxColour pixel(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
                    strongest = std::max(strongest, contrastRatio(pixel, background));
                }
            // WCAG asks 3:1 of the parts of a graphic that carry its meaning.
            EXPECT_GE(strongest, 3.0);
            const wxColour colour = verdictMarkColour(mark, background);
            if (mark == VerdictMark::Good) {
                EXPECT_TRUE(isGreen(colour));
            }
            if (mark == VerdictMark::Bad) {
                EXPECT_TRUE(isRed(colour));
            }
            shapes.push_back(shape);
        }
        EXPECT_NE(shapes[0], shapes[1]);
        EXPECT_NE(shapes[1], shapes[2]);
        EXPECT_NE(shapes[0], shapes[2]);
    }
    EXPECT_FALSE(verdictMarkBitmap(VerdictMark::None, *wxWHITE, 16).IsOk());
}

}  // namespace
