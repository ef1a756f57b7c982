#include "main_frame.h"

void MainFrame::displayCertificateInfo(const CertificateInfo&) {}

void MainFrame::displayCertificateChain(const CertificateChain&) {}

void MainFrame::displayOcspInfo(const CertificateInfo&) {}

void MainFrame::displaySslTrace(const std::vector<std::string>&) {}
