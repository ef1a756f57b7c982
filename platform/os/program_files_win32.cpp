#include "os/program_files.h"

#include <cstdlib>
#include <vector>

#include <windows.h>

namespace os {

// Installed programs keep their data beside them.
std::string programDataDirectory() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        // Cut short: long paths need a bigger buffer.
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
    const auto slash = std::wstring(path.begin(), path.end()).find_last_of(L"\\/");
    if (slash == std::wstring::npos) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(slash), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string directory(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(slash), &directory[0], bytes, nullptr, nullptr);
    return directory;
}

std::string userCacheDirectory() {
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (!local || !*local) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, local, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return {};
    std::string directory(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, local, -1, &directory[0], bytes, nullptr, nullptr);
    directory.resize(static_cast<std::size_t>(bytes) - 1);
    return directory + "\\velkor";
}

}  // namespace os
