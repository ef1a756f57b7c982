/*
 * Finds program data from the executable's link in /proc, and takes the cache folder and variables
 * from the environment.
 */
#include "os/program_files.h"

#include <climits>
#include <cstdlib>

#include <unistd.h>

namespace os {

std::string programDataDirectory() {
    char path[PATH_MAX];
    // readlink adds no terminator, so only length bytes are used; /opt/v/bin/velkor gives
    // /opt/v/bin/../share/velkor.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    std::string program(path, static_cast<std::size_t>(length));
    const std::size_t slash = program.rfind('/');
    if (slash == std::string::npos) return {};
    return program.substr(0, slash) + "/../share/velkor";
}

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string pathInside(const std::string& directory, const std::string& name) { return directory + '/' + name; }

std::string userCacheDirectory() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // XDG_CACHE_HOME counts only when it is an absolute path; otherwise HOME is used if it is
    // non-empty.
    if (xdg && *xdg == '/') return std::string(xdg) + "/velkor";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.cache/velkor";
    return {};
}

}  // namespace os
