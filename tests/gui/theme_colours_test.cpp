// Colours picked from the theme's background so that they stay readable.
#include <gtest/gtest.h>

#include "colour_checks.h"
#include "theme_colours.h"

namespace {

const wxColour kWhite(255, 255, 255);
const wxColour kBlack(0, 0, 0);
// The page backgrounds of GTK's default theme, light and dark.
const wxColour kLightPage(255, 255, 255);
const wxColour kDarkPage(45, 45, 45);

TEST(ContrastRatio, FollowsWcag) {
    EXPECT_DOUBLE_EQ(contrastRatio(kWhite, kBlack), 21.0);
    EXPECT_DOUBLE_EQ(contrastRatio(kBlack, kWhite), 21.0);
    EXPECT_DOUBLE_EQ(contrastRatio(wxColour(120, 30, 200), wxColour(120, 30, 200)), 1.0);
    // Reference values: pure red on white is 4.0:1, #767676 on white the
    // lightest grey that passes AA (4.54:1).
    EXPECT_NEAR(contrastRatio(wxColour(255, 0, 0), kWhite), 4.0, 0.01);
    EXPECT_NEAR(contrastRatio(wxColour(118, 118, 118), kWhite), 4.54, 0.01);
}

// The colours that once failed: the green and red on the dark theme, the red on the light one.
TEST(ToneColour, ReachesAaOnLightAndDarkPages) {
    for (const wxColour& page : {kLightPage, kDarkPage, wxColour(246, 245, 244), wxColour(36, 36, 36)}) {
        SCOPED_TRACE(page.GetAsString(wxC2S_HTML_SYNTAX));
        const wxColour green = toneColour(Tone::Good, page);
        const wxColour red = toneColour(Tone::Bad, page);
        const wxColour amber = toneColour(Tone::Warning, page);
        EXPECT_GE(contrastRatio(green, page), 4.5);
        EXPECT_GE(contrastRatio(red, page), 4.5);
        EXPECT_GE(contrastRatio(amber, page), 4.5);
        EXPECT_TRUE(isGreen(green)) << green.GetAsString(wxC2S_HTML_SYNTAX);
        EXPECT_TRUE(isRed(red)) << red.GetAsString(wxC2S_HTML_SYNTAX);
    }
    // The designed green already reads on white and is kept as it is.
    EXPECT_EQ(toneColour(Tone::Good, kWhite), wxColour(11, 114, 30));
}

TEST(ReadableOn, MovesAColourOnlyAsFarAsNeeded) {
    const struct {
        wxColour wanted;
        wxColour background;
        double ratio;
    } cases[] = {
        {wxColour(11, 114, 30), kDarkPage, 4.5},   // lightened
        {wxColour(255, 0, 0), kWhite, 4.5},        // darkened
        {wxColour(255, 0, 0), kBlack, 4.5},        // already enough
        {wxColour(128, 128, 128), wxColour(128, 128, 128), 4.5},  // from nothing
        {wxColour(90, 90, 90), wxColour(160, 160, 160), 4.5},     // a light grey page: toward black
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wanted.GetAsString(wxC2S_HTML_SYNTAX) << " on "
                                        << c.background.GetAsString(wxC2S_HTML_SYNTAX));
        const wxColour got = readableOn(c.wanted, c.background, c.ratio);
        EXPECT_GE(contrastRatio(got, c.background), c.ratio);
        if (contrastRatio(c.wanted, c.background) >= c.ratio) {
            EXPECT_EQ(got, c.wanted);
        } else {
            // Not all the way to white or black when a step short of it is enough.
            EXPECT_NE(got, kWhite);
            EXPECT_NE(got, kBlack);
        }
    }
    // Where no colour reaches the ratio, the farthest end of the scale is the best there is.
    EXPECT_EQ(readableOn(wxColour(50, 50, 50), wxColour(118, 118, 118), 7.0), kBlack);
}

}  // namespace
