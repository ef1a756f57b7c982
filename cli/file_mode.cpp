/*
 * Reads certificate files and trust-anchor files whole into memory, under the size cap
 * kMaxCertificateFileBytes. A regular file over the cap is refused by its size before any read. A
 * pipe is read to one byte past the cap, so oversize input still shows. readCertificateFile then
 * counts the certificates with a scan, and asks the engine for a diagnosis only when the file
 * holds between 1 and kMaxDiagnosedCertificates of them. forEachCertificate parses the held bytes
 * again on each call.
 */
#include "file_mode.h"

#include "input_file.h"
#include "os/console_io.h"
#include "velkor/size_text.h"

namespace {

std::string tooLarge() { return "larger than " + sizeText(kMaxCertificateFileBytes) + ", the most --file reads"; }

}  // namespace

CertificateFile readCertificateFile(const std::string& path, bool diagnose, const std::string& host,
                                    const TrustSettings& trust) {
    CertificateFile file;
    file.path = path;
    InputFile input(path);
    // Refused by its size before a byte is read.
    if (input.error().empty() &&
        os::regularFileSize(input.fd()) > static_cast<long long>(kMaxCertificateFileBytes)) {
        file.error = tooLarge();
        return file;
    }
    bool complete = false;
    // Asking for one byte more than the cap tells the cases apart. A file of exactly the cap ends
    // with complete set. A file that yields cap+1 bytes without reaching its end is too large.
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
    // The visitor returns true for every certificate, so the scan goes through the whole file only
    // to count them.
    const CertificateScan scan = ::forEachCertificate(file.bytes, [](X509*) { return true; });
    file.count = scan.count;
    file.error = certificateFileProblem(file.bytes, scan.form == CertificateScan::Form::Pem, scan.count, scan.complete);
    if (diagnose && file.count > 0 && file.count <= kMaxDiagnosedCertificates)
        file.diagnosis = inspectCertificateFile(path, file.bytes, true, host, trust).diagnosis;
    return file;
}

void forEachCertificate(const CertificateFile& file, const CertificateVisitor& each) {
    // A count of zero also covers a file whose bytes were cleared after a failed read.
    if (file.count > 0) ::forEachCertificate(file.bytes, each);
}

std::string readTrustAnchorsFile(const std::string& path, std::string& problem) {
    std::string bytes;
    InputFile input(path);
    bool complete = false;
    if (input.error().empty() && os::regularFileSize(input.fd()) > static_cast<long long>(kMaxCertificateFileBytes)) {
        problem = tooLarge();
    } else if (!input.read(bytes, kMaxCertificateFileBytes + 1, complete)) {
        problem = input.error();
    } else if (!complete && bytes.size() > kMaxCertificateFileBytes) {
        problem = tooLarge();
    }
    // The bytes are dropped on any problem, so a caller never gets a partial file.
    if (!problem.empty()) bytes.clear();
    return bytes;
}
