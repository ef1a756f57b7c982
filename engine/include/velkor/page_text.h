#pragma once

// The texts of the result pages, shared by the window and the command-line
// program so that both show a check in the same words. Every value taken
// from a record is passed through escapeForDisplay (velkor/display_text.h).

#include <cstddef>
#include <string>
#include <vector>

#include "velkor/certificate_info.h"

/// The "Certificate Details" text of one certificate (valid UTF-8). [validityStart, validityEnd) is the byte range of the remaining
/// validity and its line break, which the window shows in green.
struct DetailsText {
    std::string text;
    std::size_t validityStart = 0;
    std::size_t validityEnd = 0;
};
DetailsText certificateDetailsText(const CertificateInfo& cert);

/// The "OCSP Status" text of the leaf.
std::string ocspStatusText(const CertificateInfo& cert);

/// The "SSL Trace" text: a title, then one line per trace entry.
std::string sslTraceText(const std::vector<std::string>& trace);

/// One row of the "Certificate Chain" grid: position, subject, issuer, valid until.
std::vector<std::string> chainRow(const CertificateChain& chain, std::size_t index);
/// The row of the certificate at `position`, for a chain not held whole.
std::vector<std::string> chainRow(const CertificateInfo& cert, std::size_t position);

/// The grid's column titles.
const std::vector<std::string>& chainColumnTitles();
