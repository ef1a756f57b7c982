/*
 * Starts a program and measures how long its top-level window with a given title takes to be
 * mapped on the X display, then its resident memory one second later. After measuring, it sends
 * the program SIGTERM and reaps it. The display connection and the root-window event selection are
 * set up before the spawn, so no MapNotify is missed. If the display cannot be opened or the
 * program cannot be started, the process exits with status 1.
 */
#include "window_watch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

// Reads the kB figure on the VmRSS line of /proc; returns 0 if the file or the line is missing.
long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

}  // namespace

StartFigures startUntilShown(const std::string& program, const std::string& title) {
    using Clock = std::chrono::steady_clock;
    Display* display = XOpenDisplay(nullptr);
    // A display that has just started may refuse the first connections.
    for (int attempt = 0; !display && attempt < 50; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        display = XOpenDisplay(nullptr);
    }
    if (!display) {
        std::fprintf(stderr, "bench: cannot open the X display %s\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(none)");
        std::exit(1);
    }
    // Without a window manager a top-level window is a child of the root.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    // The sync makes the server apply the event selection before the child can map anything.
    XSync(display, False);
    pid_t pid = 0;
    char* args[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr goes to /dev/null, so its messages do not mix with the figures.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    // The program path is used as given, with no PATH search.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args, environ) != 0) {
        std::fprintf(stderr, "bench: cannot start %s\n", program.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    StartFigures figures;
    // Gives up after 30 s; seconds then stays 0.
    for (bool shown = false; !shown && Clock::now() - start < std::chrono::seconds(30);) {
        if (!XPending(display)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != MapNotify) continue;
        char* name = nullptr;
        // Only a window whose name exactly equals `title` counts. Nameless windows and other
        // titles are skipped.
        if (XFetchName(display, event.xmap.window, &name) && name) {
            shown = title == name;
            XFree(name);
        }
        if (shown) figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Memory is read one second after the window appears, or after the 30 s timeout.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    figures.rssKb = residentKb(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    XCloseDisplay(display);
    return figures;
}
