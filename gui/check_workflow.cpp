#include "main_frame.h"

void MainFrame::OnCheckCertificate(wxCommandEvent&) {}

void MainFrame::startCheck(const std::string&, int) {}

void MainFrame::OnCheckComplete(wxCommandEvent&) {}
