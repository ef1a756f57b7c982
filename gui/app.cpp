#include "app.h"

#include "main_frame.h"
#include "product_info.h"

bool SSLCheckerApp::OnInit() {
    if (!wxApp::OnInit()) return false;
    auto* frame = new MainFrame(velkor::kProductName);
    frame->Show(true);
    return true;
}

int SSLCheckerApp::OnExit() { return wxApp::OnExit(); }
