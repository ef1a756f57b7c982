#include "monitoring.h"

#include <algorithm>
#include <set>

#include "velkor/display_text.h"

namespace {

bool says(const OcspAnswer& answer, const char* status) { return answer.signerVerified && answer.status == status; }

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// What a performance data label may not hold: its quote and the equals sign.
std::string perfLabel(const std::string& label) {
    std::string clean = label;
    // Compared as bytes: the bytes of a non-ASCII letter are no controls.
    std::replace_if(clean.begin(), clean.end(),
                    [](unsigned char c) { return c == '\'' || c == '=' || c < 0x20 || c == 0x7f; }, '_');
    return clean;
}

// A line of plugin output must stay one line, and shows what peers said escaped.
std::string oneLine(const std::string& text) {
    std::string line = escapeForDisplay(text);
    std::replace(line.begin(), line.end(), '|', ' ');
    return line;
}

// What stands in for a verified "good": the responder's answer, else the stapled one.
std::string ocspShortfall(const CheckDiagnosis& d) {
    for (const OcspAnswer* answer : {&d.queried, &d.stapled}) {
        if (!answer->problem.empty()) return "OCSP answer not usable: " + answer->problem;
        if (answer->present && !answer->status.empty()) return "OCSP status " + answer->status;
    }
    return d.ocspResponder.empty() ? "no OCSP answer (no responder named)" : "no OCSP answer from " + d.ocspResponder;
}

}  // namespace

const char* pluginStateName(PluginState state) {
    switch (state) {
    case PluginState::Ok: return "OK";
    case PluginState::Warning: return "WARNING";
    case PluginState::Critical: return "CRITICAL";
    case PluginState::Unknown: return "UNKNOWN";
    }
    return "UNKNOWN";
}

PluginState graver(PluginState a, PluginState b) {
    // As monitoring plugins combine states: a known problem outranks an unknown outcome.
    const auto rank = [](PluginState state) {
        switch (state) {
        case PluginState::Ok: return 0;
        case PluginState::Unknown: return 1;
        case PluginState::Warning: return 2;
        case PluginState::Critical: return 3;
        }
        return 1;
    };
    return rank(a) >= rank(b) ? a : b;
}

Assessment assess(const CheckResult& result, const MonitoringOptions& options) {
    Assessment assessment;
    assessment.label = result.label();
    if (!result.ok) {
        assessment.state = PluginState::Unknown;
        assessment.summary = result.error;
        return assessment;
    }
    const CheckDiagnosis& d = result.diagnosis;
    assessment.daysLeft = d.validity.fewestDaysLeft;
    assessment.state = PluginState::Ok;
    std::vector<std::string> problems;
    const auto problem = [&](PluginState state, const std::string& text) {
        assessment.state = graver(assessment.state, state);
        problems.push_back(text);
    };

    // Revoked is never OK, whatever was asked for.
    const bool revoked = says(d.stapled, "revoked") || says(d.queried, "revoked");
    if (revoked) problem(PluginState::Critical, "revoked");

    const bool trusted = d.trust.trusted || d.trust.trustedAfterFetch;
    if (options.requireTrusted && !trusted) problem(PluginState::Critical, "not trusted: " + d.trust.text);
    if (options.requireHostMatch && d.hostName.result != HostMatch::Matches)
        problem(PluginState::Critical, "host name " + d.hostName.checkedName + " does not match");
    const bool ocspGood = says(d.stapled, "good") || says(d.queried, "good");
    if (options.requireOcspGood && !ocspGood && !revoked) problem(PluginState::Critical, ocspShortfall(d));

    std::string days;
    if (assessment.daysLeft) days = std::to_string(*assessment.daysLeft) + " days left";
    if (options.warnDays || options.critDays) {
        if (!assessment.daysLeft) {
            problem(PluginState::Unknown, "no validity to judge");
        } else if (d.validity.anyExpired) {
            problem(PluginState::Critical, "expired");
        } else if (options.critDays && *assessment.daysLeft < *options.critDays) {
            problem(PluginState::Critical, days + " (critical below " + std::to_string(*options.critDays) + ")");
        } else if (options.warnDays && *assessment.daysLeft < *options.warnDays) {
            problem(PluginState::Warning, days + " (warning below " + std::to_string(*options.warnDays) + ")");
        }
    }

    if (!problems.empty()) {
        assessment.summary = joined(problems);
    } else {
        std::vector<std::string> facts{trusted ? "trusted" : "not trusted"};
        if (options.requireHostMatch) facts.push_back("host name matches");
        if (options.requireOcspGood) facts.push_back("OCSP good");
        if (!days.empty()) facts.push_back(days);
        assessment.summary = joined(facts);
    }
    return assessment;
}

