#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <wx/icon.h>

#include "certificate_dialog.h"
#include "main_frame.h"
#include "message_box.h"
#include "velkor/openssl_handles.h"

void MainFrame::OnChainCellDoubleClick(wxGridEvent& event) {
    if (viewCertificate(event.GetRow())) event.Skip();
}

bool MainFrame::viewCertificate(int row) {
    if (row < 0 || row >= static_cast<int>(m_currentChain.certificates.size())) return false;

    // Our own reference keeps the certificate alive while the modal dialog is open.
    X509Handle certificate;
    const std::vector<X509Handle>& handles = m_sslChecker->certificateHandles();
    if (handles.size() > static_cast<std::size_t>(row)) certificate = handles[static_cast<std::size_t>(row)];
    if (!certificate) {
        showMessageBox("Failed to get certificate", "Error", wxICON_ERROR);
        return false;
    }

    ERR_clear_error();
    unsigned char* derBytes = nullptr;
    const int derLength = i2d_X509(certificate.get(), &derBytes);
    OpenSslBytesPtr der(derBytes);
    if (derLength < 0) {
        ERR_clear_error();
        showMessageBox("Failed to convert certificate to DER format", "Error", wxICON_ERROR);
        return false;
    }

    // A copy, so that the context is released by the layer that made it.
    const CertificateDialogOps ops = certificateDialogOps();
    const auto release = [&ops](CertificateContext* context) { ops.release(context); };
    std::unique_ptr<CertificateContext, decltype(release)> context(
        ops.create(der.get(), static_cast<std::size_t>(derLength)), release);
    // The context keeps its own copy of the encoding.
    der.reset();
    if (!context) {
        showMessageBox("Failed to create certificate context", "Error", wxICON_ERROR);
        return false;
    }

    // The viewer finds the issuers where a client would: among what the server sent.
    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (i == static_cast<std::size_t>(row) || !handles[i]) continue;
        unsigned char* other = nullptr;
        const int otherLength = i2d_X509(handles[i].get(), &other);
        const OpenSslBytesPtr owned(other);
        if (otherLength > 0) context->sentWith.emplace_back(other, other + otherLength);
    }
    ERR_clear_error();

    ops.show(*context, this);
    return true;
}
