#pragma once

#include <string>

// Watching a program's main window appear on the X display.

struct StartFigures {
    double seconds = 0;  // from starting the program to its window mapped
    long rssKb = 0;      // resident memory a second after that
};

/// Starts `program` and waits until a top-level window titled `title` is
/// mapped; ends the program after measuring.
StartFigures startUntilShown(const std::string& program, const std::string& title);
