/*
 * Builds a certificate record from its extracted fields and its SHA-256 fingerprint, and renders a
 * certificate as PEM text.
 */
#include "certificate_record.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "velkor/openssl_handles.h"
#include "velkor/ssl_checker.h"

CertificateRecord certificateRecord(X509* cert) { return {SSLChecker::extractCertificateInfo(cert), sha256Hex(cert)}; }

// Lowercase hex, two characters per byte, so a 32-byte digest gives 64 characters. A null
// certificate or a failed digest gives "".
std::string sha256Hex(const X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), digest, &length) != 1) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string pemText(X509* cert) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    // A null certificate, a failed BIO or a failed write gives an empty string.
    if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return data && length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}
