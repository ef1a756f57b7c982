#include "app.h"

#include <wx/uilocale.h>

#include "command_line.h"
#include "main_frame.h"
#include "velkor/product_info.h"

bool useUserLocale() { return wxUILocale::UseDefault(); }

bool SSLCheckerApp::OnInit() {
    if (!wxApp::OnInit()) return false;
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

int SSLCheckerApp::OnExit() { return wxApp::OnExit(); }
