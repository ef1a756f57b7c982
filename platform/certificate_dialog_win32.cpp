// The certificate dialog on Windows: the system's own viewer (CryptUI), over
// a certificate context that CryptoAPI makes from the DER bytes.
#include <windows.h>
#include <wincrypt.h>
// The property-sheet types that the viewer's header uses without including them.
#include <prsht.h>
#include <cryptuiapi.h>

#include "certificate_dialog.h"

#include <memory>

#include <wx/window.h>

namespace {

// X509_ASN_ENCODING | PKCS_7_ASN_ENCODING.
constexpr DWORD kCertificateEncoding = 0x10001;
// Viewing only: no editing of the certificate's properties, no adding it to a store.
constexpr DWORD kViewerFlags = CRYPTUI_DISABLE_EDITPROPERTIES | CRYPTUI_DISABLE_ADDTOSTORE;
static_assert(kViewerFlags == 0x14, "the viewer's flags");
#ifdef _WIN64
static_assert(sizeof(CRYPTUI_VIEWCERTIFICATE_STRUCTW) == 120, "the viewer's argument as 64-bit Windows has it");
#endif

CertificateContext* createCryptoApiContext(const unsigned char* der, std::size_t length) {
    if (!der || length == 0 || length > MAXDWORD) return nullptr;
    // The context keeps its own copy of the encoding.
    PCCERT_CONTEXT native = CertCreateCertificateContext(kCertificateEncoding, der, static_cast<DWORD>(length));
    if (!native) return nullptr;
    auto context = std::make_unique<CertificateContext>();
    context->der.assign(der, der + length);
    context->native = const_cast<CERT_CONTEXT*>(native);
    return context.release();
}

void releaseCryptoApiContext(CertificateContext* context) {
    if (!context) return;
    if (context->native) CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(context->native));
    delete context;
}

// The top-level window that owns `window`, whose native handle parents the dialog.
HWND ownerOf(wxWindow* window) {
    wxWindow* top = window ? wxGetTopLevelParent(window) : nullptr;
    return top ? static_cast<HWND>(top->GetHandle()) : nullptr;
}

struct StoreCloser {
    void operator()(void* store) const noexcept { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;

// An in-memory store of the certificates the server sent besides this one:
// without it the viewer knows only the system's stores, and an intermediate
// that only the server sends leaves it saying the issuer cannot be found.
StorePtr sentCertificates(const CertificateContext& context) {
    StorePtr store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store) return nullptr;
    for (const std::vector<unsigned char>& der : context.sentWith)
        if (!der.empty() && der.size() <= MAXDWORD)
            CertAddEncodedCertificateToStore(static_cast<HCERTSTORE>(store.get()), kCertificateEncoding, der.data(),
                                             static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
    return store;
}

void showCryptoApiContext(const CertificateContext& context, wxWindow* parent) {
    if (!context.native) return;
    const StorePtr sent = sentCertificates(context);
    HCERTSTORE stores[] = {static_cast<HCERTSTORE>(sent.get())};
    CRYPTUI_VIEWCERTIFICATE_STRUCTW viewer{};  // everything not set here stays zero
    viewer.dwSize = sizeof viewer;
    viewer.hwndParent = ownerOf(parent);
    viewer.dwFlags = kViewerFlags;
    viewer.pCertContext = static_cast<PCCERT_CONTEXT>(context.native);
    if (sent) {
        viewer.cStores = 1;
        viewer.rghStores = stores;
    }
    BOOL propertiesChanged = FALSE;
    // Modal over the window; returns when the user closes the dialog.
    CryptUIDlgViewCertificateW(&viewer, &propertiesChanged);
}

}  // namespace

CertificateDialogOps systemCertificateDialogOps() {
    return CertificateDialogOps{createCryptoApiContext, showCryptoApiContext, releaseCryptoApiContext};
}
