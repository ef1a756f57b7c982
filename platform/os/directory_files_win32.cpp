#include "os/directory_files.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <windows.h>

namespace os {

namespace {

std::wstring widened(const std::string& utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                           nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
    return wide;
}

// The errno value the engine tells failures apart by.
int errnoOf(const std::error_code& error) {
    if (error == std::errc::not_enough_memory) return ENOMEM;
    if (error == std::errc::too_many_files_open) return EMFILE;
    if (error == std::errc::io_error) return EIO;
    return EACCES;
}

}  // namespace

void readRegularFiles(const std::string& directory, const std::function<bool(const std::string& name)>& accept,
                      std::size_t maxBytes, const std::function<void(const std::string& bytes)>& visit,
                      const std::function<void(int error)>& failed) {
    const std::wstring wide = widened(directory);
    if (wide.empty()) return;
    std::error_code error;
    std::filesystem::directory_iterator entries(std::filesystem::path(wide),
                                                std::filesystem::directory_options::skip_permission_denied, error);
    if (error && failed && error != std::errc::no_such_file_or_directory) failed(errnoOf(error));
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::filesystem::path& path = entries->path();
        if (!accept(path.filename().u8string())) continue;
        // Follows a link to its file; anything but a plain file is left alone.
        std::error_code statusError;
        if (!std::filesystem::is_regular_file(path, statusError)) continue;
        const auto size = std::filesystem::file_size(path, statusError);
        if (statusError || size > maxBytes) continue;
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            if (failed) failed(EACCES);
            continue;
        }
        std::string bytes(static_cast<std::size_t>(size), '\0');
        file.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(file.gcount()));
        visit(bytes);
    }
}

std::string fileSignature(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const std::wstring wide = widened(path);
    if (wide.empty() || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return {};
    const auto join = [](DWORD high, DWORD low) { return (static_cast<unsigned long long>(high) << 32) | low; };
    return std::to_string(join(data.nFileSizeHigh, data.nFileSizeLow)) + ':' +
           std::to_string(join(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime)) + ':' +
           std::to_string(join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime));
}

}  // namespace os
