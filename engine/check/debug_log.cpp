#include "velkor/debug_log.h"

#include <mutex>
#include <utility>

#include "velkor/display_text.h"

namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

DebugLogSink& currentSink() {
    static DebugLogSink sink;
    return sink;
}

}  // namespace

void debugLog(const std::string& line) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    // Lines quote hosts, URLs and names from peers; no sink ever sees them raw.
    if (currentSink()) currentSink()(escapeForDisplay(line));
}

DebugLogSink setDebugLogSink(DebugLogSink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    return std::exchange(currentSink(), std::move(sink));
}
