#include "velkor/page_text.h"

DetailsText certificateDetailsText(const CertificateInfo& cert) {
    DetailsText details;
    std::string& text = details.text;
    text += "Certificate Information:\n\n";
    text += "Subject: " + cert.subject + "\n\n";
    text += "Issuer: " + cert.issuer + "\n\n";
    text += "Serial Number: " + cert.serialNumber + "\n";
    text += "Valid From: " + cert.validFrom + "\n";
    text += "Valid To: " + cert.validTo + "\n";
    text += "Remaining Validity: ";
    details.validityStart = text.size();
    text += cert.remainingValidity + "\n";
    details.validityEnd = text.size();
    text += "Signature Algorithm: " + cert.signatureAlgorithm + "\n";
    text += "Public Key: " + cert.publicKeyAlgorithm + ", " + std::to_string(cert.publicKeyBits) + " bits\n";
    text += "Thumbprint (SHA-1): " + cert.thumbprint + "\n";
    text += "Subject Alternative Names:\n";
    for (const std::string& name : cert.subjectAltNames) text += "  " + name + "\n";
    return details;
}

std::string ocspStatusText(const CertificateInfo& cert) {
    std::string text = std::string("OCSP Status: ") + (cert.ocspChecked ? "Enabled" : "Disabled") + "\n\n";
    if (cert.ocspChecked) {
        text += "Status: " + cert.ocspStatus + "\n";
        text += "Responder URL: " + cert.ocspResponderUrl + "\n";
        text += "Response Time: " + cert.ocspResponseTime + "\n";
    }
    return text;
}

std::string sslTraceText(const std::vector<std::string>& trace) {
    std::string text = "SSL Handshake Trace:\n\n";
    for (const std::string& entry : trace) text += entry + "\n";
    return text;
}

std::vector<std::string> chainRow(const CertificateChain& chain, std::size_t index) {
    const CertificateInfo& cert = chain.certificates.at(index);
    return {std::to_string(index), cert.subject, cert.issuer, cert.validTo};
}

const std::vector<std::string>& chainColumnTitles() {
    static const std::vector<std::string> titles = {"Position", "Subject", "Issuer", "Valid Until"};
    return titles;
}
