// From a request in the window to a check on a worker thread and back.
#include <exception>
#include <string>

#include <wx/button.h>
#include <wx/grid.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "detached_thread.h"
#include "main_frame.h"
#include "message_box.h"
#include "theme_colours.h"
#include "velkor/check_diagnosis.h"
#include "velkor/debug_log.h"
#include "velkor/host_input.h"
#include "verdict_band.h"
#include "wx_strings.h"

namespace {

void showInputError(InputError error) { showMessageBox(inputErrorMessage(error), "Input Error", wxICON_ERROR); }

const char* const kFailureText = "Failed to retrieve certificate information";

// The progress in the verdict field moves on at least once a second.
constexpr int kProgressTickMs = 250;

// What the Host field remembers of a good check: the text as typed, with the
// port when it came from the Port field.
wxString rememberedText(const wxString& typed, const CheckTarget& target) {
    const wxString text = typed.Strip(wxString::both);
    if (target.embeddedPort || text.Contains("://") || target.port == 443) return text;
    return wxString::FromUTF8(target.host) + wxString::Format(":%d", target.port);
}

}  // namespace

void MainFrame::OnCheckCertificate(wxCommandEvent&) {
    // Enter in the input fields still arrives while a check runs; the engine
    // serves one check at a time.
    if (m_checkRunning) {
        SetStatusText("Checking certificate... please wait for the running check to finish");
        return;
    }

    const wxString hostText = m_hostInput->GetValue();
    if (hostText.empty()) {
        showInputError(InputError::MissingHost);
        return;
    }
    const CheckTarget target =
        normalizeCheckInput(hostText.ToStdString(wxConvUTF8), m_portInput->GetValue().ToStdString(wxConvUTF8));
    if (target.embeddedPort) m_portInput->SetValue(wxString::FromUTF8(*target.embeddedPort));
    // The port a scheme such as smtp:// implies is the one used: the field shows it.
    if (target.portFromScheme && target.error == InputError::None) m_portInput->SetValue(std::to_string(target.port));
    if (target.error != InputError::None) {
        showInputError(target.error);
        return;
    }
    // A host the default conversion cannot carry would reach the engine empty.
    const std::string host = toNarrow(wxString::FromUTF8(target.host));
    if (host.empty()) {
        showInputError(InputError::MissingHost);
        return;
    }

    prepareForCheck(wxString::FromUTF8(target.host) + wxString::Format(":%d", target.port));
    m_checkTarget = {target.host, target.port, target.startTls};
    m_hostTextChecked = hostText;
    m_rememberOnSuccess = rememberedText(hostText, target);
    // No check runs now: the engine may take the protocol the scheme selects (Auto: by port).
    m_sslChecker->setStartTls(target.startTls);
    startCheck(host, target.port);
}

void MainFrame::prepareForCheck(const wxString& label) {
    m_detailsText->Clear();
    if (m_chainGrid->GetNumberRows() > 0) m_chainGrid->DeleteRows(0, m_chainGrid->GetNumberRows());
    describeChainForScreenReaders();
    m_ocspText->Clear();
    m_traceText->Clear();
    m_diagnosisText->Clear();
    SetStatusText("Checking certificate...");
    m_checkButton->Enable(false);

    m_checkLabel = label;
    m_resultVerdict.clear();
    m_resultMark = VerdictMark::None;
    m_resultStale = false;
    m_shownTarget.reset();
    m_validityStart = m_validityEnd = -1;
    m_verdictBand->show("Checking " + label + wxString::FromUTF8("\xE2\x80\xA6"), VerdictMark::None, false);
    m_rememberOnSuccess.clear();
    m_fileChecked.clear();
    m_cancelRequested = false;
    m_progress->clear();
    m_checkStarted = std::chrono::steady_clock::now();
    // Its place in the row is kept while it is hidden: the row does not move.
    m_cancelButton->Show();
    showProgress();
    m_progressTimer.Start(kProgressTickMs);
}

void MainFrame::startCheck(const std::string& host, int port) {
    debugLog("MainFrame: Starting certificate check for " + host + ":" + std::to_string(port));
    startWorker("for " + host + ":" + std::to_string(port), [host, port](SSLChecker& checker, CertificateChain& chain) {
        debugLog("MainFrame: Calling SSLChecker::checkCertificate...");
        const bool ok = checker.checkCertificate(host, port, chain);
        debugLog(std::string("MainFrame: SSLChecker::checkCertificate returned ") + (ok ? "success" : "failure"));
        return ok;
    });
}

void MainFrame::startWorker(const std::string& description,
                            std::function<bool(SSLChecker&, CertificateChain&)> work) {
    MainFrame* frame = this;
    std::shared_ptr<WorkerTracker> workers = m_workers;
    debugLog("MainFrame: Starting worker thread...");
    m_checkRunning = true;
    m_runningCheck = m_sslChecker->nextCheckId();
    workers->started();
    try {
        startDetachedThread([frame, description, work, workers] {
            try {
                debugLog("MainFrame: Worker thread started " + description);
                CertificateChain chain;
                const bool ok = work(*frame->m_sslChecker, chain);
                debugLog("MainFrame: Updating result data...");
                {
                    std::lock_guard<std::mutex> lock(frame->m_resultMutex);
                    frame->m_currentChain = chain;
                    frame->m_checkSuccess = ok;
                }
                debugLog("MainFrame: Sending CHECK_COMPLETE_EVENT with success status...");
                auto* event = new wxCommandEvent(CHECK_COMPLETE_EVENT, 0);
                event->SetInt(0);
                wxQueueEvent(frame, event);
            } catch (const std::exception& e) {
                auto* event = new wxCommandEvent(CHECK_COMPLETE_EVENT, 0);
                event->SetInt(1);
                event->SetString(wxString(e.what(), *wxConvCurrent));
                wxQueueEvent(frame, event);
            }
            workers->finished();
        });
    } catch (const std::exception& e) {
        workers->finished();
        m_checkRunning = false;
        finishCheck();
        showMessageBox(wxString("Could not start the certificate check: ") + wxString(e.what(), *wxConvCurrent),
                       "Error", wxOK | wxICON_ERROR);
        SetStatusText("Certificate check failed");
        m_checkButton->Enable(true);
        return;
    }
    debugLog("MainFrame: Worker thread started and detached");
}

