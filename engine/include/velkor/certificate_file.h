#pragma once

// Certificates from a file (PEM with any number of them, DER, PKCS#7), read
// without any network and judged as a server's chain would be: the same
// records, pages and diagnosis as a check, so that every front end agrees.

#include <string>
#include <vector>

#include "velkor/certificate_info.h"
#include "velkor/check_diagnosis.h"
#include "velkor/ssl_checker.h"
#include "velkor/trust_settings.h"

/// What a certificate file holds.
struct CertificateFileContents {
    std::vector<X509Handle> certificates;  // in file order
    CertificateChain chain;                // their records for the pages, in the same order
    /// The chain built from the first certificate, the others and the system's
    /// trust: verdict, validity, fingerprints. Its `file` is the name given;
    /// it has failed (stage Input) when the file holds no certificate.
    CheckDiagnosis diagnosis;
    std::string problem;  // why not every byte was read as certificates; empty when all were

    bool ok() const { return problem.empty(); }
};

/// Why a file's bytes gave `parsed` certificates and not all they hold, or
/// none: empty when every byte was read. `pem` tells how they were read;
/// `complete` whether DER certificates or a DER bundle filled the bytes.
std::string certificateFileProblem(const std::string& bytes, bool pem, std::size_t parsed, bool complete);

/// Reads the certificates of a file's bytes and diagnoses their chain as a
/// server's would be: for `host` when it is not empty (else the name is not
/// checked), judged as `settings` say. `name` names the file in the
/// diagnosis and in `problem`'s context. With `diagnose` false the diagnosis
/// stays empty but for its name and any failure.
CertificateFileContents inspectCertificateFile(const std::string& name, const std::string& bytes,
                                               bool diagnose = true, const std::string& host = {},
                                               const TrustSettings& settings = {});

/// The library's verification parameters that `settings` ask for: the
/// maximum depth and, when given, the moment judged.
X509VerifyParamPtr verificationParameters(const TrustSettings& settings);

/// The size above which a file is not read: far beyond any bundle of
/// certificates (10,000 of them are about 12 MiB).
constexpr std::size_t kMaxCertificateFileBytes = 256u << 20;
