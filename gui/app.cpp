#include "app.h"

#include <string>
#include <vector>

#include <wx/uilocale.h>

#include "command_line.h"
#include "main_frame.h"
#include "velkor/product_info.h"

bool useUserLocale() { return wxUILocale::UseDefault(); }

bool SSLCheckerApp::OnInit() {
#ifdef _WIN32
    // The toolkit's WinMain hands the whole command line to the application.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(argv[i].utf8_string());
    m_finishedWith = adoptWindowCommandLine(args);
    if (m_finishedWith >= 0) return true;
#else
    if (!wxApp::OnInit()) return false;
#endif
    useUserLocale();
    auto* frame = new MainFrame(velkor::kProductName);
    frame->Show(true);
    // Once the window is up, so that a message about the target has its window.
    if (!commandLineTarget().empty()) {
        const wxString target = wxString::FromUTF8(commandLineTarget());
        frame->CallAfter([frame, target] { frame->startFromCommandLine(target); });
    }
    return true;
}

int SSLCheckerApp::OnRun() { return m_finishedWith >= 0 ? m_finishedWith : wxApp::OnRun(); }

int SSLCheckerApp::OnExit() { return wxApp::OnExit(); }
