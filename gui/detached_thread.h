#pragma once

#include <functional>

/// Runs `work` on a new detached thread. Throws std::system_error when no
/// thread can be created, like std::thread.
void startDetachedThread(std::function<void()> work);

/// Replaces how threads are started (empty restores std::thread); returns the previous
/// starter. Lets tests exercise a refused thread.
using ThreadStarter = std::function<void(std::function<void()>)>;
ThreadStarter setThreadStarter(ThreadStarter starter);
