// Windows' own headers first: wincrypt.h defines names that the TLS
// library's headers then take back.
#include <windows.h>
#include <wincrypt.h>

#include "os/system_trust.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace os {

namespace {

struct StoreCloser {
    void operator()(void* store) const noexcept { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};

struct X509Freer {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};

}  // namespace

// The roots the system trusts: the machine's and the user's ROOT store, as
// the system's own certificate dialogs show them.
int addSystemTrustAnchors(X509_STORE* store) {
    if (!store) return 0;
    const std::unique_ptr<void, StoreCloser> roots(CertOpenSystemStoreW(0, L"ROOT"));
    if (!roots) return 0;
    int added = 0;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(static_cast<HCERTSTORE>(roots.get()), context)) != nullptr) {
        if ((context->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
        const unsigned char* der = context->pbCertEncoded;
        const std::unique_ptr<X509, X509Freer> certificate(
            d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded)));
        // A certificate already in the store (from SSL_CERT_FILE, say) is no error.
        if (certificate && X509_STORE_add_cert(store, certificate.get()) == 1) ++added;
    }
    ERR_clear_error();
    return added;
}

}  // namespace os
