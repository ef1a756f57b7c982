// Windows' own headers first: wincrypt.h defines names that the TLS
// library's headers then take back.
#include <windows.h>
#include <wincrypt.h>

#include "os/system_trust.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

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

struct KeyCloser {
    void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};

// Where the system keeps the certificates its ROOT store gathers: the user's,
// the machine's, those group policy and the enterprise add, and the roots
// the system fetches itself. Each certificate is a subkey named by its SHA-1.
struct RootLocation {
    HKEY hive;
    const wchar_t* path;
};
const RootLocation kRootLocations[] = {
    {HKEY_CURRENT_USER, L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates"},
    {HKEY_CURRENT_USER, L"Software\\Policies\\Microsoft\\SystemCertificates\\Root\\Certificates"},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates"},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\SystemCertificates\\AuthRoot\\Certificates"},
    {HKEY_LOCAL_MACHINE, L"Software\\Policies\\Microsoft\\SystemCertificates\\Root\\Certificates"},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\EnterpriseCertificates\\Root\\Certificates"},
};

// One location's state: its certificates' names and when it last changed,
// or "-" while it does not exist.
std::string locationSignature(const RootLocation& location) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(location.hive, location.path, 0, KEY_READ, &opened) != ERROR_SUCCESS) return "-";
    const std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser> key(opened);
    DWORD subkeys = 0;
    FILETIME changed{};
    if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, &changed) != ERROR_SUCCESS)
        return "?";
    // FNV-1a over the names: a root replaced by another changes it even
    // where the key's time does not.
    std::uint64_t digest = 14695981039346656037ull;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof name / sizeof name[0];
        if (RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        for (DWORD j = 0; j <= length; ++j) digest = (digest ^ static_cast<std::uint16_t>(name[j])) * 1099511628211ull;
    }
    return std::to_string(subkeys) + ':' + std::to_string(changed.dwHighDateTime) + '.' +
           std::to_string(changed.dwLowDateTime) + ':' + std::to_string(digest);
}

}  // namespace

// Without the variable the library reads the environment in the ANSI code
// page, where a folder named in another script comes out as question marks;
// with it, it reads UTF-16 and opens files by their UTF-16 names.
void tlsLibraryReadsUtf8Environment() {
    static std::once_flag once;
    std::call_once(once, [] { SetEnvironmentVariableW(L"OPENSSL_WIN32_UTF8", L"1"); });
}

// Registry keys only: reading the store itself would parse every certificate.
std::string systemTrustSignature() {
    std::string signature;
    for (const RootLocation& location : kRootLocations) signature += locationSignature(location) + ';';
    return signature;
}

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
