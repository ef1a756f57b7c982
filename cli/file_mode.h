#pragma once

// Certificates from local files, with no network: PEM with any number of
// certificates, DER, PKCS#7. A file is held as its bytes alone; its
// certificates are read from them one at a time whenever they are shown, so
// that a bundle of any number of them takes no more memory than its size.

#include <cstddef>
#include <string>

#include "velkor/certificate_parsing.h"

/// The most a file may hold: far beyond any bundle of certificates (100,000
/// of them are about 40 MiB).
constexpr std::size_t kMaxCertificateFileBytes = 256u << 20;

struct CertificateFile {
    std::string path;
    std::string bytes;      // the whole file
    std::size_t count = 0;  // the certificates in it
    std::string error;      // one line when the file could not be read whole

    bool ok() const { return error.empty(); }
};

/// Reads the file at `path` and finds out how many certificates it holds. A
/// file that cannot be opened, is larger than the cap (refused by its size,
/// before reading), is empty, holds no certificate or breaks off gets its
/// error; the certificates before a break still count.
CertificateFile readCertificateFile(const std::string& path);

/// Hands each certificate of the file to `each` in turn, one at a time.
void forEachCertificate(const CertificateFile& file, const CertificateVisitor& each);
