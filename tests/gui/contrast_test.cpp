// The coloured texts and the marks measured as a person sees them: from a
// picture of the screen, on the theme GTK_THEME names (ctest runs this
// program once with the light theme and once with the dark one).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include "cert_factory.h"
#include "colour_checks.h"
#include "gui_test_support.h"
#include "main_frame.h"
#include "main_frame_access.h"
#include "message_box_recorder.h"
#include "scoped_env.h"

namespace {

using Access = MainFrameTestAccess;
using namespace std::chrono_literals;

// WCAG AA: 4.5:1 for text, 3:1 for the parts of a graphic that carry its meaning.
constexpr double kTextContrast = 4.5;
constexpr double kGraphicContrast = 3.0;

// True only when GTK_THEME is set and names a variant with ":dark", as in "Name:dark"; an unset
// variable or a bare theme name counts as the light theme.
bool darkThemeAsked() {
    const char* theme = std::getenv("GTK_THEME");
    return theme && std::string(theme).find(":dark") != std::string::npos;
}

// What a crop of the screen shows: its most common colour taken for the
// background (unless the background is known), and the pixel that stands
// out most from it for the ink.
struct Measured {
    wxColour background;
    wxColour ink;
    // One is the lowest contrast ratio there is, so `ink` stays unset unless some pixel differs
    // from the background; describe() then prints "nothing".
    double ratio = 1;
};

// Makes two passes over the pixels. The first counts each colour under its packed 24-bit value
// (0x12,0x34,0x56 packs to 0x123456) and picks the most frequent. The second keeps the pixel with
// the highest ratio against the background. On a tie in counts, the map's ascending order and the
// strict `>` keep the lowest packed value. An empty image leaves the background black and the ink
// unset.
Measured measure(const wxImage& image, std::optional<wxColour> background = std::nullopt) {
    Measured result;
    std::map<unsigned long, int> counts;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x)
            ++counts[(static_cast<unsigned long>(image.GetRed(x, y)) << 16) | (image.GetGreen(x, y) << 8) |
                     image.GetBlue(x, y)];
    unsigned long common = 0;
    int most = 0;
    for (const auto& [rgb, count] : counts)
        if (count > most) {
            most = count;
            common = rgb;
        }
    // A given background replaces the counted one, for crops such as a mark where the ink itself
    // may cover most pixels.
    result.background = background ? *background : wxColour((common >> 16) & 0xff, (common >> 8) & 0xff, common & 0xff);
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x) {
            const wxColour pixel(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
            const double ratio = contrastRatio(pixel, result.background);
            // With the strict `>`, the first pixel in row order wins among equally contrasting
            // ones.
            if (ratio > result.ratio) {
                result.ratio = ratio;
                result.ink = pixel;
            }
        }
    return result;
}

std::string describe(const Measured& m) {
    // Formats as, e.g., "#2E7D32 on #FFFFFF: 5.130000:1"; std::to_string always gives six
    // decimals.
    return (m.ink.IsOk() ? m.ink.GetAsString(wxC2S_HTML_SYNTAX) : wxString("nothing")).ToStdString() + " on " +
           m.background.GetAsString(wxC2S_HTML_SYNTAX).ToStdString() + ": " + std::to_string(m.ratio) + ":1";
}

class ContrastTest : public ::testing::Test {
protected:
    void SetUp() override {
        // PNG loading in screenshot() needs the handlers registered here.
        wxInitAllImageHandlers();
        frame = new MainFrame("Velkor - SSL Certificate Checker");
        frame->SetSize(900, 700);
        frame->Show();
        // The frame must be mapped on screen before any crop of it means anything; a failed ASSERT
        // here skips the test body.
        ASSERT_TRUE(pumpEventsUntil([&] { return frame->IsShownOnScreen(); }, 10s));
        pki = testpki::makeTestPki({});
        files = pki.writeFiles(dir.path());
    }
    void TearDown() override {
        // Destroy only schedules deletion; the pump lets it happen before the next test makes its
        // own frame.
        frame->Destroy();
        pumpEvents();
    }

    void openFile(const std::string& path) {
        frame->openCertificateFile(path);
        // The check button comes back enabled when the check is over; the extra pump lets the
        // pages draw their result.
        ASSERT_TRUE(pumpEventsUntil([&] { return Access::checkButton(*frame)->IsEnabled(); }, 30s));
        pumpEvents();
    }

    // The screen at `rect` (screen coordinates), as ImageMagick's import takes it.
    wxImage screenshot(const wxRect& rect) {
        frame->Refresh();
        frame->Update();
        // The predicate never holds, so this just pumps events for the full 300 ms while the
        // repaint reaches the screen.
        pumpEventsUntil([] { return false; }, 300ms);
        const std::string file = dir.file("crop.png");
        const std::string command = "import -window root -crop " + std::to_string(rect.width) + "x" +
                                    std::to_string(rect.height) + "+" + std::to_string(rect.x) + "+" +
                                    std::to_string(rect.y) + " +repage png:" + file + " 2>/dev/null";
        // If import fails, an invalid image comes back; callers turn it into a default Measured
        // whose ratio of 1 fails every contrast expectation.
        if (std::system(command.c_str()) != 0) return wxImage();
        wxImage image;
        image.LoadFile(file, wxBITMAP_TYPE_PNG);
        return image;
    }

