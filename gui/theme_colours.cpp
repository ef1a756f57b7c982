#include "theme_colours.h"

#include <algorithm>
#include <cmath>

namespace {

// WCAG AA for normal text; the small margin keeps a colour above it after
// rounding to whole channel values.
constexpr double kTextContrast = 4.5;
constexpr double kMargin = 0.05;
// How finely a colour is moved toward white or black.
constexpr int kMixSteps = 64;

const wxColour kWhite(255, 255, 255);
const wxColour kBlack(0, 0, 0);

double linearChannel(unsigned char value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double relativeLuminance(const wxColour& colour) {
    return 0.2126 * linearChannel(colour.Red()) + 0.7152 * linearChannel(colour.Green()) +
           0.0722 * linearChannel(colour.Blue());
}

// The designed hues, as they read on a white page.
wxColour baseColour(Tone tone) {
    switch (tone) {
    case Tone::Good: return wxColour(11, 114, 30);
    case Tone::Warning: return wxColour(154, 88, 0);
    case Tone::Bad: return wxColour(192, 28, 40);
    }
    return kBlack;
}

}  // namespace

double contrastRatio(const wxColour& a, const wxColour& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

wxColour mixColours(const wxColour& base, const wxColour& tint, double share) {
    share = std::clamp(share, 0.0, 1.0);
    const auto mix = [share](unsigned char from, unsigned char to) {
        return static_cast<unsigned char>(std::lround(from + (to - from) * share));
    };
    return wxColour(mix(base.Red(), tint.Red()), mix(base.Green(), tint.Green()), mix(base.Blue(), tint.Blue()));
}

wxColour readableOn(const wxColour& wanted, const wxColour& background, double ratio) {
    const wxColour opaque(wanted.Red(), wanted.Green(), wanted.Blue());
    if (contrastRatio(opaque, background) >= ratio) return opaque;
    // Toward whichever end of the scale lies farther from the background.
    const wxColour& end = contrastRatio(kWhite, background) > contrastRatio(kBlack, background) ? kWhite : kBlack;
    for (int step = 1; step <= kMixSteps; ++step) {
        const wxColour moved = mixColours(opaque, end, static_cast<double>(step) / kMixSteps);
        if (contrastRatio(moved, background) >= ratio) return moved;
    }
    return end;
}

wxColour toneColour(Tone tone, const wxColour& background) {
    return readableOn(baseColour(tone), background, kTextContrast + kMargin);
}
