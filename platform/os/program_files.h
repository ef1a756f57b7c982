#pragma once

// Where the running program keeps its own data, found from the program's own
// path, never from the working directory.

#include <string>

namespace os {

/// The directory of the running program's data files (UTF-8): on Windows
/// the program's own directory, elsewhere <program's directory>/../share/velkor.
/// Empty when the program's path cannot be read.
std::string programDataDirectory();

}  // namespace os
