#pragma once

// Certificates from local files, with no network: PEM with any number of
// certificates, DER, PKCS#7; and the diagnosis of the chain they make.

#include <string>
#include <vector>

#include "certificate_record.h"
#include "velkor/check_diagnosis.h"
#include "velkor/ssl_checker.h"

struct FileResult {
    std::string path;
    std::vector<CertificateRecord> certificates;
    std::vector<X509Handle> handles;  // the same certificates, for PEM
    CheckDiagnosis diagnosis;         // the engine's, as the window shows it for the file
    std::string error;                // one line when the file could not be read whole

    bool ok() const { return error.empty(); }
};

/// Reads every certificate of the file at `path` and diagnoses their chain
/// (with `diagnose`). A file that cannot be opened, is empty, holds no
/// certificate or breaks off gets its error; the certificates before a break
/// are kept.
FileResult readCertificateFile(const std::string& path, bool diagnose = true);
