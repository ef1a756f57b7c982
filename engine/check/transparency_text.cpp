/*
 * Renders a CertificateTransparency result as indented report text: a summary line of SCT counts,
 * one line per SCT giving its source, log, time, algorithm and signature outcome, then the general
 * problems, the log list used and the policy verdict. Text that comes from the log list or the
 * server passes through shown before it is written, and the two helpers build the per-log and
 * per-list fragments.
 */
#include "velkor/certificate_transparency.h"

#include <sstream>

#include "velkor/check_diagnosis.h"
#include "velkor/display_text.h"

namespace {

constexpr long long kSecondsPerDay = 86400;

// Log names, operators and ids come from the log list or the server.
std::string shown(const std::string& text) { return escapeForDisplay(text); }

std::string logText(const SignedTimestamp& sct) {
    // An SCT whose log is not in the list has no name, so it is identified by its log id instead.
    if (sct.logName.empty()) return "log " + shown(sct.logId) + " (not in the log list)";
    std::string text = shown(sct.logName) + " (" + shown(sct.logOperator) + ", " + ctLogStateName(sct.logState);
    if (!sct.logStateSince.empty()) text += " since " + sct.logStateSince;
    return text + ")";
}

std::string listText(const CtLogListUse& list) {
    // An unused list has either no reason, giving "none given", or a problem that explains why.
    if (!list.used) return list.problem.empty() ? "none given" : "none: " + shown(list.problem);
    std::string text = shown(list.source) + ", " + list.obtained;
    if (!list.version.empty()) text += ", version " + shown(list.version);
    // A negative age means no publication time is known, and integer division truncates it to
    // whole days, so 172799 seconds shows as 1 day.
    if (list.ageSeconds >= 0)
        text += ", published " + list.published + " (" + daysText(static_cast<long>(list.ageSeconds / kSecondsPerDay)) +
                " old)";
    else
        text += ", no publication time";
    text += ", " + std::to_string(list.logs) + (list.logs == 1 ? " log" : " logs");
    return text + ", signature " + shown(list.signature);
}

}  // namespace

std::string transparencyText(const CertificateTransparency& t) {
    // An unchecked result yields an empty string, which adds no section to the report.
    if (!t.checked) return {};
    std::ostringstream out;
    out << "Certificate Transparency: ";
    if (t.timestamps.empty())
        out << "no SCTs";
    else
        out << t.timestamps.size() << (t.timestamps.size() == 1 ? " SCT, " : " SCTs, ") << t.verifiedCount()
            << " verified";
    out << (t.requested ? " (asked for in the handshake)" : "") << "\n";
    for (const SignedTimestamp& sct : t.timestamps) {
        out << "  " << sctSourceName(sct.source) << ": " << logText(sct) << ", " << sct.timestamp << ", "
            << sct.signatureAlgorithm << ", " << sctSignatureName(sct.signature);
        if (!sct.problem.empty()) out << " (" << shown(sct.problem) << ")";
        // The reason is shown only for verified SCTs, because for any other SCT it would only
        // restate the signature outcome already printed.
        if (!sct.notCounted.empty() && sct.signature == SctSignature::Verified)
            out << "; does not count: " << shown(sct.notCounted);
        out << "\n";
    }
    // Problems that belong to no single SCT each get their own indented line after the SCT lines.
    for (const std::string& problem : t.problems) out << "  " << shown(problem) << "\n";
    out << "  Log list: " << listText(t.logList) << "\n";
    out << "  Chrome's CT policy: " << shown(t.policy.text) << "\n";
    return out.str();
}
