#include "verdict_band.h"

#include <algorithm>

#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "screen_reader.h"
#include "theme_colours.h"

namespace {

constexpr int kDiagnosisButtonId = wxID_HIGHEST + 100;
// The mark beside the verdict's larger text.
constexpr int kMarkSize = 24;
// How much of the mark's colour tints the band, so that it stands apart from the pages.
constexpr double kTintShare = 0.12;
// The verdict never wraps narrower than this many characters.
constexpr int kNarrowestColumns = 12;
// A verdict can carry a peer's text; beyond this the band shows its start,
// and the Diagnosis page the whole.
constexpr std::size_t kLongestShown = 1000;

// The page background the band sits above, opaque.
wxColour themeBackground() {
    const wxColour window = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
    return wxColour(window.Red(), window.Green(), window.Blue());
}

wxColour themeText() {
    const wxColour text = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
    return wxColour(text.Red(), text.Green(), text.Blue());
}

// `text` in lines no wider than `width` as `window` draws them: broken at
// blanks, and a word wider than a line (a long host or file name) broken
// where it must.
wxString wrapped(const wxString& text, int width, const wxWindow& window) {
    const auto fits = [&](const wxString& line) { return window.GetTextExtent(line).x <= width; };
    wxString result;
    wxString line;
    const auto endLine = [&] {
        if (!result.empty()) result += "\n";
        result += line;
        line.clear();
    };
    for (wxString word : wxSplit(text, ' ', '\0')) {
        const wxString joined = line.empty() ? word : line + " " + word;
        if (fits(joined)) {
            line = joined;
            continue;
        }
        if (!line.empty()) endLine();
        while (!fits(word)) {
            // The longest start of the word that fits, found in as few measurements as a long name needs.
            std::size_t low = 1, high = word.length() - 1;
            while (low < high) {
                const std::size_t middle = (low + high + 1) / 2;
                if (fits(word.Left(middle)))
                    low = middle;
                else
                    high = middle - 1;
            }
            line = word.Left(low);
            endLine();
            word = word.Mid(low);
        }
        line = word;
    }
    if (!line.empty() || result.empty()) endLine();
    return result;
}

}  // namespace

VerdictBand::VerdictBand(wxWindow* parent, std::function<void()> showDiagnosis) {
    Create(parent);
    SetName("verdict band");
    SetShowHideEffects(wxSHOW_EFFECT_NONE, wxSHOW_EFFECT_NONE);
    for (wxWindow* child : GetChildren()) {
        if (!m_icon) m_icon = dynamic_cast<wxStaticBitmap*>(child);
        if (!m_label) m_label = dynamic_cast<wxStaticText*>(child);
    }
    AddButton(kDiagnosisButtonId, "&Diagnosis");
    m_diagnosisButton = FindWindow(kDiagnosisButtonId);
    // Bound here, the click shows the page instead of closing the band.
    Bind(wxEVT_BUTTON, [showDiagnosis](wxCommandEvent&) {
        if (showDiagnosis) showDiagnosis();
    }, kDiagnosisButtonId);
    SetFont(GetFont().Bold());
    applyThemeColours();
    setAccessibleRole(*this, AccessibleRole::InfoBar);
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        wrapText(false);
    });
}

void VerdictBand::applyThemeColours() {
    const wxColour background = themeBackground();
    const wxColour tint = m_mark == VerdictMark::None ? themeText() : verdictMarkColour(m_mark, background);
    const wxColour band = mixColours(background, tint, kTintShare);
    SetBackgroundColour(band);
    SetForegroundColour(readableOn(themeText(), band, 7.0));
    if (m_icon && m_mark != VerdictMark::None) m_icon->SetBitmap(verdictMarkBitmap(m_mark, band, kMarkSize));
    Refresh();
}

void VerdictBand::show(const wxString& text, VerdictMark mark, bool announce) {
    m_message = text.length() > kLongestShown ? text.Left(kLongestShown) + wxString::FromUTF8("\xE2\x80\xA6") : text;
    m_mark = mark;
    const wxWindow* focus = FindFocus();
    const bool focusInside = focus && (focus == this || IsDescendant(const_cast<wxWindow*>(focus)));
    setAccessibleName(*this, m_message);
    // A screen reader reads an info bar out when it comes to be shown.
    if (announce && IsShown()) Hide();
    ShowMessage(m_message, wxICON_NONE);
    applyThemeColours();
    if (m_icon) m_icon->Show(mark != VerdictMark::None);
    wrapText(true);
    if (focusInside && m_diagnosisButton) m_diagnosisButton->SetFocus();
}

// The label takes the width the band leaves it, in as many lines as the verdict needs.
void VerdictBand::wrapText(bool force) {
    if (!m_label || !GetSizer()) return;
    const int width = GetClientSize().x;
    if (!force && width == m_wrappedWidth) return;
    m_wrappedWidth = width;
    wxSizerItem* labelItem = GetSizer()->GetItem(m_label);
    if (!labelItem) return;
    const int others = GetSizer()->CalcMin().x - labelItem->CalcMin().x;
    const int room = std::max(width - others, kNarrowestColumns * m_label->GetCharWidth());
    const int heightBefore = GetBestSize().y;
    m_label->SetLabel(wxControl::EscapeMnemonics(wrapped(m_message, room, *m_label)));
    InvalidateBestSize();
    Layout();
    if (GetBestSize().y != heightBefore && GetParent()) GetParent()->Layout();
}
