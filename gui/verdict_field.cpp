// The second status bar field: the verdict of the last check with its mark,
// the progress of a running one, and a click on it for the Diagnosis page.
#include "verdict_field.h"

#include <wx/artprov.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include "main_frame.h"
#include "velkor/check_diagnosis.h"
#include "velkor/progress_text.h"
#include "wx_strings.h"

namespace {

constexpr int kVerdictField = 1;
constexpr int kDiagnosisPage = 4;

// The toolkit's own marks: drawn in colour, so they read on light and dark themes alike.
wxBitmapBundle markBitmap(VerdictMark mark) {
    const wxSize size(16, 16);
    switch (mark) {
    case VerdictMark::Good: return wxArtProvider::GetBitmapBundle(wxART_TICK_MARK, wxART_OTHER, size);
    case VerdictMark::Warning: return wxArtProvider::GetBitmapBundle(wxART_WARNING, wxART_OTHER, size);
    case VerdictMark::Bad: return wxArtProvider::GetBitmapBundle(wxART_ERROR, wxART_OTHER, size);
    case VerdictMark::None: break;
    }
    return {};
}

VerdictMark markOf(const CheckDiagnosis& diagnosis, const std::string& verdict) {
    if (!diagnosis.succeeded()) return diagnosis.failure.reason == "Cancelled" ? VerdictMark::Warning : VerdictMark::Bad;
    if (verdict.rfind("Trusted", 0) == 0) return VerdictMark::Good;
    // A chain that is trusted, for another name.
    if (diagnosis.hostName.result == HostMatch::DoesNotMatch && verdict == "Host name does not match")
        return VerdictMark::Warning;
    return VerdictMark::Bad;
}

}  // namespace

VerdictField::VerdictField(wxStatusBar* bar, int field, std::function<void()> onClick)
    : wxPanel(bar, wxID_ANY), m_bar(bar), m_field(field) {
    SetName("verdict");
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
    SetSize(rect.Deflate(2, 1));
    Layout();
}

void VerdictField::show(const wxString& text, VerdictMark mark) {
    m_mark = mark;
    // The label is the field's text, for the eye and for screen readers; the
    // bar's own text for the field stays empty so that nothing shows through.
    m_label->SetLabelText(text);
    const bool marked = mark != VerdictMark::None;
    if (marked) m_icon->SetBitmap(markBitmap(mark));
    m_icon->Show(marked);
    SetToolTip(text);
    Layout();
}

wxString VerdictField::text() const { return m_label->GetLabelText(); }

void MainFrame::setUpVerdictField() {
    wxStatusBar* bar = GetStatusBar();
    const int widths[] = {-1, -1};
    bar->SetFieldsCount(2, widths);
    m_verdict = new VerdictField(bar, kVerdictField, [this] { showDiagnosisPage(); });
    clearVerdict();
}

void MainFrame::clearVerdict() {
    m_verdict->show(wxEmptyString, VerdictMark::None);
}

void MainFrame::showVerdict(const CheckDiagnosis& diagnosis) {
    const std::string verdict = m_cancelRequested ? std::string("Cancelled") : diagnosisVerdict(diagnosis);
    const VerdictMark mark = m_cancelRequested ? VerdictMark::Warning : markOf(diagnosis, verdict);
    m_verdict->show(m_checkLabel + ": " + fromUtf8(verdict), mark);
    m_diagnosisText->SetValue(fromUtf8(diagnosisText(diagnosis)));
}

void MainFrame::showProgress() {
    const long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_checkStarted).count());
    const std::optional<CheckProgress> progress = m_progress->latest();
    wxString stage;
    if (!m_fileChecked.empty())
        stage = "Reading " + m_checkLabel + wxString::FromUTF8("\xE2\x80\xA6");
    else if (progress)
        stage = fromUtf8(progressText(*progress));
    else
        stage = wxString::FromUTF8("Starting\xE2\x80\xA6");
    m_verdict->show(wxString::Format("%s %ld s", stage, seconds), VerdictMark::None);
}

void MainFrame::showDiagnosisPage() { m_notebook->SetSelection(kDiagnosisPage); }
