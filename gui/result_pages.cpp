// The four result pages of a successful check, in the words the engine's
// page texts give them.
#include <wx/grid.h>
#include <wx/textctrl.h>

#include "main_frame.h"
#include "velkor/page_text.h"
#include "wx_strings.h"

namespace {

// The remaining validity stands out in green, or, once the certificate has
// expired, in the red the pages use for failures.
const wxColour kRemainingValidityColour(11, 114, 30);
const wxColour kExpiredColour(255, 0, 0);

}  // namespace

void MainFrame::displayCertificateInfo(const CertificateInfo& cert) {
    const DetailsText details = certificateDetailsText(cert);
    // Positions in the control count characters, not bytes.
    const wxString before = fromUtf8(details.text.substr(0, details.validityStart));
    const wxString validity =
        fromUtf8(details.text.substr(details.validityStart, details.validityEnd - details.validityStart));
    const long pageStart = m_detailsText->GetLastPosition();
    m_detailsText->AppendText(before);
    m_detailsText->AppendText(validity);
    const long greenStart = pageStart + static_cast<long>(before.length());
    wxTextAttr colour;
    colour.SetTextColour(cert.remainingValidity == "Expired" ? kExpiredColour : kRemainingValidityColour);
    m_detailsText->SetStyle(greenStart, greenStart + static_cast<long>(validity.length()), colour);
    m_detailsText->AppendText(fromUtf8(details.text.substr(details.validityEnd)));
    m_detailsText->SetInsertionPoint(0);
}

void MainFrame::displayCertificateChain(const CertificateChain& chain) {
    if (m_chainGrid->GetNumberRows() > 0) m_chainGrid->DeleteRows(0, m_chainGrid->GetNumberRows(), true);
    m_chainGrid->AppendRows(static_cast<int>(chain.certificates.size()), true);
    for (size_t i = 0; i < chain.certificates.size(); ++i) {
        const std::vector<std::string> row = chainRow(chain, i);
        for (size_t column = 0; column < row.size(); ++column)
            m_chainGrid->SetCellValue(static_cast<int>(i), static_cast<int>(column), fromUtf8(row[column]));
    }
    m_chainGrid->AutoSizeColumns(true);
}

void MainFrame::displayOcspInfo(const CertificateInfo& cert) { m_ocspText->SetValue(fromUtf8(ocspStatusText(cert))); }

void MainFrame::displaySslTrace(const std::vector<std::string>& trace) {
    m_traceText->SetValue(fromUtf8(sslTraceText(trace)));
}
