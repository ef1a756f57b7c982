/*
 * Builds the plain-text pages and chain-table rows shown for a checked certificate. Every value is
 * passed through escapeForDisplay before it is placed in the text. certificateDetailsText also
 * returns where the remaining-validity value sits in its text.
 */
#include "velkor/page_text.h"

#include "velkor/display_text.h"

namespace {

// Every value on the pages may come from the server's certificates.
std::string shown(const std::string& value) { return escapeForDisplay(value); }

}  // namespace

DetailsText certificateDetailsText(const CertificateInfo& cert) {
    DetailsText details;
    std::string& text = details.text;
    text += "Certificate Information:\n\n";
    text += "Subject: " + shown(cert.subject) + "\n\n";
    text += "Issuer: " + shown(cert.issuer) + "\n\n";
    text += "Serial Number: " + shown(cert.serialNumber) + "\n";
    text += "Valid From: " + shown(cert.validFrom) + "\n";
    text += "Valid To: " + shown(cert.validTo) + "\n";
    text += "Remaining Validity: ";
    // validityStart and validityEnd bracket the escaped value and its newline. They are measured
    // from text.size() after the label and after the line, so they stay correct whatever length
    // escaping gives the value.
    details.validityStart = text.size();
    text += shown(cert.remainingValidity) + "\n";
    details.validityEnd = text.size();
    text += "Signature Algorithm: " + shown(cert.signatureAlgorithm) + "\n";
    text += "Public Key: " + shown(cert.publicKeyAlgorithm) + ", " + std::to_string(cert.publicKeyBits) + " bits\n";
    text += "Thumbprint (SHA-1): " + shown(cert.thumbprint) + "\n";
    text += "Subject Alternative Names:\n";
    for (const std::string& name : cert.subjectAltNames) text += "  " + shown(name) + "\n";
    return details;
}

std::string ocspStatusText(const CertificateInfo& cert) {
    // The status, responder and time lines appear only when OCSP was checked.
    std::string text = std::string("OCSP Status: ") + (cert.ocspChecked ? "Enabled" : "Disabled") + "\n\n";
    if (cert.ocspChecked) {
        text += "Status: " + shown(cert.ocspStatus) + "\n";
        text += "Responder URL: " + shown(cert.ocspResponderUrl) + "\n";
        text += "Response Time: " + shown(cert.ocspResponseTime) + "\n";
    }
    return text;
}

std::string sslTraceText(const std::vector<std::string>& trace) {
    std::string text = "SSL Handshake Trace:\n\n";
    // An entry may span lines (the handshake's end); its line breaks stay.
    for (const std::string& entry : trace) text += escapeForDisplay(entry, true) + "\n";
    return text;
}

std::vector<std::string> chainRow(const CertificateChain& chain, std::size_t index) {
    // at() throws std::out_of_range for an index past the chain. The row's position is the index
    // itself.
    return chainRow(chain.certificates.at(index), index);
}

std::vector<std::string> chainRow(const CertificateInfo& cert, std::size_t position) {
    // Four cells, in the order of chainColumnTitles.
    return {std::to_string(position), shown(cert.subject), shown(cert.issuer), shown(cert.validTo)};
}

const std::vector<std::string>& chainColumnTitles() {
    // Built once, on first use.
    static const std::vector<std::string> titles = {"Position", "Subject", "Issuer", "Valid Until"};
    return titles;
}
