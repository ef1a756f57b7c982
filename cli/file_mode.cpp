#include "file_mode.h"

#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include "input_file.h"
#include "velkor/certificate_parsing.h"

namespace {

// Far beyond any bundle of certificates (10,000 of them are about 12 MiB).
constexpr std::size_t kMaxFileBytes = 256u << 20;

std::string certificates(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " certificate" : " certificates");
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Why PEM text gave fewer certificates than it holds: the reader stops at
// the first block it cannot read.
std::string pemProblem(const std::string& bytes, std::size_t parsed) {
    if (occurrences(bytes, "-----BEGIN ") > occurrences(bytes, "-----END "))
        return "breaks off after " + certificates(parsed) + ": a PEM block has no END line (truncated?)";
    const std::size_t blocks = occurrences(bytes, "-----BEGIN CERTIFICATE-----") +
                               occurrences(bytes, "-----BEGIN X509 CERTIFICATE-----") +
                               occurrences(bytes, "-----BEGIN TRUSTED CERTIFICATE-----");
    // A PKCS#7 block holds any number of certificates: nothing to count against.
    if (occurrences(bytes, "-----BEGIN PKCS7-----") == 0 && parsed < blocks)
        return "only " + std::to_string(parsed) + " of its " + std::to_string(blocks) +
               " certificate blocks could be read (damaged or truncated)";
    return {};
}

// Why DER bytes gave fewer certificates than they hold: certificates back to
// back must fill the file, unless it is one PKCS#7 bundle.
std::string derProblem(const std::string& bytes, const std::vector<X509Ptr>& parsed) {
    std::size_t consumed = 0;
    for (const X509Ptr& cert : parsed) consumed += static_cast<std::size_t>(std::max(0, i2d_X509(cert.get(), nullptr)));
    if (consumed == bytes.size()) return {};
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* cursor = begin;
    const std::unique_ptr<PKCS7, ossl::Deleter<PKCS7_free>> bundle(
        d2i_PKCS7(nullptr, &cursor, static_cast<long>(bytes.size())));
    ERR_clear_error();
    if (bundle && cursor == begin + bytes.size()) return {};
    return "breaks off after " + certificates(parsed.size()) + ": the rest is not a certificate (damaged or truncated)";
}

}  // namespace

FileResult readCertificateFile(const std::string& path) {
    FileResult result;
    result.path = path;
    InputFile file(path);
    std::string bytes;
    bool complete = false;
    if (!file.read(bytes, kMaxFileBytes + 1, complete)) {
        result.error = file.error();
        return result;
    }
    if (!complete && bytes.size() > kMaxFileBytes) {
        result.error = "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
        return result;
    }
    if (bytes.empty()) {
        result.error = "is empty";
        return result;
    }

    result.handles = parseCertificates(bytes);
    const bool pem = bytes.find("-----BEGIN ") != std::string::npos;
    if (pem)
        result.error = pemProblem(bytes, result.handles.size());
    else if (!result.handles.empty())
        result.error = derProblem(bytes, result.handles);
    if (result.handles.empty() && result.error.empty())
        result.error = pem ? "holds no certificate (its PEM blocks are something else)"
                           : "holds no certificate (neither PEM, DER nor PKCS#7)";
    result.certificates.reserve(result.handles.size());
    for (const X509Ptr& cert : result.handles) result.certificates.push_back(certificateRecord(cert.get()));
    return result;
}
