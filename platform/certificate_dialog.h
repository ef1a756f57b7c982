#pragma once

// The system's certificate dialog: make a certificate object from DER bytes,
// show it modally over a window, release it. Each platform has its own
// implementation file; tests can swap the operations for a fake.

#include <cstddef>
#include <functional>
#include <vector>

class wxWindow;

/// One certificate as the system's viewer holds it.
struct CertificateContext {
    /// The context's own copy of the encoded certificate.
    std::vector<unsigned char> der;
    /// The platform's object for it (a GcrCertificate on GTK); null in fakes.
    void* native = nullptr;
    /// The other certificates the server sent (DER), among which the
    /// system's viewer looks for the issuers when it builds the path.
    std::vector<std::vector<unsigned char>> sentWith;
};

/// The three operations the certificate viewer needs from the platform.
struct CertificateDialogOps {
    /// A new context holding its own copy of `der`; null when the bytes are not a certificate.
    std::function<CertificateContext*(const unsigned char* der, std::size_t length)> create;
    /// Shows the certificate in a modal dialog over `parent`'s top-level window;
    /// returns when the user has closed it.
    std::function<void(const CertificateContext& context, wxWindow* parent)> show;
    /// Releases a context made by `create`.
    std::function<void(CertificateContext* context)> release;
};

/// The platform's own implementation.
CertificateDialogOps systemCertificateDialogOps();

/// The operations in use: the platform's unless a test replaced them.
const CertificateDialogOps& certificateDialogOps();

/// Replaces the operations in use (ops with an empty member restore the
/// platform's); returns the previous ones.
CertificateDialogOps setCertificateDialogOps(CertificateDialogOps ops);
