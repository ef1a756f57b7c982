/*
 * Turns DER bytes into a file's bytes: unchanged for DER, or PEM text built in an OpenSSL memory
 * buffer; the clipboard text and the file writer both rely on an empty result meaning failure.
 */
#include "certificate_export.h"

#include <climits>
#include <fstream>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "velkor/openssl_handles.h"

std::vector<unsigned char> encodeCertificate(const std::vector<unsigned char>& der, CertificateFileFormat format) {
    if (der.empty()) return {};
    if (format == CertificateFileFormat::Der) return der;
    // PEM_write_bio takes a long length, so larger inputs are refused rather than truncated.
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return {};

    ERR_clear_error();
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The bytes are wrapped as they are; whether they parse is the viewer's concern.
    if (!bio || PEM_write_bio(bio.get(), PEM_STRING_X509, "", der.data(), static_cast<long>(der.size())) <= 0) {
        // Clears OpenSSL's error queue so this failure does not surface in a later, unrelated
        // check.
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || !data) return {};
    return std::vector<unsigned char>(data, data + length);
}

std::string certificatePem(const std::vector<unsigned char>& der) {
    const std::vector<unsigned char> pem = encodeCertificate(der, CertificateFileFormat::Pem);
    return std::string(pem.begin(), pem.end());
}

bool writeCertificateFile(const std::string& path, const std::vector<unsigned char>& der,
                          CertificateFileFormat format) {
    const std::vector<unsigned char> bytes = encodeCertificate(der, format);
    if (bytes.empty()) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Closing flushes the stream, so a write error that only appears when flushing still makes the
    // result false.
    return !out.fail();
}
