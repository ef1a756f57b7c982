/*
 * Renders check results and certificate files as terminal text. Each target gets a bold heading,
 * then sections such as certificate details, the chain table, OCSP, an optional trace and the
 * diagnosis, joined by addSection with one blank line between them. ANSI colour is added only when
 * TextStyle asks, and only on the validity span, the verdict, the sweep summary and failure
 * reasons. ChainTableLayout sizes every column from all rows before writing any, which lets
 * writeFileText stream a file's certificates in two passes. Finished blocks pass through
 * toValidUtf8.
 */
#include "text_output.h"

#include <algorithm>
#include <vector>

#include "address_sweep.h"
#include "certificate_record.h"
#include "targets.h"
#include "velkor/check_diagnosis.h"
#include "velkor/display_text.h"
#include "velkor/page_text.h"
#include "velkor/text_utf8.h"

namespace {

// ANSI SGR codes; each painted span ends with kReset.
constexpr const char* kReset = "\033[0m";
constexpr const char* kBold = "\033[1m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellow = "\033[33m";

std::string painted(const std::string& text, const char* colour, bool color) {
    return color ? colour + text + kReset : text;
}

// Characters a terminal shows for UTF-8 text: every byte but continuation bytes.
std::size_t displayWidth(const std::string& text) {
    // Example: "é" is two bytes but counts as one, since this counts code points rather than
    // terminal cells.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Sections are separated by one blank line, whatever line ends their texts bring.
void addSection(std::string& text, std::string section) {
    while (!section.empty() && section.back() == '\n') section.pop_back();
    // The previous section already ends in one line end, so this adds the blank line between them.
    if (!text.empty()) text += "\n";
    text += section + "\n";
}

std::string heading(const std::string& name, bool color) { return painted("=== " + name + " ===", kBold, color); }

// The details page, its remaining validity green as in the window.
std::string detailsSection(const CertificateInfo& cert, bool color) {
    const DetailsText details = certificateDetailsText(cert);
    if (!color) return details.text;
    // The coloured span stops before a trailing line end, so the reset comes before the break and
    // the next line starts uncoloured.
    const std::size_t end = details.validityEnd > details.validityStart && details.text[details.validityEnd - 1] == '\n'
                                ? details.validityEnd - 1
                                : details.validityEnd;
    return details.text.substr(0, details.validityStart) +
           painted(details.text.substr(details.validityStart, end - details.validityStart), kGreen, true) +
           details.text.substr(end);
}

// The diagnosis with its verdict green (trusted), yellow (trusted, but for
// another name) or red.
std::string diagnosisSection(const CheckDiagnosis& diagnosis, bool color) {
    std::string text = diagnosisText(diagnosis);
    const std::string verdict = diagnosisVerdict(diagnosis);
    const std::string prefix = "Verdict: ";
    // Colour is added only when the text starts with "Verdict: " and then the verdict; any other
    // layout is returned uncoloured.
    if (!color || text.compare(0, prefix.size() + verdict.size(), prefix + verdict) != 0) return text;
    // Any verdict starting with Trusted is green. Yellow needs both a host-name mismatch and that
    // exact verdict text. Everything else is red.
    const char* colour = verdict.rfind("Trusted", 0) == 0                ? kGreen
                         : diagnosis.hostName.result == HostMatch::DoesNotMatch &&
                                   verdict == "Host name does not match" ? kYellow
                                                                         : kRed;
    return prefix + painted(verdict, colour, true) + text.substr(prefix.size() + verdict.size());
}

}  // namespace

std::string failureLine(const std::string& name, const std::string& reason, bool color) {
    // The reason may quote a server; the name is the caller's, already shown safely.
    return toValidUtf8(name) + ": " + painted(escapeForDisplay(reason), kRed, color) + "\n";
}

// Columns start as wide as their titles, so a table with no rows still lines up under its header.
ChainTableLayout::ChainTableLayout() : m_widths(chainColumnTitles().size(), 0) { fit(chainColumnTitles()); }

void ChainTableLayout::fit(const std::vector<std::string>& row) {
    // Cells beyond the title columns widen nothing.
    for (std::size_t column = 0; column < row.size() && column < m_widths.size(); ++column)
        m_widths[column] = std::max(m_widths[column], displayWidth(row[column]));
}

std::string ChainTableLayout::line(const std::vector<std::string>& row) const {
    std::string line;
    for (std::size_t column = 0; column < row.size(); ++column) {
        line += row[column];
        // Each cell but the last is padded to its column's width plus two spaces. Example: width 5
        // and cell "abc" give four spaces. A cell wider than its column, because it was never
        // fitted, still gets two.
        if (column + 1 < row.size() && column < m_widths.size())
            line += std::string(m_widths[column] - std::min(m_widths[column], displayWidth(row[column])) + 2, ' ');
    }
    return line + "\n";
}

std::string chainTable(const CertificateChain& chain) {
    ChainTableLayout layout;
    // Every row is fitted before any is written, so each line uses the final widths.
    for (std::size_t i = 0; i < chain.certificates.size(); ++i) layout.fit(chainRow(chain, i));
    std::string table = layout.line(chainColumnTitles());
    for (std::size_t i = 0; i < chain.certificates.size(); ++i) table += layout.line(chainRow(chain, i));
    return table;
}

namespace {

// A name checked at each of its addresses: each address's check, then what they say together.
std::string sweepText(const CheckResult& name, const TextStyle& style) {
    // With no address checked, the name's own error is the whole output.
    if (name.addressChecks.empty()) return failureLine(name.input.name(), name.error, style.color);
    std::string text;
    for (const CheckResult& check : name.addressChecks) text += checkResultText(check, style);
    const SweepSummary summary = summariseSweep(name);
    // The sweep is bad when addresses served different chains or any address failed; only the
    // summary's first line is coloured.
    const bool bad = !summary.sameChain() || !summary.failed.empty();
    text += heading(name.input.name() + ": every address", style.color) + "\n";
    std::string lines = sweepSummaryText(summary);
    if (style.color) {
        const std::size_t end = lines.find('\n');
        lines = painted(lines.substr(0, end), bad ? kRed : kGreen, true) + lines.substr(end);
    }
    return toValidUtf8(text + lines) + "\n";
}

}  // namespace

std::string checkResultText(const CheckResult& result, const TextStyle& style) {
    if (result.swept) return sweepText(result, style);
    // A failure before TLS shows what the server said.
    if (!result.ok) return failureLine(result.displayName(), result.error, style.color) + dialogueText(result.diagnosis);
    // An ok result is expected to hold at least its leaf, the first certificate of the chain.
    const CertificateInfo& leaf = result.chain.certificates.front();
    std::string text = heading(result.displayName(), style.color) + "\n";
    std::string pages;
    addSection(pages, detailsSection(leaf, style.color));
    addSection(pages, chainTable(result.chain));
    addSection(pages, ocspStatusText(leaf));
    if (style.trace) addSection(pages, sslTraceText(result.trace));
    addSection(pages, diagnosisSection(result.diagnosis, style.color));
    // The continuity summary is escaped before it is shown.
    if (result.continuity) addSection(pages, "Since the earlier result: " + escapeForDisplay(result.continuity->summary));
    return toValidUtf8(text + pages) + "\n";
}

bool writeFileText(const CertificateFile& file, const TextStyle& style,
                   const std::function<bool(const std::string&)>& out) {
    const std::string name = displayText(file.path);
    // A file that yielded no certificate gets its error line alone.
    if (file.count == 0) return out(failureLine(name, file.error, style.color));
    // Sections are set apart by one blank line, as the pages of a check are.
    bool open = out(heading(name, style.color) + "\n");
    ChainTableLayout layout;
    std::size_t position = 0;
    // First pass: each certificate's details are written as it is read, while the table is fitted.
    // The callback returns whether out accepted the piece.
    forEachCertificate(file, [&](X509* cert) {
        const CertificateInfo info = certificateRecord(cert).info;
        layout.fit(chainRow(info, position++));
        std::string details = detailsSection(info, style.color);
        while (!details.empty() && details.back() == '\n') details.pop_back();
        // Each certificate's details after the first are preceded by a line end, which gives one
        // blank line between certificates.
        open = out((position > 1 ? "\n" : "") + details + "\n");
        return open;
    });
    if (!open || !out("\n" + layout.line(chainColumnTitles()))) return false;
    position = 0;
    // Second pass: the file is read again to write the table rows with the widths found above.
    forEachCertificate(file, [&](X509* cert) {
        open = out(layout.line(chainRow(certificateRecord(cert).info, position++)));
        return open;
    });
    if (open && file.diagnosis) open = out("\n" + diagnosisSection(*file.diagnosis, style.color));
    // A file that yielded certificates but is not ok still ends with its error line.
    if (open && !file.ok()) open = out(failureLine(name, file.error, style.color));
    return open && out("\n");
}
