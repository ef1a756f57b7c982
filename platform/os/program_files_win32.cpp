/*
 * Finds program data beside the executable and reads environment variables in UTF-16, returning
 * them as UTF-8.
 */
#include "os/program_files.h"

#include <cstdlib>
#include <vector>

#include "os/utf16_win32.h"

namespace os {

// Installed programs keep their data beside them.
std::string programDataDirectory() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // A length equal to the buffer size means the path was cut. The buffer then doubles from
        // MAX_PATH, 260 to 520 and so on, and the search gives up once it reaches 32768.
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
    // Keeps what comes before the last separator: C:\v\velkor.exe gives C:\v.
    return narrowed(path.data(), slash);
}

std::optional<std::string> environmentVariable(const char* name) {
    const wchar_t* value = _wgetenv(widened(name).c_str());
    if (!value) return std::nullopt;
    return narrowed(value, wcslen(value));
}

std::string pathInside(const std::string& directory, const std::string& name) { return directory + '\\' + name; }

std::string userCacheDirectory() {
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (!local || !*local) return {};
    const std::string directory = narrowed(local, wcslen(local));
    // An empty conversion is treated like an unset variable.
    return directory.empty() ? std::string() : directory + "\\velkor";
}

}  // namespace os
