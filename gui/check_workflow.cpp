// From a request in the window to a check on a worker thread and back.
#include <exception>
#include <string>

#include <wx/button.h>
#include <wx/grid.h>
#include <wx/textctrl.h>

#include "detached_thread.h"
#include "main_frame.h"
#include "message_box.h"
#include "velkor/debug_log.h"
#include "velkor/host_input.h"
#include "wx_strings.h"

namespace {

void showInputError(InputError error) { showMessageBox(inputErrorMessage(error), "Input Error", wxICON_ERROR); }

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

    m_detailsText->Clear();
    if (m_chainGrid->GetNumberRows() > 0) m_chainGrid->DeleteRows(0, m_chainGrid->GetNumberRows());
    m_ocspText->Clear();
    m_traceText->Clear();
    SetStatusText("Checking certificate...");
    clearVerdict();
    m_checkButton->Enable(false);

    // No check runs now: the engine may take the protocol the scheme selects (Auto: by port).
    m_sslChecker->setStartTls(target.startTls);
    startCheck(host, target.port);
}

void MainFrame::startCheck(const std::string& host, int port) {
    debugLog("MainFrame: Starting certificate check for " + host + ":" + std::to_string(port));
    MainFrame* frame = this;
    std::shared_ptr<WorkerTracker> workers = m_workers;
    debugLog("MainFrame: Starting worker thread...");
    m_checkRunning = true;
    workers->started();
    try {
        startDetachedThread([frame, host, port, workers] {
            try {
                debugLog("MainFrame: Worker thread started for " + host + ":" + std::to_string(port));
                CertificateChain chain;
                debugLog("MainFrame: Calling SSLChecker::checkCertificate...");
                const bool ok = frame->m_sslChecker->checkCertificate(host, port, chain);
                debugLog(std::string("MainFrame: SSLChecker::checkCertificate returned ") +
                         (ok ? "success" : "failure"));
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
        showMessageBox(wxString("Could not start the certificate check: ") + wxString(e.what(), *wxConvCurrent),
                       "Error", wxOK | wxICON_ERROR);
        SetStatusText("Certificate check failed");
        m_checkButton->Enable(true);
        return;
    }
    debugLog("MainFrame: Worker thread started and detached");
}

void MainFrame::OnCheckComplete(wxCommandEvent& event) {
    debugLog("MainFrame: OnCheckComplete event received");
    m_checkRunning = false;
    if (event.GetInt() == 1) {
        debugLog("MainFrame: Error flag set in event, error message: " + toNarrow(event.GetString()));
        showMessageBox(event.GetString(), "Error", wxOK | wxICON_ERROR);
        SetStatusText("Certificate check failed");
        SetStatusText(event.GetString(), 1);
        m_checkButton->Enable(true);
        return;
    }

    debugLog("MainFrame: Acquiring result mutex...");
    std::lock_guard<std::mutex> lock(m_resultMutex);
    debugLog("MainFrame: Result mutex acquired");
    if (m_checkSuccess && !m_currentChain.certificates.empty()) {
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
        SetStatusText("Certificate check completed");
    } else {
        debugLog("MainFrame: Check failed or certificate chain is empty");
        if (!m_checkSuccess) debugLog("MainFrame: m_checkSuccess is false");
        if (m_currentChain.certificates.empty()) debugLog("MainFrame: m_currentChain.certificates is empty");
        wxTextAttr red;
        red.SetTextColour(*wxRED);
        const long start = m_detailsText->GetLastPosition();
        m_detailsText->SetValue("Failed to retrieve certificate information");
        const long end = m_detailsText->GetLastPosition();
        m_detailsText->SetStyle(start, end, red);
        SetStatusText("Certificate check failed");
    }
    // The engine is idle again: its diagnosis is that of the check just handled.
    showVerdict(m_sslChecker->diagnosis());
    m_checkButton->Enable(true);
    debugLog("MainFrame: OnCheckComplete finished");
}
