#pragma once

#include <string>
#include <vector>

/// What the window's command line asks for.
struct WindowCommandLine {
    enum class Action { Run, Help, Version, UsageError };
    Action action = Action::Run;
    std::string target;                    // HOST[:PORT], a URL or a certificate file; empty for none
    std::string error;                     // for a usage error: what is wrong, naming the argument
    std::vector<std::string> toolkitArgs;  // what the toolkit reads itself (--display=..., --verbose)
};

/// Reads the arguments after the program's name: at most one target, --help
/// (-h), --version, and the toolkit's own options, which are passed on.
WindowCommandLine parseWindowCommandLine(const std::vector<std::string>& args);

/// The usage text, ending with a line break.
std::string windowUsage();

/// "velkor 1.0.1 (OpenSSL ...)", ending with a line break.
std::string windowVersion();

/// Runs the window with the command line: prints and returns for --help,
/// --version and usage errors (exit status 0, 0 and 2), otherwise hands the
/// toolkit its options and opens the window on the target.
int runWindowProgram(int argc, char** argv);

/// For a program whose application object receives the whole command line
/// (the toolkit's WinMain on Windows): keeps the target and returns -1 to run
/// the window, or shows the help, the version or the usage error in a message
/// box (such a program has no console) and returns the exit status.
int adoptWindowCommandLine(const std::vector<std::string>& args);

/// The target the command line named, for the application object to start with.
const std::string& commandLineTarget();
