#pragma once

// Metrics as Prometheus reads them: its text format (0.0.4), or OpenMetrics
// 1.0 when the scraper's Accept header asks for it. Samples are collected by
// family, so that each family's samples come out together whatever order
// they were added in, as both formats require.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class MetricFormat { Prometheus, OpenMetrics };

/// The format an Accept header asks for: OpenMetrics when it names
/// application/openmetrics-text with a weight no lower than text/plain's.
MetricFormat negotiateFormat(std::string_view accept);

/// The Content-Type of a response in `format`.
const char* metricContentType(MetricFormat format);

enum class MetricType { Gauge, Counter, Info, Histogram };

/// Label names and values; the values are any UTF-8 text (escaped when written).
using Labels = std::vector<std::pair<std::string, std::string>>;

class MetricSet {
public:
    /// Declares a family. `name` is the family's own: without "_total" for
    /// a counter and without "_info" for an info family, whose samples get
    /// those suffixes. Declaring it again keeps the first declaration.
    void declare(const std::string& name, MetricType type, const std::string& help);
    /// One sample of a declared family; `suffix` is "_bucket", "_sum" or
    /// "_count" for a histogram's samples, empty otherwise.
    void add(const std::string& name, const Labels& labels, double value, const char* suffix = "");
    /// Whether a sample of the family was added.
    bool has(const std::string& name) const;

    /// Every family with samples, in the order declared.
    std::string text(MetricFormat format) const;

private:
    struct Family {
        std::string name;
        MetricType type;
        std::string help;
        std::vector<std::string> samples;  // "suffix\x1f{labels} value", formatted once
    };
    Family* find(const std::string& name);
    const Family* find(const std::string& name) const;

    std::vector<Family> m_families;
};

/// A number as both formats write it: integers exactly, others shortest
/// round-trip, NaN and infinities by name.
std::string metricNumber(double value);

/// A label value or help text escaped for the exposition: backslash, double
/// quote (label values only) and line feed.
std::string escapeMetricText(std::string_view text, bool labelValue);
