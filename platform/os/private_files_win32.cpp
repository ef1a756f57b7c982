/*
 * Implements the private-file functions with the Win32 API. Entries are opened through openAsItIs,
 * which never follows a reparse point, and are judged by isPlain on their attributes. Links,
 * folders and devices are therefore neither read nor listed as plain files. readPlainFile serves
 * both reading functions, and replacePrivateFile writes a fresh temporary file and moves it over
 * the target.
 */
#include "os/private_files.h"

#include <algorithm>
#include <memory>
#include <random>

#include <windows.h>

#include "os/utf16_win32.h"

namespace os {

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct FindCloser {
    void operator()(HANDLE handle) const noexcept { FindClose(handle); }
};

// A link (a reparse point) is opened as itself, never followed.
Handle openAsItIs(const std::wstring& path, DWORD access, DWORD disposition, DWORD attributes) {
    // While the entry is open, others may read, delete or rename it but not write it. An invalid
    // handle becomes an empty Handle, so callers test it with !.
    const HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                                      attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

bool isPlain(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// The test is by attributes alone: an existing folder that is no reparse point.
bool isOwnFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::optional<std::string> readPlainFile(const std::string& path, std::size_t maxBytes, bool whole) {
    const std::wstring wide = widened(path);
    if (wide.empty()) return std::nullopt;
    const Handle file = openAsItIs(wide, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    BY_HANDLE_FILE_INFORMATION info{};
    // GetFileType rejects pipes and character devices before the attributes are checked.
    if (!file || GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
        !isPlain(info.dwFileAttributes))
        return std::nullopt;
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (whole && size > maxBytes) return std::nullopt;
    // Without whole the read is cut to maxBytes: a 10-byte file read with 4 gives its first 4
    // bytes.
    std::string bytes(static_cast<std::size_t>(std::min<unsigned long long>(size, maxBytes)), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD read = 0;
        // Each ReadFile asks for at most 2^30 bytes, so the count fits a DWORD.
        const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        if (!ReadFile(file.get(), &bytes[done], asked, &read, nullptr) || read == 0) break;
        done += read;
    }
    if (done != bytes.size()) return std::nullopt;
    return bytes;
}

// For 116444736000000001 ticks, one tick past the epoch, the result is 100 ns; earlier times give
// negative values.
std::int64_t unixNanoseconds(const FILETIME& time) {
    const unsigned long long ticks = (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // FILETIME counts 100 ns from 1601; the epoch is 11644473600 s later.
    return (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
}

}  // namespace

bool ensurePrivateFolder(const std::string& path) {
    const std::wstring wide = widened(path);
    if (wide.empty()) return false;
    // The user's local application data is the user's alone; folders made in
    // it inherit that. Existing parents are left as they are.
    for (std::size_t slash = wide.find_first_of(L"\\/", 3); slash != std::wstring::npos;
         slash = wide.find_first_of(L"\\/", slash + 1))
        CreateDirectoryW(wide.substr(0, slash).c_str(), nullptr);
    // The parent calls above have their results ignored, and this call decides. It returns true
    // for a new folder, otherwise true only for an existing folder that passes isOwnFolder. The
    // parent search starts at index 3, so for C:\a\b the first parent tried is C:\a.
    if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
    return GetLastError() == ERROR_ALREADY_EXISTS && isOwnFolder(wide);
}

std::optional<std::string> readPrivateFile(const std::string& path, std::size_t maxBytes) {
    return readPlainFile(path, maxBytes, true);
}

std::optional<std::string> readPrivateFileStart(const std::string& path, std::size_t bytes) {
    return readPlainFile(path, bytes, false);
}

bool replacePrivateFile(const std::string& folder, const std::string& name, const std::vector<std::string_view>& parts) {
    std::random_device random;
    // The temporary name starts with a dot and ends in a random number, and sits beside the target
    // in the same folder.
    const std::wstring temporary = widened(folder + "\\." + name + ".tmp" + std::to_string(random()));
    const std::wstring target = widened(folder + "\\" + name);
    if (temporary.empty() || target.empty()) return false;
    bool written = false;
    {
        // CREATE_NEW fails on any existing name, so an entry already there is never written
        // through; a failure here leaves nothing to remove.
        const Handle file = openAsItIs(temporary, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
        if (!file) return false;
        written = true;
        for (std::string_view part : parts) {
            while (written && !part.empty()) {
                DWORD wrote = 0;
                const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(part.size(), 1u << 30));
                // A write of zero bytes counts as a failure and stops the loop; each chunk is at
                // most 2^30 bytes.
                written = WriteFile(file.get(), part.data(), asked, &wrote, nullptr) && wrote > 0;
                if (written) part.remove_prefix(wrote);
            }
        }
    }
    // The handle closed when its block ended, before the move; on any failure the temporary file
    // is deleted.
    if (written && MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DeleteFileW(temporary.c_str());
    return false;
}

std::vector<FolderEntry> listFolder(const std::string& folder) {
    std::vector<FolderEntry> entries;
    const std::wstring pattern = widened(folder + "\\*");
    if (pattern.empty()) return entries;
    WIN32_FIND_DATAW found{};
    const HANDLE first = FindFirstFileW(pattern.c_str(), &found);
    if (first == INVALID_HANDLE_VALUE) return entries;
    const std::unique_ptr<void, FindCloser> search(first);
    do {
        FolderEntry entry;
        entry.name = narrowed(found.cFileName);
        // A continue in a do-while still reaches FindNextFileW, so a skipped name does not stop
        // the listing. Names that fail to convert come out empty and are skipped.
        if (entry.name.empty() || entry.name == "." || entry.name == "..") continue;
        // Find data describes a link itself, so a reparse point is never plainFile.
        entry.plainFile = isPlain(found.dwFileAttributes);
        entry.bytes = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        entry.modifiedNs = unixNanoseconds(found.ftLastWriteTime);
        entries.push_back(std::move(entry));
    } while (FindNextFileW(first, &found));
    return entries;
}

bool removeEntry(const std::string& folder, const std::string& name) {
    const std::wstring path = widened(folder + "\\" + name);
    const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // A link is removed as itself; a real folder is left alone.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) != 0 : DeleteFileW(path.c_str()) != 0;
    // A non-folder is deleted here; the reparse points above are removed as themselves, with
    // RemoveDirectoryW for a folder link.
    return !(attributes & FILE_ATTRIBUTE_DIRECTORY) && DeleteFileW(path.c_str()) != 0;
}

}  // namespace os
