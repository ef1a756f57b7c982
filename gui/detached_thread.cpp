/*
 * Runs work on a detached std::thread, unless setThreadStarter has installed a non-empty starter,
 * which then receives the work instead.
 */
#include "detached_thread.h"

#include <thread>
#include <utility>

namespace {

ThreadStarter& currentStarter() {
    static ThreadStarter starter;
    return starter;
}

}  // namespace

void startDetachedThread(std::function<void()> work) {
    if (currentStarter()) {
        currentStarter()(std::move(work));
        return;
    }
    std::thread(std::move(work)).detach();
}

ThreadStarter setThreadStarter(ThreadStarter starter) { return std::exchange(currentStarter(), std::move(starter)); }
