#pragma once

// velkor-cli as a monitoring plugin: each result is judged OK, WARNING,
// CRITICAL or UNKNOWN against the thresholds, and the run ends with one
// summary line with performance data and the worst state as exit code.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check_result.h"
#include "options.h"

/// The plugin states, valued as their exit codes.
enum class PluginState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

/// "OK", "WARNING", "CRITICAL", "UNKNOWN".
const char* pluginStateName(PluginState state);

/// The graver of two states: CRITICAL, then WARNING, then UNKNOWN, then OK.
PluginState graver(PluginState a, PluginState b);

struct Assessment {
    PluginState state = PluginState::Unknown;
    std::string label;               // "host:port", or the input's name when it could not be checked
    std::string summary;             // "trusted, 57 days left", "Connection refused", ...
    std::optional<long> daysLeft;    // the fewest of the chain
    std::optional<double> lifetimeLeftPercent;  // of the server certificate's lifetime
    std::vector<std::pair<std::string, long>> counts;  // further performance data ("addresses", 3)
};

/// How one result fares against the thresholds and requirements.
Assessment assess(const CheckResult& result, const MonitoringOptions& options);

/// Collects the assessments of a run and writes the plugin output.
class MonitoringReport {
public:
    explicit MonitoringReport(MonitoringOptions options) : m_options(std::move(options)) {}

    void add(Assessment assessment);
    /// An input that could not be read: the run cannot be OK.
    void addProblem(const std::string& problem);

    PluginState state() const;
    /// The summary line, "VELKOR OK - host:443 trusted, 57 days left | days=57;30;7",
    /// then with several targets one line per target.
    std::string text() const;

private:
    std::string perfData() const;

    MonitoringOptions m_options;
    std::vector<Assessment> m_assessments;
    std::vector<std::string> m_problems;
};
