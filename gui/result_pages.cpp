// The four result pages of a successful check, in the words the engine's
// page texts give them. The remaining validity's colour follows the verdict
// (check_verdict.cpp).
#include <algorithm>

#include <wx/grid.h>
#include <wx/textctrl.h>

#include "main_frame.h"
#include "screen_reader.h"
#include "velkor/page_text.h"
#include "wx_strings.h"

void MainFrame::displayCertificateInfo(const CertificateInfo& cert) {
    const DetailsText details = certificateDetailsText(cert);
    // Positions in the control count characters, not bytes.
    const wxString before = fromUtf8(details.text.substr(0, details.validityStart));
    const wxString validity =
        fromUtf8(details.text.substr(details.validityStart, details.validityEnd - details.validityStart));
    const long pageStart = m_detailsText->GetLastPosition();
    m_detailsText->AppendText(before);
    m_detailsText->AppendText(validity);
    m_validityStart = pageStart + static_cast<long>(before.length());
    m_validityEnd = m_validityStart + static_cast<long>(validity.length());
    m_validityExpired = cert.remainingValidity == "Expired";
    colourRemainingValidity();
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
    describeChainForScreenReaders();
}

void MainFrame::displayOcspInfo(const CertificateInfo& cert) { m_ocspText->SetValue(fromUtf8(ocspStatusText(cert))); }

void MainFrame::displaySslTrace(const std::vector<std::string>& trace) {
    m_traceText->SetValue(fromUtf8(sslTraceText(trace)));
}

// The grid draws its cells itself, so screen readers are given its content
// as text: the whole table as the description of the part that takes the
// focus, and the cell under the cursor as its name, which changes as the
// cursor moves.
void MainFrame::describeChainForScreenReaders() {
    const std::vector<std::string>& titles = chainColumnTitles();
    wxString table;
    for (int row = 0; row < m_chainGrid->GetNumberRows(); ++row) {
        wxString line = fromUtf8(titles[0]) + " " + m_chainGrid->GetCellValue(row, 0) + ":";
        for (int col = 1; col < m_chainGrid->GetNumberCols(); ++col)
            line += (col > 1 ? "; " : " ") + fromUtf8(titles[static_cast<std::size_t>(col)]) + ": " +
                    m_chainGrid->GetCellValue(row, col);
        table += line + "\n";
    }
    setAccessibleDescription(*m_chainGrid->GetGridWindow(), table);
    nameChainCell(m_chainGrid->GetGridCursorRow(), m_chainGrid->GetGridCursorCol());
}

void MainFrame::nameChainCell(int row, int col) {
    const std::vector<std::string>& titles = chainColumnTitles();
    wxString name;
    if (m_chainGrid->GetNumberRows() == 0) {
        name = "Certificate Chain: no certificates";
    } else {
        row = std::clamp(row, 0, m_chainGrid->GetNumberRows() - 1);
        col = std::clamp(col, 0, m_chainGrid->GetNumberCols() - 1);
        name = fromUtf8(titles[0]) + " " + m_chainGrid->GetCellValue(row, 0);
        if (col > 0) name += ", " + fromUtf8(titles[static_cast<std::size_t>(col)]) + ": " + m_chainGrid->GetCellValue(row, col);
    }
    setAccessibleName(*m_chainGrid->GetGridWindow(), name);
}
