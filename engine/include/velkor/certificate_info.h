#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The displayable facts of one certificate. Only the leaf ever carries the
/// OCSP fields, and only together with ocspChecked == true.
struct CertificateInfo {
    std::string subject;
    std::string issuer;
    std::string serialNumber;
    std::string validFrom;
    std::string validTo;
    std::string remainingValidity;
    std::string signatureAlgorithm;
    std::string publicKeyAlgorithm;
    std::int32_t publicKeyBits = 0;
    std::string thumbprint;
    std::vector<std::string> subjectAltNames;
    bool ocspChecked = false;
    std::string ocspStatus;
    std::string ocspResponderUrl;
    std::string ocspResponseTime;
};

/// The result of one check: the presented chain, leaf first, and two verdicts.
struct CertificateChain {
    std::vector<CertificateInfo> certificates;
    bool hasChain = false;
    bool isTrusted = false;
};
