#include "app.h"

#include <wx/uilocale.h>

#include "main_frame.h"
#include "velkor/product_info.h"

bool useUserLocale() { return wxUILocale::UseDefault(); }

bool SSLCheckerApp::OnInit() {
    if (!wxApp::OnInit()) return false;
    useUserLocale();
    auto* frame = new MainFrame(velkor::kProductName);
    frame->Show(true);
    return true;
}

int SSLCheckerApp::OnExit() { return wxApp::OnExit(); }
