#pragma once

// Certificates from local files, with no network: PEM with any number of
// certificates, DER, PKCS#7; and the diagnosis of the chain they make. A
// file is held as its bytes alone; its certificates are read from them one
// at a time whenever they are shown, so that a bundle of any number of them
// takes no more memory than its size.

#include <cstddef>
#include <optional>
#include <string>

#include "velkor/certificate_file.h"
#include "velkor/certificate_parsing.h"
#include "velkor/check_diagnosis.h"
#include "velkor/trust_settings.h"

/// The most certificates a file's diagnosis looks at: building a chain needs
/// them all at once, and a bundle larger than this is a store, not a chain.
constexpr std::size_t kMaxDiagnosedCertificates = 1000;

struct CertificateFile {
    std::string path;
    std::string bytes;      // the whole file
    std::size_t count = 0;  // the certificates in it
    std::string error;      // one line when the file could not be read whole
    /// The engine's, as the window shows it for the file; none when not asked
    /// for, or when the file holds more than kMaxDiagnosedCertificates.
    std::optional<CheckDiagnosis> diagnosis;

    bool ok() const { return error.empty(); }
};

/// Reads the file at `path` and finds out how many certificates it holds. A
/// file that cannot be opened, is larger than the cap (refused by its size,
/// before reading), is empty, holds no certificate or breaks off gets its
/// error; the certificates before a break still count. With `diagnose`,
/// the chain they make is diagnosed too: for `host` when it is not empty,
/// judged as `trust` says.
CertificateFile readCertificateFile(const std::string& path, bool diagnose = true, const std::string& host = {},
                                    const TrustSettings& trust = {});

/// The bytes of a file of trust anchors (--ca-file), or why it cannot be read.
std::string readTrustAnchorsFile(const std::string& path, std::string& problem);

/// Hands each certificate of the file to `each` in turn, one at a time.
void forEachCertificate(const CertificateFile& file, const CertificateVisitor& each);
