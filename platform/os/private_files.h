#pragma once

// Files the program keeps for the user in a folder of the user's own (the
// CRL cache). Whoever else can write there may leave a link, a FIFO or a
// device where an entry should be: entries are opened without following
// links and without waiting, and only plain files are read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

/// Whether `path` is, or now is, a folder of the user's own: a missing one is
/// made (with its missing parents) for the user alone. An existing folder is
/// used as it is and its mode never changed; a link, a file, or a folder that
/// belongs to another user is refused.
bool ensurePrivateFolder(const std::string& path);

/// The bytes of the plain file at `path` when it is at most `maxBytes` long;
/// nothing for a missing file, a link, a FIFO, a device, a folder, a larger
/// file or a failed read.
std::optional<std::string> readPrivateFile(const std::string& path, std::size_t maxBytes);

/// The first `bytes` bytes (fewer when the file is shorter) of the plain file
/// at `path`, with the same refusals as readPrivateFile().
std::optional<std::string> readPrivateFileStart(const std::string& path, std::size_t bytes);

/// Writes the concatenated `parts` to `folder`/`name` whole: under a fresh
/// temporary name only the user may read, then renamed over whatever was
/// there. False when it failed; nothing is left behind then.
bool replacePrivateFile(const std::string& folder, const std::string& name, const std::vector<std::string_view>& parts);

/// One entry of a folder as it is, links not followed.
struct FolderEntry {
    std::string name;
    bool plainFile = false;     // not a link, FIFO, device or folder
    std::uint64_t bytes = 0;
    std::int64_t modifiedNs = 0;  // when it was last written, nanoseconds since the epoch
};

/// The entries of `folder`, "." and ".." left out; empty when it cannot be read.
std::vector<FolderEntry> listFolder(const std::string& folder);

/// Removes the entry `name` of `folder`: a link itself, never what it points
/// to; a folder is left alone.
bool removeEntry(const std::string& folder, const std::string& name);

}  // namespace os
