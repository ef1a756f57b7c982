#include "file_mode.h"

#include "input_file.h"
#include "velkor/certificate_file.h"

FileResult readCertificateFile(const std::string& path, bool diagnose) {
    FileResult result;
    result.path = path;
    InputFile file(path);
    std::string bytes;
    bool complete = false;
    if (!file.read(bytes, kMaxCertificateFileBytes + 1, complete)) {
        result.error = file.error();
        return result;
    }
    if (!complete && bytes.size() > kMaxCertificateFileBytes) {
        result.error = "larger than " + std::to_string(kMaxCertificateFileBytes >> 20) + " MiB";
        return result;
    }

    CertificateFileContents contents = inspectCertificateFile(path, bytes, diagnose);
    result.error = contents.problem;
    result.diagnosis = std::move(contents.diagnosis);
    result.handles = std::move(contents.certificates);
    result.certificates.reserve(result.handles.size());
    for (std::size_t i = 0; i < result.handles.size(); ++i) {
        // The diagnosis has each one's fingerprint already.
        const std::vector<ChainCertificate>& listed = result.diagnosis.chain.presented;
        std::string sha256 = i < listed.size() ? listed[i].sha256 : sha256Hex(result.handles[i].get());
        result.certificates.push_back({std::move(contents.chain.certificates[i]), std::move(sha256)});
    }
    return result;
}
