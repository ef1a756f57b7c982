#include "file_mode.h"

#include <sys/stat.h>

#include "input_file.h"

namespace {

std::string certificates(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " certificate" : " certificates");
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

std::string tooLarge() { return "larger than " + std::to_string(kMaxCertificateFileBytes >> 20) + " MiB, the most --file reads"; }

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

}  // namespace

CertificateFile readCertificateFile(const std::string& path, bool diagnose) {
    CertificateFile file;
    file.path = path;
    InputFile input(path);
    struct stat info {};
    // Refused by its size before a byte is read.
    if (input.error().empty() && fstat(input.fd(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) > kMaxCertificateFileBytes) {
        file.error = tooLarge();
        return file;
    }
    bool complete = false;
    if (!input.read(file.bytes, kMaxCertificateFileBytes + 1, complete)) {
        file.error = input.error();
        file.bytes.clear();
        return file;
    }
    // A pipe says its size only by sending it.
    if (!complete && file.bytes.size() > kMaxCertificateFileBytes) {
        file.error = tooLarge();
        file.bytes.clear();
        return file;
    }
    if (file.bytes.empty()) {
        file.error = "is empty";
        return file;
    }

    const CertificateScan scan = ::forEachCertificate(file.bytes, [](X509*) { return true; });
    file.count = scan.count;
    if (scan.form == CertificateScan::Form::Pem)
        file.error = pemProblem(file.bytes, scan.count);
    else if (scan.count > 0 && !scan.complete)
        file.error = "breaks off after " + certificates(scan.count) +
                     ": the rest is not a certificate (damaged or truncated)";
    if (scan.count == 0 && file.error.empty())
        file.error = scan.form == CertificateScan::Form::Pem ? "holds no certificate (its PEM blocks are something else)"
                                                             : "holds no certificate (neither PEM, DER nor PKCS#7)";
    if (diagnose && file.count > 0 && file.count <= kMaxDiagnosedCertificates)
        file.diagnosis = inspectCertificateFile(path, file.bytes).diagnosis;
    return file;
}

void forEachCertificate(const CertificateFile& file, const CertificateVisitor& each) {
    if (file.count > 0) ::forEachCertificate(file.bytes, each);
}
