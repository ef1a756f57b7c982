// The verdict of the check shown: its mark, the band above the pages and the
// field beside the status, the colour of the remaining validity, and whether
// all of it still belongs to what the Host and Port fields name.
#include <wx/notebook.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include "main_frame.h"
#include "screen_reader.h"
#include "theme_colours.h"
#include "velkor/check_diagnosis.h"
#include "velkor/host_input.h"
#include "velkor/progress_text.h"
#include "verdict_band.h"
#include "verdict_field.h"
#include "wx_strings.h"

namespace {

constexpr int kVerdictField = 1;
constexpr int kDiagnosisPage = 4;

// The band once the Host or Port field names another target than the one shown.
const char* const kEarlierCheck = "The pages below show the earlier check, ";
const char* const kCheckWhatTheFieldsName = "Press Return to check what the Host and Port fields name now.";

// A chain that is trusted for the host checked is good; a check that was
// cancelled decided nothing; everything else, a name the chain does not
// cover included, is an error.
VerdictMark markOf(const CheckDiagnosis& diagnosis, const std::string& verdict) {
    if (!diagnosis.succeeded()) return diagnosis.failure.reason == "Cancelled" ? VerdictMark::Warning : VerdictMark::Bad;
    return verdict.rfind("Trusted", 0) == 0 ? VerdictMark::Good : VerdictMark::Bad;
}

}  // namespace

void MainFrame::setUpVerdict() {
    wxStatusBar* bar = GetStatusBar();
    const int widths[] = {-1, -1};
    bar->SetFieldsCount(2, widths);
    m_verdict = new VerdictField(bar, kVerdictField, [this] { showDiagnosisPage(); });
    clearVerdict();
    Bind(wxEVT_SYS_COLOUR_CHANGED, [this](wxSysColourChangedEvent& event) {
        event.Skip();
        // After the toolkit has taken the new theme.
        CallAfter([this] { applyThemeColours(); });
    });
}

void MainFrame::clearVerdict() {
    m_verdict->show(wxEmptyString, VerdictMark::None);
}

void MainFrame::judgeResult(const CheckDiagnosis& diagnosis) {
    const std::string verdict = m_cancelRequested ? std::string("Cancelled") : diagnosisVerdict(diagnosis);
    m_resultText = fromUtf8(verdict);
    m_resultMark = m_cancelRequested ? VerdictMark::Warning : markOf(diagnosis, verdict);
}

// The verdict of the check just ended (m_resultText, m_resultMark), announced.
void MainFrame::showResult() {
    m_resultVerdict = m_checkLabel + ": " + m_resultText;
    if (m_fileChecked.empty())
        m_shownTarget = m_checkTarget;
    else
        m_shownTarget.reset();
    m_resultStale = m_shownTarget && !fieldsNameShownTarget();
    presentResult(true);
}

void MainFrame::presentResult(bool announce) {
    if (m_resultStale) {
        m_verdictBand->show(kEarlierCheck + m_resultVerdict + ". " + kCheckWhatTheFieldsName, VerdictMark::None,
                            announce);
        m_verdict->show("Earlier: " + m_resultVerdict, VerdictMark::None);
    } else {
        m_verdictBand->show(m_resultVerdict, m_resultMark, announce);
        m_verdict->show(m_resultVerdict, m_resultMark);
    }
    colourRemainingValidity();
}

bool MainFrame::fieldsNameShownTarget() const {
    if (!m_shownTarget) return true;
    const CheckTarget typed =
        normalizeCheckInput(m_hostInput->GetValue().ToStdString(wxConvUTF8), m_portInput->GetValue().ToStdString(wxConvUTF8));
    return typed.error == InputError::None && typed.host == m_shownTarget->host && typed.port == m_shownTarget->port &&
           typed.startTls == m_shownTarget->startTls;
}

void MainFrame::updateStaleness() {
    // Nothing is shown yet, or a check is running: its result is judged when it ends.
    if (m_checkRunning || m_resultVerdict.empty()) return;
    const bool stale = !fieldsNameShownTarget();
    if (stale == m_resultStale) return;
    m_resultStale = stale;
    presentResult(false);
}

// Green only under a verdict that is good for the fields' target; an expired
// certificate's in the red of failures; otherwise the page's own text colour.
void MainFrame::colourRemainingValidity() {
    if (m_validityStart < 0 || m_validityEnd <= m_validityStart) return;
    const wxColour background = m_detailsText->GetBackgroundColour();
    wxTextAttr colour;
    if (m_validityExpired)
        colour.SetTextColour(toneColour(Tone::Bad, background));
    else if (m_resultMark == VerdictMark::Good && !m_resultStale)
        colour.SetTextColour(toneColour(Tone::Good, background));
    else
        colour.SetTextColour(m_detailsText->GetForegroundColour());
    m_detailsText->SetStyle(m_validityStart, m_validityEnd, colour);
}

void MainFrame::applyThemeColours() {
    m_verdictBand->applyThemeColours();
    m_verdict->applyThemeColours();
    colourRemainingValidity();
    colourFailureText();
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

void MainFrame::SetStatusText(const wxString& text, int number) {
    wxFrame::SetStatusText(text, number);
    if (number == 0 && GetStatusBar()) setAccessibleName(*GetStatusBar(), text);
}
