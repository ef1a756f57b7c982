#pragma once

// Where the running program keeps its own data, found from the program's own
// path, never from the working directory.

#include <optional>
#include <string>

namespace os {

/// The directory of the running program's data files (UTF-8): on Windows
/// the program's own directory, elsewhere <program's directory>/../share/velkor.
/// Empty when the program's path cannot be read.
std::string programDataDirectory();

/// The value of the environment variable `name` as UTF-8 (on Windows read
/// in UTF-16, so that a path in any script comes whole); nothing when unset.
std::optional<std::string> environmentVariable(const char* name);

/// `name` inside `directory`, joined by the system's separator ("\\" on Windows).
std::string pathInside(const std::string& directory, const std::string& name);

/// The user's folder for the program's cache (UTF-8): $XDG_CACHE_HOME/velkor
/// or ~/.cache/velkor, on Windows %LOCALAPPDATA%\velkor. Empty when the
/// environment names none.
std::string userCacheDirectory();

}  // namespace os
