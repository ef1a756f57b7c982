/*
 * Implements directory reading with std::filesystem. readRegularFiles walks the directory and
 * skips entries that accept refuses, that are not regular files once links are followed, or whose
 * size cannot be read or is above maxBytes. It reads the rest whole with an ifstream. Failures
 * reach failed as errno values through errnoOf. fileSignature joins size, creation time and
 * last-write time from the file's attributes.
 */
#include "os/directory_files.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "os/utf16_win32.h"

namespace os {

namespace {

// The errno value the engine tells failures apart by.
int errnoOf(const std::error_code& error) {
    // Only memory, open-file-limit and I/O errors keep their own value; anything else reads as
    // EACCES.
    if (error == std::errc::not_enough_memory) return ENOMEM;
    if (error == std::errc::too_many_files_open) return EMFILE;
    if (error == std::errc::io_error) return EIO;
    return EACCES;
}

}  // namespace

void readRegularFiles(const std::string& directory, const std::function<bool(const std::string& name)>& accept,
                      std::size_t maxBytes,
                      const std::function<void(const std::string& name, const std::string& bytes)>& visit,
                      const std::function<void(int error)>& failed) {
    const std::wstring wide = widened(directory);
    if (wide.empty()) return;
    std::error_code error;
    std::filesystem::directory_iterator entries(std::filesystem::path(wide),
                                                std::filesystem::directory_options::skip_permission_denied, error);
    // A missing directory is not reported; after any opening failure the loop below takes no step.
    if (error && failed && error != std::errc::no_such_file_or_directory) failed(errnoOf(error));
    // A failure while stepping ends the walk without a report.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::filesystem::path& path = entries->path();
        const std::string name = path.filename().u8string();
        if (!accept(name)) continue;
        // Follows a link to its file; anything but a plain file is left alone.
        std::error_code statusError;
        if (!std::filesystem::is_regular_file(path, statusError)) continue;
        const auto size = std::filesystem::file_size(path, statusError);
        // A size that cannot be read is skipped without a call to failed.
        if (statusError || size > maxBytes) continue;
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            if (failed) failed(EACCES);
            continue;
        }
        std::string bytes(static_cast<std::size_t>(size), '\0');
        file.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
        // gcount trims the string when the file turned out shorter than its size said.
        bytes.resize(static_cast<std::size_t>(file.gcount()));
        visit(name, bytes);
    }
}

std::string fileSignature(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const std::wstring wide = widened(path);
    if (wide.empty() || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return {};
    // Joins two 32-bit halves: high 1 and low 2 give 4294967298.
    const auto join = [](DWORD high, DWORD low) { return (static_cast<unsigned long long>(high) << 32) | low; };
    return std::to_string(join(data.nFileSizeHigh, data.nFileSizeLow)) + ':' +
           std::to_string(join(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime)) + ':' +
           std::to_string(join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime));
}

}  // namespace os
