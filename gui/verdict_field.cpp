// The second status bar field: the verdict of the last check with its mark,
// the progress of a running one, and a click on it for the Diagnosis page.
#include "verdict_field.h"

#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

namespace {

constexpr int kMarkSize = 16;

}  // namespace

VerdictField::VerdictField(wxStatusBar* bar, int field, std::function<void()> onClick)
    : wxPanel(bar, wxID_ANY), m_bar(bar), m_field(field) {
    SetName("verdict");
    SetCanFocus(false);
    m_icon = new wxStaticBitmap(this, wxID_ANY, wxBitmapBundle());
    m_label = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                               wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(m_icon, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    row->Add(m_label, 1, wxALIGN_CENTER_VERTICAL);
    SetSizer(row);
    m_icon->Hide();
    for (wxWindow* part : {static_cast<wxWindow*>(this), static_cast<wxWindow*>(m_icon),
                           static_cast<wxWindow*>(m_label)}) {
        part->Bind(wxEVT_LEFT_UP, [onClick](wxMouseEvent& event) {
            event.Skip();
            if (onClick) onClick();
        });
        part->SetCursor(wxCursor(wxCURSOR_HAND));
    }
    bar->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        place();
    });
    place();
}

void VerdictField::place() {
    wxRect rect;
    if (!m_bar->GetFieldRect(m_field, rect)) return;
    // A bar squeezed smaller than its borders leaves no room at all, not less than none.
    rect.Deflate(2, 1);
    rect.width = std::max(rect.width, 0);
    rect.height = std::max(rect.height, 0);
    SetSize(rect);
    Layout();
}

void VerdictField::show(const wxString& text, VerdictMark mark) {
    m_mark = mark;
    // The label is the field's text, for the eye and for screen readers; the
    // bar's own text for the field stays empty so that nothing shows through.
    m_label->SetLabelText(text);
    applyThemeColours();
    m_icon->Show(mark != VerdictMark::None);
    SetToolTip(text);
    Layout();
}

void VerdictField::applyThemeColours() {
    if (m_mark == VerdictMark::None) return;
    const wxColour bar = m_bar->GetBackgroundColour();
    m_icon->SetBitmap(verdictMarkBitmap(m_mark, wxColour(bar.Red(), bar.Green(), bar.Blue()), kMarkSize));
}

wxString VerdictField::text() const { return m_label->GetLabelText(); }
