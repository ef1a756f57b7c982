// The four result pages of a successful check.
#include <wx/grid.h>
#include <wx/textctrl.h>

#include "main_frame.h"
#include "wx_strings.h"

namespace {

// The remaining validity stands out in green, whatever it says.
const wxColour kRemainingValidityColour(11, 114, 30);

}  // namespace

void MainFrame::displayCertificateInfo(const CertificateInfo& cert) {
    m_detailsText->AppendText("Certificate Information:\n\n");
    m_detailsText->AppendText("Subject: " + fromUtf8(cert.subject) + "\n\n");
    m_detailsText->AppendText("Issuer: " + fromUtf8(cert.issuer) + "\n\n");
    m_detailsText->AppendText("Serial Number: " + fromNarrow(cert.serialNumber) + "\n");
    m_detailsText->AppendText("Valid From: " + fromNarrow(cert.validFrom) + "\n");
    m_detailsText->AppendText("Valid To: " + fromNarrow(cert.validTo) + "\n");
    m_detailsText->AppendText("Remaining Validity: ");

    const long greenStart = m_detailsText->GetLastPosition();
    m_detailsText->AppendText(fromUtf8(cert.remainingValidity) + "\n");
    const long greenEnd = m_detailsText->GetLastPosition();
    wxTextAttr green;
    green.SetTextColour(kRemainingValidityColour);
    m_detailsText->SetStyle(greenStart, greenEnd, green);

    m_detailsText->AppendText("Signature Algorithm: " + fromNarrow(cert.signatureAlgorithm) + "\n");
    m_detailsText->AppendText("Public Key: " + fromNarrow(cert.publicKeyAlgorithm) + ", " +
                              wxString::Format("%i", cert.publicKeyBits) + " bits\n");
    m_detailsText->AppendText("Thumbprint (SHA-1): " + fromNarrow(cert.thumbprint) + "\n");
    m_detailsText->AppendText("Subject Alternative Names:\n");
    for (const std::string& name : cert.subjectAltNames) m_detailsText->AppendText("  " + fromUtf8(name) + "\n");
    m_detailsText->SetInsertionPoint(0);
}

void MainFrame::displayCertificateChain(const CertificateChain& chain) {
    if (m_chainGrid->GetNumberRows() > 0) m_chainGrid->DeleteRows(0, m_chainGrid->GetNumberRows(), true);
    m_chainGrid->AppendRows(static_cast<int>(chain.certificates.size()), true);
    for (size_t i = 0; i < chain.certificates.size(); ++i) {
        const CertificateInfo& cert = chain.certificates[i];
        const int row = static_cast<int>(i);
        m_chainGrid->SetCellValue(row, 0, wxString::Format("%zu", i));
        m_chainGrid->SetCellValue(row, 1, fromUtf8(cert.subject));
        m_chainGrid->SetCellValue(row, 2, fromUtf8(cert.issuer));
        m_chainGrid->SetCellValue(row, 3, fromNarrow(cert.validTo));
    }
    m_chainGrid->AutoSizeColumns(true);
}

void MainFrame::displayOcspInfo(const CertificateInfo& cert) {
    wxString text = "OCSP Status: ";
    text << (cert.ocspChecked ? "Enabled" : "Disabled") << "\n\n";
    if (cert.ocspChecked) {
        text << "Status: " << fromNarrow(cert.ocspStatus) << "\n";
        text << "Responder URL: " << fromNarrow(cert.ocspResponderUrl) << "\n";
        text << "Response Time: " << fromNarrow(cert.ocspResponseTime) << "\n";
    }
    m_ocspText->SetValue(text);
}

void MainFrame::displaySslTrace(const std::vector<std::string>& trace) {
    wxString text = "SSL Handshake Trace:\n\n";
    for (const std::string& line : trace) text << fromUtf8(line) << "\n";
    m_traceText->SetValue(text);
}
