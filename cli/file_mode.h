#pragma once

// Certificates from local files, with no network: PEM with any number of
// certificates, DER, PKCS#7.

#include <string>
#include <vector>

#include "certificate_record.h"
#include "velkor/openssl_handles.h"

struct FileResult {
    std::string path;
    std::vector<CertificateRecord> certificates;
    std::vector<X509Ptr> handles;  // the same certificates, for PEM
    std::string error;             // one line when the file could not be read whole

    bool ok() const { return error.empty(); }
};

/// Reads every certificate of the file at `path`. A file that cannot be
/// opened, is empty, holds no certificate or breaks off gets its error; the
/// certificates before a break are kept.
FileResult readCertificateFile(const std::string& path);
