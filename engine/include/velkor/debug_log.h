#pragma once

#include <functional>
#include <string>

// The diagnostic sink. Every step of a check composes one line for it; by
// default the lines are discarded. A sink can be installed to observe them
// (tests, or the command-line program's verbose mode).
using DebugLogSink = std::function<void(const std::string& line)>;

/// Hands one composed line, escaped with escapeForDisplay, to the current
/// sink. Safe from any thread.
void debugLog(const std::string& line);

/// Installs a sink (an empty one restores discarding) and returns the previous one.
/// Sinks are called one line at a time, never concurrently.
DebugLogSink setDebugLogSink(DebugLogSink sink);