void MonitoringReport::add(Assessment assessment) { m_assessments.push_back(std::move(assessment)); }

void MonitoringReport::addProblem(const std::string& problem) { m_problems.push_back(problem); }

PluginState MonitoringReport::state() const {
    if (m_assessments.empty()) return PluginState::Unknown;
    PluginState state = m_problems.empty() ? PluginState::Ok : PluginState::Unknown;
    for (const Assessment& assessment : m_assessments) state = graver(state, assessment.state);
    return state;
}

std::string MonitoringReport::perfData() const {
    std::string thresholds;
    if (m_options.warnDays || m_options.critDays)
        thresholds = ";" + (m_options.warnDays ? std::to_string(*m_options.warnDays) : std::string()) + ";" +
                     (m_options.critDays ? std::to_string(*m_options.critDays) : std::string());
    std::string data;
    // A label names one series: a target named again gets a number, from (2) on.
    std::set<std::string> used;
    for (const Assessment& assessment : m_assessments) {
        std::string name = perfLabel(oneLine(assessment.label));
        for (int seen = 2; !used.insert(name).second; ++seen)
            name = perfLabel(oneLine(assessment.label)) + " (" + std::to_string(seen) + ")";
        const std::string label = m_assessments.size() == 1 ? "days" : "'days " + name + "'";
        // "U": the value could not be determined.
        const std::string value = assessment.daysLeft ? std::to_string(*assessment.daysLeft) : "U";
        data += (data.empty() ? "" : " ") + label + "=" + value + thresholds;
    }
    return data;
}

std::string MonitoringReport::text() const {
    const PluginState overall = state();
    std::string line = std::string("VELKOR ") + pluginStateName(overall) + " - ";
    if (m_assessments.empty()) {
        line += "no target checked";
        if (!m_problems.empty()) line += ": " + oneLine(m_problems.front());
        return line + "\n";
    }
    if (m_assessments.size() == 1 && m_problems.empty()) {
        const Assessment& only = m_assessments.front();
        return line + oneLine(only.label + " " + only.summary) + " | " + perfData() + "\n";
    }
    int counts[4] = {0, 0, 0, 0};
    for (const Assessment& assessment : m_assessments) ++counts[static_cast<int>(assessment.state)];
    line += std::to_string(m_assessments.size()) + " targets: ";
    std::vector<std::string> parts;
    for (const PluginState state : {PluginState::Critical, PluginState::Warning, PluginState::Unknown, PluginState::Ok})
        if (counts[static_cast<int>(state)] > 0)
            parts.push_back(std::to_string(counts[static_cast<int>(state)]) + " " + pluginStateName(state));
    if (!m_problems.empty()) parts.push_back(std::to_string(m_problems.size()) + " unreadable input");
    std::string text = line + joined(parts) + " | " + perfData() + "\n";
    for (const std::string& problem : m_problems) text += "UNKNOWN " + oneLine(problem) + "\n";
    for (const Assessment& assessment : m_assessments)
        text += std::string(pluginStateName(assessment.state)) + " " + oneLine(assessment.label + ": " + assessment.summary) + "\n";
    return text;
}
