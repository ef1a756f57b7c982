#pragma once

// Certificates from bytes as they are found in files and on web servers.

#include <string>
#include <vector>

#include "velkor/openssl_handles.h"

/// Every certificate in `bytes`: PEM with any number of certificates (other
/// PEM blocks are skipped), one or more DER certificates back to back, or a
/// PKCS#7 bundle in DER or PEM. Empty when nothing in it is a certificate; a
/// PEM or DER sequence that breaks off keeps the certificates before the break.
std::vector<X509Ptr> parseCertificates(const std::string& bytes);
