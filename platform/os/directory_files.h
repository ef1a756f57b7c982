#pragma once

// Reading the files of a directory that anyone may have put things into,
// without opening anything that is not a plain file.

#include <cstddef>
#include <functional>
#include <string>

namespace os {

/// Calls `visit` with the name (UTF-8) and the contents of each regular file
/// of `directory` (or link to one) whose name `accept` takes and that is at
/// most `maxBytes` long. FIFOs, devices and other special files are never opened, so nothing
/// there can make the caller wait. A missing directory visits nothing.
/// `failed`, when given, hears the errno value of each opening that failed
/// (the directory's, unless it is missing, or a file's).
void readRegularFiles(const std::string& directory, const std::function<bool(const std::string& name)>& accept,
                      std::size_t maxBytes,
                      const std::function<void(const std::string& name, const std::string& bytes)>& visit,
                      const std::function<void(int error)>& failed = nullptr);

/// A text that changes when the file or directory at `path` is replaced or
/// modified; empty when there is none.
std::string fileSignature(const std::string& path);

}  // namespace os
