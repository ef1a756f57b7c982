#pragma once

// The encodings a certificate can be saved in from the viewer.

#include <string>
#include <vector>

enum class CertificateFileFormat { Pem, Der };

/// The certificate in `format`: DER as given, or PEM ("-----BEGIN CERTIFICATE-----",
/// base64 in 64-column lines). Empty when `der` is empty or encoding fails.
std::vector<unsigned char> encodeCertificate(const std::vector<unsigned char>& der, CertificateFileFormat format);

/// The PEM text of the certificate; empty on failure.
std::string certificatePem(const std::vector<unsigned char>& der);

/// Writes the certificate to `path` in `format`, replacing the file. True when
/// every byte was written.
bool writeCertificateFile(const std::string& path, const std::vector<unsigned char>& der,
                          CertificateFileFormat format);
