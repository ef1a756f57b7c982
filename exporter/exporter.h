#pragma once

// velkor-cli --serve: the exporter for Prometheus. Serves /probe (a check as
// metrics), /metrics (the exporter's own) and / (links) until SIGTERM or
// SIGINT.

#include "options.h"
#include "output_stream.h"

/// Runs the exporter; returns the process's exit status (0 after a signal,
/// 1 when it could not start: a configuration fault, a port in use).
int runExporter(Console& console, const Options& options);
