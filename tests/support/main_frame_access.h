/*
 * Static accessors that give tests direct reach into MainFrame's private controls, checker,
 * current chain, recent hosts and check flags, plus forwarders to its display methods. Through
 * them a test can fill in or read the frame and render given data without running a real check.
 */
#pragma once

#include <wx/button.h>
#include <wx/grid.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>

#include "main_frame.h"
#include "verdict_band.h"
#include "verdict_field.h"

/// The tests' view into MainFrame's controls and state.
struct MainFrameTestAccess {
    static wxTextCtrl* hostInput(MainFrame& f) { return f.m_hostInput; }
    static wxTextCtrl* portInput(MainFrame& f) { return f.m_portInput; }
    static wxButton* checkButton(MainFrame& f) { return f.m_checkButton; }
    static wxNotebook* notebook(MainFrame& f) { return f.m_notebook; }
    static wxTextCtrl* detailsText(MainFrame& f) { return f.m_detailsText; }
    static wxGrid* chainGrid(MainFrame& f) { return f.m_chainGrid; }
    static wxTextCtrl* ocspText(MainFrame& f) { return f.m_ocspText; }
    static wxTextCtrl* traceText(MainFrame& f) { return f.m_traceText; }
    static wxTextCtrl* aboutText(MainFrame& f) { return f.m_aboutText; }
    // Dereferences m_sslChecker, so the frame must already have created its checker.
    static SSLChecker& checker(MainFrame& f) { return *f.m_sslChecker; }
    static CertificateChain& currentChain(MainFrame& f) { return f.m_currentChain; }
    static wxTextCtrl* diagnosisText(MainFrame& f) { return f.m_diagnosisText; }
    static wxButton* cancelButton(MainFrame& f) { return f.m_cancelButton; }
    static VerdictField* verdict(MainFrame& f) { return f.m_verdict; }
    // Reads the text through m_verdict, which must not be null.
    static wxString verdictText(MainFrame& f) { return f.m_verdict->text(); }
    static VerdictBand* verdictBand(MainFrame& f) { return f.m_verdictBand; }
    /// The verdict the pages are shown under, as a finished check sets it.
    static void setResultMark(MainFrame& f, VerdictMark mark) { f.m_resultMark = mark; }
    static RecentHosts& recentHosts(MainFrame& f) { return f.m_recentHosts; }
    // The flags are copied at the time of the call; tests poll them, for instance with
    // pumpEventsUntil, to wait for a check to finish or stop.
    static bool checkRunning(MainFrame& f) { return f.m_checkRunning; }
    static bool cancelRequested(MainFrame& f) { return f.m_cancelRequested; }

    // Calls the frame's display methods directly, bypassing a check run, so a test can render the
    // certificate, chain, OCSP and trace data it built itself.
    static void displayCertificateInfo(MainFrame& f, const CertificateInfo& c) { f.displayCertificateInfo(c); }
    static void displayCertificateChain(MainFrame& f, const CertificateChain& c) { f.displayCertificateChain(c); }
    static void displayOcspInfo(MainFrame& f, const CertificateInfo& c) { f.displayOcspInfo(c); }
    static void displaySslTrace(MainFrame& f, const std::vector<std::string>& t) { f.displaySslTrace(t); }
};
