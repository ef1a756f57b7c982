/*
 * Builds Prometheus and OpenMetrics exposition text. Each sample is formatted into its line once,
 * when added, and kept with its family. The line's suffix is stored ahead of a separator byte, so
 * that text() can put the family name in front and name the header lines to suit the format. A
 * family must be declared before add() is called for it. negotiateFormat reads an Accept header's
 * media ranges and their q weights to choose the format.
 */
#include "metric_text.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace {

// Between a sample's suffix and the rest of its line; never in a suffix.
constexpr char kSuffixEnd = '\x1f';

std::string lower(std::string_view text) {
    std::string out(text);
    // Lowers ASCII byte by byte, so media types compare without regard to case.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The weight of one media range of an Accept header ("q=0.5"), 1 when it names none.
double weight(std::string_view parameters) {
    while (!parameters.empty()) {
        const std::size_t semicolon = parameters.find(';');
        const std::string_view parameter = trim(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
        // Only the first q parameter counts.
        if (parameter.size() > 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
            double q = 0;
            const auto [end, error] = std::from_chars(parameter.data() + 2, parameter.data() + parameter.size(), q);
            // A q that is malformed, trails extra text, is NaN or lies outside 0..1 (such as "q=2"
            // or "q=abc") weighs 0, so that range counts as not accepted.
            if (error != std::errc() || end != parameter.data() + parameter.size() || !(q >= 0) || q > 1) return 0;
            return q;
        }
    }
    return 1;
}

const char* typeName(MetricType type) {
    switch (type) {
    case MetricType::Gauge: return "gauge";
    case MetricType::Counter: return "counter";
    case MetricType::Info: return "info";
    case MetricType::Histogram: return "histogram";
    }
    return "gauge";
}

// The samples' own suffix: a counter's "_total", an info family's "_info".
const char* sampleSuffix(MetricType type) {
    switch (type) {
    case MetricType::Counter: return "_total";
    case MetricType::Info: return "_info";
    default: return "";
    }
}

}  // namespace

MetricFormat negotiateFormat(std::string_view accept) {
    double openMetrics = 0;
    double text = 0;
    double any = 0;
    // Each comma-separated range raises its type's weight to the highest seen, and types not
    // listed here are ignored.
    while (!accept.empty()) {
        const std::size_t comma = accept.find(',');
        const std::string_view range = trim(accept.substr(0, comma));
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        const std::size_t semicolon = range.find(';');
        const std::string type = lower(trim(range.substr(0, semicolon)));
        const double q = semicolon == std::string_view::npos ? 1 : weight(range.substr(semicolon + 1));
        if (type == "application/openmetrics-text")
            openMetrics = std::max(openMetrics, q);
        else if (type == "text/plain" || type == "text/*")
            text = std::max(text, q);
        else if (type == "*/*")
            any = std::max(any, q);
    }
    if (text == 0) text = any;
    // A tie goes to OpenMetrics, but a weight of 0 never chooses it. An empty header therefore
    // gives Prometheus.
    return openMetrics > 0 && openMetrics >= text ? MetricFormat::OpenMetrics : MetricFormat::Prometheus;
}

const char* metricContentType(MetricFormat format) {
    return format == MetricFormat::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                               : "text/plain; version=0.0.4; charset=utf-8";
}

std::string metricNumber(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[32];
    // Whole numbers of a safe size as integers: timestamps and counts read as written.
    if (value == std::floor(value) && std::fabs(value) < 9.007199254740992e15) {
        // For example, 1e15 is written as "1000000000000000" rather than the shortest form
        // "1e+15".
        const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
        return error == std::errc() ? std::string(buffer, end) : std::string("NaN");
    }
    // Any other value is written in the shortest form that reads back as the same double.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

std::string escapeMetricText(std::string_view text, bool labelValue) {
    std::string out;
    out.reserve(text.size());
    // Tabs and all other bytes pass through unchanged, and a double quote is kept as is in help
    // text.
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && labelValue)
            out += "\\\"";
        else
            out.push_back(c);
    }
    return out;
}

MetricSet::Family* MetricSet::find(const std::string& name) {
    // A linear scan, so each lookup costs as much as the number of families declared.
    for (Family& family : m_families)
        if (family.name == name) return &family;
    return nullptr;
}

const MetricSet::Family* MetricSet::find(const std::string& name) const {
    for (const Family& family : m_families)
        if (family.name == name) return &family;
    return nullptr;
}

void MetricSet::declare(const std::string& name, MetricType type, const std::string& help) {
    // A second declaration with a different type or help text changes nothing.
    if (!find(name)) m_families.push_back(Family{name, type, help, {}});
}

void MetricSet::add(const std::string& name, const Labels& labels, double value, const char* suffix) {
    Family* family = find(name);
    // A sample of a family that was never declared is dropped without notice.
    if (!family) return;
    // An explicit suffix replaces the type's own. For example, counter "requests" with label
    // code="200" and value 5 stores "_total", then the separator, then {code="200"} 5 and a line
    // feed.
    std::string line = std::string(*suffix ? suffix : sampleSuffix(family->type)) + kSuffixEnd;
    if (!labels.empty()) {
        line += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) line += ',';
            // Label names are written as given, and only their values are escaped.
            line += labels[i].first + "=\"" + escapeMetricText(labels[i].second, true) + '"';
        }
        line += '}';
    }
    line += ' ' + metricNumber(value) + '\n';
    family->samples.push_back(std::move(line));
}

bool MetricSet::has(const std::string& name) const {
    const Family* family = find(name);
    // A family that is declared but has no samples counts as absent.
    return family && !family->samples.empty();
}

std::string MetricSet::text(MetricFormat format) const {
    const bool openMetrics = format == MetricFormat::OpenMetrics;
    std::string out;
    for (const Family& family : m_families) {
        // A family without samples is left out entirely, its HELP and TYPE lines included.
        if (family.samples.empty()) continue;
        // The text format names the samples in its TYPE line and has no info type.
        std::string named = family.name;
        const char* type = typeName(family.type);
        if (!openMetrics) {
            named += sampleSuffix(family.type);
            // In the text format, an info family "build" is announced as build_info with type
            // gauge, while OpenMetrics keeps "build" and "info".
            if (family.type == MetricType::Info) type = "gauge";
        }
        out += "# HELP " + named + ' ' + escapeMetricText(family.help, false) + '\n';
        out += "# TYPE " + named + ' ' + type + '\n';
        for (const std::string& sample : family.samples) {
            // The separator is dropped when writing. For example, "_total", the separator and " 5"
            // followed by a line feed, for family requests, comes out as "requests_total 5".
            const std::size_t end = sample.find(kSuffixEnd);
            out += family.name;
            out.append(sample, 0, end);
            out.append(sample, end + 1, std::string::npos);
        }
    }
    // OpenMetrics output must end with this EOF marker.
    if (openMetrics) out += "# EOF\n";
    return out;
}
