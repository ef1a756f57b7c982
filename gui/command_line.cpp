/*
 * Parses the window program's arguments into one of four actions, a target and the toolkit's own
 * options, then acts on the result in one of two ways. runWindowProgram prints help, version or
 * errors to the console and passes only the toolkit's options to wxEntry. adoptWindowCommandLine
 * shows the same texts in a message box and returns -1 when the window should run. Both store the
 * target in one shared static string that commandLineTarget reads, and runWindowProgram stores it
 * before calling wxEntry.
 */
#include "command_line.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <openssl/crypto.h>
#include <wx/app.h>

#include "message_box.h"
#include "velkor/product_info.h"

namespace {

// Exit status both entry points return for every usage error.
constexpr int kUsageError = 2;

// The toolkit's options (GTK's and X's) that take a value, and those that do not.
const char* const kToolkitValueOptions[] = {"--display", "--screen", "--name", "--class", "--gtk-module",
                                            "--gdk-debug", "--gdk-no-debug", "--gtk-debug", "--gtk-no-debug"};
const char* const kToolkitSwitches[] = {"--sync", "--g-fatal-warnings", "--verbose"};

// A function-local static, so it exists on first use; it stays empty until an entry point reaches
// the Run case.
std::string& storedTarget() {
    static std::string target;
    return target;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

WindowCommandLine parseWindowCommandLine(const std::vector<std::string>& args) {
    WindowCommandLine line;
    bool optionsEnded = false;
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Anything after "--", an empty argument, a bare "-" or a word without a leading '-' is a
        // target; {"--", "-x"} yields target "-x", not an unknown option.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            targets.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Help and version return at once, so later arguments go unchecked: {"--help", "--bogus"}
        // gives Help.
        if (arg == "-h" || arg == "--help") {
            line.action = WindowCommandLine::Action::Help;
            return line;
        }
        if (arg == "--version") {
            line.action = WindowCommandLine::Action::Version;
            return line;
        }
        // valueOption matches the bare name, whose value is the next argument; known accepts
        // switches and the joined form, so "--display=:1" is known but not a value option.
        const bool valueOption =
            std::any_of(std::begin(kToolkitValueOptions), std::end(kToolkitValueOptions),
                        [&arg](const char* option) { return arg == option; });
        const bool known =
            std::any_of(std::begin(kToolkitSwitches), std::end(kToolkitSwitches),
                        [&arg](const char* option) { return arg == option; }) ||
            std::any_of(std::begin(kToolkitValueOptions), std::end(kToolkitValueOptions),
                        [&arg](const char* option) { return startsWith(arg, std::string(option) + "="); });
        // A value option given as the last argument is refused rather than taking nothing.
        if (valueOption && i + 1 >= args.size()) {
            line.action = WindowCommandLine::Action::UsageError;
            line.error = "option " + arg + " needs a value";
            return line;
        }
        if (!valueOption && !known) {
            line.action = WindowCommandLine::Action::UsageError;
            line.error = "unknown option " + arg;
            return line;
        }
        line.toolkitArgs.push_back(arg);
        // The next argument is consumed as the value even if it starts with '-', so it is never
        // read as an option or target.
        if (valueOption) line.toolkitArgs.push_back(args[++i]);
    }
    // Counted only after the loop, so an extra target is reported only when no help, version or
    // option error came first; the message names the second target.
    if (targets.size() > 1) {
        line.action = WindowCommandLine::Action::UsageError;
        line.error = "one target at most, but also " + targets[1];
        return line;
    }
    if (!targets.empty()) line.target = targets.front();
    return line;
}

std::string windowUsage() {
    return "Usage: velkor [OPTION...] [HOST[:PORT] | URL | FILE]\n"
           "Shows the TLS certificate chain of a server, or the certificates of a file.\n"
           "\n"
           "  HOST[:PORT], URL  check this server at start, as if typed into the Host field\n"
           "  FILE              open this certificate file (PEM, DER or PKCS#7), without any network\n"
           "  -h, --help        print this text and exit\n"
           "  --version         print the version and exit\n"
           "\n"
           "The toolkit's options (--display=DISPLAY and others) are accepted as well.\n"
           "See velkor(1).\n";
}

std::string windowVersion() {
    return std::string("velkor ") + velkor::kVersion + " (" + OpenSSL_version(OPENSSL_VERSION) + ")\n";
}

int adoptWindowCommandLine(const std::vector<std::string>& args) {
    const WindowCommandLine line = parseWindowCommandLine(args);
    switch (line.action) {
    case WindowCommandLine::Action::Help:
        showMessageBox(wxString::FromUTF8(windowUsage()), velkor::kProductName, wxOK | wxICON_INFORMATION);
        return 0;
    case WindowCommandLine::Action::Version:
        showMessageBox(wxString::FromUTF8(windowVersion()), velkor::kProductName, wxOK | wxICON_INFORMATION);
        return 0;
    case WindowCommandLine::Action::UsageError:
        showMessageBox(wxString::FromUTF8(line.error + "\n\n" + windowUsage()), velkor::kProductName,
                       wxOK | wxICON_ERROR);
        return kUsageError;
    case WindowCommandLine::Action::Run: break;
    }
    // -1 means the caller goes on to run the window; 0 and 2 are exit statuses.
    storedTarget() = line.target;
    return -1;
}

const std::string& commandLineTarget() { return storedTarget(); }

int runWindowProgram(int argc, char** argv) {
    // Skips argv[0], the program name, which the parser does not expect.
    std::vector<std::string> args(argv + 1, argv + argc);
    const WindowCommandLine line = parseWindowCommandLine(args);
    switch (line.action) {
    case WindowCommandLine::Action::Help: std::fputs(windowUsage().c_str(), stdout); return 0;
    case WindowCommandLine::Action::Version: std::fputs(windowVersion().c_str(), stdout); return 0;
    case WindowCommandLine::Action::UsageError:
        std::fprintf(stderr, "velkor: %s\n%s", line.error.c_str(), windowUsage().c_str());
        return kUsageError;
    case WindowCommandLine::Action::Run: break;
    }
    storedTarget() = line.target;
    // The toolkit sees only its own options; the target is the window's.
    std::vector<char*> toolkitArgv{argv[0]};
    // Copies the strings so their non-const data() can fill the char* array; kept outlives wxEntry
    // as a local.
    std::vector<std::string> kept = line.toolkitArgs;
    for (std::string& arg : kept) toolkitArgv.push_back(arg.data());
    // The array ends with a null pointer, which the count leaves out.
    toolkitArgv.push_back(nullptr);
    int toolkitArgc = static_cast<int>(toolkitArgv.size()) - 1;
    return wxEntry(toolkitArgc, toolkitArgv.data());
}