    // The characters [from, to) of the Details page, as they are drawn.
    Measured detailsRange(long from, long to) {
        wxTextCtrl* details = Access::detailsText(*frame);
        // Client coordinates of the first character and of the one just past the range. The width
        // assumes both lie on one line, and the height is one character's.
        const wxPoint start = details->PositionToCoords(from);
        const wxPoint end = details->PositionToCoords(to);
        const wxRect rect(details->ClientToScreen(start), wxSize(end.x - start.x, details->GetCharHeight()));
        const wxImage image = screenshot(rect);
        return image.IsOk() ? measure(image) : Measured();
    }
    Measured detailsText(const wxString& text) {
        // Only the first occurrence is measured; text not on the page gives a default Measured.
        const long at = Access::detailsText(*frame)->GetValue().Find(text);
        return at == wxNOT_FOUND ? Measured() : detailsRange(at, at + static_cast<long>(text.length()));
    }
    Measured window(const wxWindow* window, std::optional<wxColour> background = std::nullopt) {
        const wxImage image = screenshot(window->GetScreenRect());
        return image.IsOk() ? measure(image, background) : Measured();
    }

    MainFrame* frame = nullptr;
    testpki::TempDir dir;
    testpki::TestPki pki;
    testpki::PkiFiles files;
};

TEST_F(ContrastTest, TheThemeAskedForIsTheOneShown) {
    // Over the whole Details control, the most common colour is the page's own background.
    const Measured page = window(Access::detailsText(*frame));
    // Pure white against black is 21:1, so a light page must be near white (over 15:1) and a dark
    // page near black (under 3:1).
    const double againstBlack = contrastRatio(page.background, wxColour(0, 0, 0));
    if (darkThemeAsked()) {
        EXPECT_LT(againstBlack, 3.0) << describe(page);
    } else {
        EXPECT_GT(againstBlack, 15.0) << describe(page);
    }
}

// A trusted chain's days left in green, the band's verdict and mark, the
// mark beside the status.
TEST_F(ContrastTest, GreenDaysLeftAndTheGoodVerdictRead) {
    ScopedEnv trustRoot("SSL_CERT_FILE", files.root);
    openFile(files.chain);
    // A failed assert stops the test here, so the colours below are never judged against the wrong
    // verdict.
    ASSERT_EQ(Access::verdictBand(*frame)->mark(), VerdictMark::Good) << Access::verdictBand(*frame)->text();

    const Measured days = detailsText("30 days");
    EXPECT_TRUE(isGreen(days.ink)) << describe(days);
    EXPECT_GE(days.ratio, kTextContrast) << describe(days);

    VerdictBand* band = Access::verdictBand(*frame);
    // Measured once over the whole band and handed to each mark, since a mark's small crop may be
    // mostly ink.
    const wxColour bandBackground = window(band).background;
    for (wxWindow* child : band->GetChildren()) {
        // Hidden children draw nothing, so only shown ones are cropped.
        if (dynamic_cast<wxStaticText*>(child) && child->IsShown()) {
            const Measured text = window(child);
            EXPECT_GE(text.ratio, kTextContrast) << "band text " << describe(text);
        }
        if (dynamic_cast<wxStaticBitmap*>(child) && child->IsShown()) {
            const Measured mark = window(child, bandBackground);
            EXPECT_TRUE(isGreen(mark.ink)) << describe(mark);
            EXPECT_GE(mark.ratio, kGraphicContrast) << "band mark " << describe(mark);
        }
    }
    // The status bar's common colour serves as the background for the marks in the verdict field.
    const wxColour barBackground = window(frame->GetStatusBar()).background;
    for (wxWindow* child : Access::verdict(*frame)->GetChildren())
        if (dynamic_cast<wxStaticBitmap*>(child) && child->IsShown()) {
            const Measured mark = window(child, barBackground);
            EXPECT_GE(mark.ratio, kGraphicContrast) << "status bar mark " << describe(mark);
        }
}

// "Expired" and the failure text in the red of failures.
TEST_F(ContrastTest, RedTextsRead) {
    testpki::PkiProfile expiredProfile;
    expiredProfile.leafNotBefore = testpki::CertTime::fromNowDays(-60);
    // A leaf valid from 60 days ago until yesterday is expired now.
    expiredProfile.leafNotAfter = testpki::CertTime::fromNowDays(-1);
    testpki::TempDir expiredDir;
    const testpki::PkiFiles expired = testpki::makeTestPki(expiredProfile).writeFiles(expiredDir.path());
    openFile(expired.chain);
    const Measured expiredText = detailsText("Expired");
    EXPECT_TRUE(isRed(expiredText.ink)) << describe(expiredText);
    EXPECT_GE(expiredText.ratio, kTextContrast) << describe(expiredText);

    MessageBoxRecorder boxes;
    const std::string empty = dir.file("empty.pem");
    // The temporary stream is flushed and closed at the end of this statement, before openFile
    // reads the file.
    std::ofstream(empty) << "no certificate here\n";
    openFile(empty);
    // Asserted first so that the search below finds the failure text rather than measuring an
    // empty Measured.
    ASSERT_EQ(Access::detailsText(*frame)->GetValue(), "Failed to retrieve certificate information");
    const Measured failure = detailsText("Failed to retrieve");
    EXPECT_TRUE(isRed(failure.ink)) << describe(failure);
    EXPECT_GE(failure.ratio, kTextContrast) << describe(failure);
}

}  // namespace