void MainFrame::cancelRunningCheck() {
    if (!m_checkRunning || m_cancelRequested) return;
    m_cancelRequested = true;
    m_sslChecker->cancelCheck(m_runningCheck);
}

// The check has ended, whatever its outcome: the progress stops and Cancel goes.
void MainFrame::finishCheck() {
    m_progressTimer.Stop();
    const bool hadFocus = wxWindow::FindFocus() == m_cancelButton;
    m_cancelButton->Hide();
    // Some window systems (Wine's) leave the hidden button's picture behind.
    m_cancelButton->GetParent()->Refresh();
    if (hadFocus) m_hostInput->SetFocus();
}

// The red of failures, as dark or as light as the theme needs to read it.
void MainFrame::colourFailureText() {
    if (m_detailsText->GetValue() != kFailureText) return;
    wxTextAttr red;
    red.SetTextColour(toneColour(Tone::Bad, m_detailsText->GetBackgroundColour()));
    m_detailsText->SetStyle(0, m_detailsText->GetLastPosition(), red);
}

void MainFrame::OnCheckComplete(wxCommandEvent& event) {
    debugLog("MainFrame: OnCheckComplete event received");
    m_checkRunning = false;
    finishCheck();
    if (event.GetInt() == 1) {
        debugLog("MainFrame: Error flag set in event, error message: " + toNarrow(event.GetString()));
        showMessageBox(event.GetString(), "Error", wxOK | wxICON_ERROR);
        SetStatusText("Certificate check failed");
        m_resultText = event.GetString();
        m_resultMark = VerdictMark::Bad;
        showResult();
        m_checkButton->Enable(true);
        return;
    }

    debugLog("MainFrame: Acquiring result mutex...");
    std::lock_guard<std::mutex> lock(m_resultMutex);
    debugLog("MainFrame: Result mutex acquired");
    // The engine is idle again: its diagnosis is that of the check just handled.
    const CheckDiagnosis& diagnosis = m_sslChecker->diagnosis();
    // Judged before the pages are filled: the verdict colours the remaining validity.
    judgeResult(diagnosis);
    // A cancelled check shows no result, whatever it got as far as.
    if (m_checkSuccess && !m_currentChain.certificates.empty() && !m_cancelRequested) {
        debugLog("MainFrame: Check successful, certificate chain has " +
                 std::to_string(m_currentChain.certificates.size()) + " certificates");
        debugLog("MainFrame: Displaying certificate information...");
        displayCertificateInfo(m_currentChain.certificates.front());
        debugLog("MainFrame: Displaying certificate chain...");
        displayCertificateChain(m_currentChain);
        debugLog("MainFrame: Displaying OCSP information...");
        displayOcspInfo(m_currentChain.certificates.front());
        debugLog("MainFrame: Displaying SSL trace information...");
        displaySslTrace(m_sslChecker->sslTrace());
        if (!m_fileChecked.empty()) {
            m_ocspText->AppendText("No OCSP responder was asked: the certificates were read from a file.\n");
            m_traceText->AppendText("No connection was made: the certificates were read from a file.\n");
        }
        SetStatusText("Certificate check completed");
        if (!m_rememberOnSuccess.empty()) m_recentHosts.remember(m_rememberOnSuccess);
    } else {
        debugLog("MainFrame: Check failed or certificate chain is empty");
        if (!m_checkSuccess) debugLog("MainFrame: m_checkSuccess is false");
        if (m_currentChain.certificates.empty()) debugLog("MainFrame: m_currentChain.certificates is empty");
        if (m_cancelRequested) {
            // Nothing of a cancelled check may be opened from the grid, and
            // nothing failed: the pages stay empty.
            m_currentChain = CertificateChain{};
            SetStatusText("Certificate check cancelled");
        } else {
            m_detailsText->SetValue(kFailureText);
            colourFailureText();
            SetStatusText("Certificate check failed");
        }
    }
    m_diagnosisText->SetValue(fromUtf8(diagnosisText(diagnosis)));
    showResult();
    m_checkButton->Enable(true);
    debugLog("MainFrame: OnCheckComplete finished");
    // A file that holds no certificate is an error the user is told of at once.
    // Shown once this handler has let go of the results.
    if (!m_fileChecked.empty() && !m_checkSuccess && !m_cancelRequested) {
        const wxString message = m_fileChecked + ": " + fromUtf8(m_sslChecker->diagnosis().failure.reason);
        CallAfter([message] { showMessageBox(message, "Error", wxOK | wxICON_ERROR); });
    }
}
