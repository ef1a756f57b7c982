#pragma once

// What one probe found, as Prometheus metrics: one prefix (velkor_), base
// units, points in time as _timestamp_seconds, and the facts that vary per
// certificate or server (names, serials, digests, reasons) only as labels of
// _info series whose value is 1. The facts of a chain come whenever one was
// obtained, also when it is not trusted.

#include <optional>
#include <string>

#include "metric_text.h"
#include "probe.h"
#include "probe_module.h"

/// Adds the probe's metrics to `metrics`.
void addProbeMetrics(MetricSet& metrics, const ProbeOutcome& outcome, const ProbeModule& module);

/// Whether the probe succeeded: the chain obtained (at every address, for a
/// module that checks each), trusted by the module's profile, naming the host,
/// and no certificate of it known revoked.
bool probeSucceeded(const ProbeOutcome& outcome, const ProbeModule& module);

/// Whether `profile` trusts the chain: its own answer once judged, else the
/// library's verification (for browsers and strict validators also with a
/// fetched intermediate).
bool trustedBy(const CheckDiagnosis& diagnosis, TrustProfile profile);

/// Seconds since the epoch of "YYYY-MM-DD HH:MM:SS" (UTC); nothing for another text.
std::optional<double> utcSeconds(const std::string& text);
