#pragma once

// Certificates from bytes as they are found in files and on web servers.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "velkor/openssl_handles.h"

/// Every certificate in `bytes`: PEM with any number of certificates (other
/// PEM blocks are skipped), one or more DER certificates back to back, or a
/// PKCS#7 bundle in DER or PEM. Empty when nothing in it is a certificate; a
/// PEM or DER sequence that breaks off keeps the certificates before the break.
std::vector<X509Ptr> parseCertificates(const std::string& bytes);

/// Told each certificate in turn (borrowed for the call); false stops.
using CertificateVisitor = std::function<bool(X509* cert)>;

/// What reading the bytes found.
struct CertificateScan {
    enum class Form { Pem, Der, Pkcs7 };
    Form form = Form::Der;
    std::size_t count = 0;  // certificates handed over
    /// DER certificates or a DER bundle fill the bytes to their end, without
    /// a break; always true for PEM, whose blocks say so themselves.
    bool complete = true;
};

/// The certificates parseCertificates finds, handed to `each` one at a time
/// and released after it, so that no more than one is held (a PKCS#7 bundle
/// is read element by element as it is encoded).
CertificateScan forEachCertificate(const std::string& bytes, const CertificateVisitor& each);
