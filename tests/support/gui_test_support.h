#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <wx/app.h>
#include <wx/utils.h>

/// Runs the GUI event loop until `done` holds or `timeout` passes; returns `done()`.
inline bool pumpEventsUntil(const std::function<bool()>& done,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        wxYield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Lets queued events and pending deletions run once.
inline void pumpEvents() {
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        wxYield();
    }
}
