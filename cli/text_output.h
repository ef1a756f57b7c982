#pragma once

// The text output: the window's page texts and the diagnosis, one block per
// target, with colour only where the window has it too.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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

/// The certificates of a file, handed to `out` piece by piece as they are
/// read: each one's details, then the table; and the file's error line, if
/// any. False once `out` refused a piece.
bool writeFileText(const CertificateFile& file, const TextStyle& style,
                   const std::function<bool(const std::string&)>& out);

/// The chain grid as text: the column titles, then one row per certificate.
std::string chainTable(const CertificateChain& chain);

/// The chain grid built row by row, for chains not held whole: every row is
/// fitted first, then each is written.
class ChainTableLayout {
public:
    ChainTableLayout();
    void fit(const std::vector<std::string>& row);
    /// The row set out in its columns, with its line break.
    std::string line(const std::vector<std::string>& row) const;

private:
    std::vector<std::size_t> m_widths;
};

/// "NAME: reason", red when coloured.
std::string failureLine(const std::string& name, const std::string& reason, bool color);
