#include "velkor/certificate_parsing.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

namespace {

using Pkcs7Ptr = std::unique_ptr<PKCS7, ossl::Deleter<PKCS7_free>>;

// The certificates of a PKCS#7 signed-data bundle ("certs-only" or signed).
void appendPkcs7Certificates(const PKCS7* bundle, std::vector<X509Ptr>& out) {
    if (!bundle || OBJ_obj2nid(bundle->type) != NID_pkcs7_signed || !bundle->d.sign) return;
    STACK_OF(X509)* certs = bundle->d.sign->cert;  // borrowed
    for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
        X509* cert = sk_X509_value(certs, i);
        if (X509_up_ref(cert)) out.emplace_back(cert);
    }
}

void parsePem(const std::string& bytes, std::vector<X509Ptr>& out) {
    const BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
        const OpenSslStringPtr ownName(name), ownHeader(header);
        const OpenSslBytesPtr ownData(data);
        const unsigned char* cursor = data;
        if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0) {
            if (X509* cert = d2i_X509(nullptr, &cursor, length)) out.emplace_back(cert);
        } else if (std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0) {
            if (X509* cert = d2i_X509_AUX(nullptr, &cursor, length)) out.emplace_back(cert);
        } else if (std::strcmp(name, PEM_STRING_PKCS7) == 0) {
            const Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &cursor, length));
            appendPkcs7Certificates(bundle.get(), out);
        }
    }
}

void parseDer(const std::string& bytes, std::vector<X509Ptr>& out) {
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = begin + bytes.size();
    const unsigned char* cursor = begin;
    while (cursor < end) {
        X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(end - cursor));
        if (!cert) break;
        out.emplace_back(cert);
    }
    if (!out.empty()) return;
    cursor = begin;
    const Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &cursor, static_cast<long>(bytes.size())));
    appendPkcs7Certificates(bundle.get(), out);
}

}  // namespace

std::vector<X509Ptr> parseCertificates(const std::string& bytes) {
    std::vector<X509Ptr> certificates;
    if (bytes.find("-----BEGIN ") != std::string::npos)
        parsePem(bytes, certificates);
    else
        parseDer(bytes, certificates);
    ERR_clear_error();
    return certificates;
}
