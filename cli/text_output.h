#pragma once

// The text output: the window's page texts and the diagnosis, one block per
// target, with colour only where the window has it too.

#include <string>

#include "check_result.h"
#include "file_mode.h"
#include "velkor/certificate_info.h"

struct TextStyle {
    bool color = false;
    bool trace = false;  // add the handshake trace page
};

/// A checked target: a heading, the leaf's details, the chain as a table,
/// the OCSP page, (the trace,) then the diagnosis. A failed check: its one line.
std::string checkResultText(const CheckResult& result, const TextStyle& style);

/// The certificates of a file: each one's details, the table, then the
/// diagnosis of their chain; and the file's error line, if any.
std::string fileResultText(const FileResult& result, const TextStyle& style);

/// The chain grid as text: the column titles, then one row per certificate.
std::string chainTable(const CertificateChain& chain);

/// "NAME: reason", red when coloured.
std::string failureLine(const std::string& name, const std::string& reason, bool color);
