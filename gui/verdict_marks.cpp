/*
 * Gives each verdict mark its tone colour and an SVG bitmap recoloured for a given background. The
 * stored SVG carries two marker colours, which are replaced by the mark's colour and by the opaque
 * background colour.
 */
#include "verdict_marks.h"

#include <string>

#include "theme_colours.h"
#include "verdict_mark_images.h"

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // Searching resumes after the inserted text, so a replacement that contains `from` is not
    // scanned again and the loop ends.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string svgColour(const wxColour& colour) {
    return colour.GetAsString(wxC2S_HTML_SYNTAX).ToStdString();
}

}  // namespace

wxColour verdictMarkColour(VerdictMark mark, const wxColour& background) {
    switch (mark) {
    case VerdictMark::Good: return toneColour(Tone::Good, background);
    case VerdictMark::Warning: return toneColour(Tone::Warning, background);
    case VerdictMark::Bad: return toneColour(Tone::Bad, background);
    case VerdictMark::None: break;
    }
    // None has no tone, so it yields a default-constructed colour.
    return wxColour();
}

wxBitmapBundle verdictMarkBitmap(VerdictMark mark, const wxColour& background, int size) {
    MarkImage image;
    switch (mark) {
    case VerdictMark::Good: image = MarkImage::Good; break;
    case VerdictMark::Warning: image = MarkImage::Warning; break;
    case VerdictMark::Bad: image = MarkImage::Bad; break;
    case VerdictMark::None:
    default: return {};
    }
    std::string svg = verdictMarkSvg(image);
    // The sign inside is cut out in the background's colour, so it contrasts
    // with the mark as much as the mark does with the background.
    replaceAll(svg, "#000001", svgColour(verdictMarkColour(mark, background)));
    // The alpha channel is dropped, so the cut-out sign is fully opaque.
    replaceAll(svg, "#fffffe", svgColour(wxColour(background.Red(), background.Green(), background.Blue())));
    return wxBitmapBundle::FromSVG(svg.c_str(), wxSize(size, size));
}
