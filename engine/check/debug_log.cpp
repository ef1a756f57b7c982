#include "velkor/debug_log.h"

#include <mutex>
#include <utility>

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
    if (currentSink()) currentSink()(line);
}

DebugLogSink setDebugLogSink(DebugLogSink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    return std::exchange(currentSink(), std::move(sink));
}
