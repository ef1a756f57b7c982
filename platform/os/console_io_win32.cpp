#include "os/console_io.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <memory>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "os/error_text.h"
#include "os/utf16_win32.h"

// After windows.h, whose types it uses.
#include <shellapi.h>

namespace os {

namespace {

// Why a file of this kind is not read, or empty. Devices (CON, NUL, COM1)
// are character files here.
std::string refusal(const struct _stat64& info, bool terminal) {
    if ((info.st_mode & _S_IFMT) == _S_IFDIR) return "is a directory";
    const int kind = info.st_mode & _S_IFMT;
    if (kind != _S_IFREG && kind != _S_IFIFO && !(terminal && kind == _S_IFCHR))
        return "is not a regular file or a pipe";
    return {};
}

struct LocalFreer {
    void operator()(wchar_t** arguments) const noexcept { LocalFree(arguments); }
};

// The console behind `fd`, or null when it is a file or a pipe.
HANDLE consoleOf(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}

// A console shows UTF-16 characters whatever its code page; bytes that are
// not UTF-8 show as U+FFFD.
int writeConsole(HANDLE console, const char* data, std::size_t size) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(size), nullptr, 0);
    if (length <= 0) return EIO;
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(size), &text[0], length);
    std::size_t written = 0;
    while (written < text.size()) {
        // Consoles take a limited buffer at once.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 8192));
        DWORD done = 0;
        if (!WriteConsoleW(console, text.data() + written, chunk, &done, nullptr) || done == 0) return EIO;
        written += done;
    }
    return 0;
}

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int count = 0;
    const std::unique_ptr<wchar_t*, LocalFreer> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    std::vector<std::string> arguments;
    // The runtime split the same line into argv; should the two ever
    // disagree, argv is what the program was given.
    if (wide && count == argc) {
        for (int i = 0; i < count; ++i) arguments.push_back(narrowed(wide.get()[i], wcslen(wide.get()[i])));
        return arguments;
    }
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
}

bool isTerminal(int fd) { return _isatty(fd) != 0; }

int writeAll(int fd, const char* data, std::size_t size) {
    if (size == 0) return 0;
    // What the console cannot take in one conversion goes as bytes.
    const HANDLE console = size < (1u << 30) ? consoleOf(fd) : nullptr;
    if (console) return writeConsole(console, data, size);
    std::size_t written = 0;
    while (written < size) {
        // The runtime writes at most INT_MAX bytes at once.
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size - written, 1u << 30));
        const int n = _write(fd, data + written, chunk);
        if (n < 0) return errno;
        if (n == 0) return EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

long readSome(int fd, char* buffer, std::size_t size) {
    return _read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

int openInputFile(const std::string& path, std::string& error) {
    const std::wstring wide = widened(path);
    if (wide.empty()) {
        error = path.empty() ? systemErrorText(ENOENT) : "is not a valid file name (not UTF-8)";
        return -1;
    }
    struct _stat64 info {};
    if (_wstat64(wide.c_str(), &info) != 0) {
        error = systemErrorText(errno);
        return -1;
    }
    if (!(error = refusal(info, false)).empty()) return -1;
    const int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        error = systemErrorText(errno);
        return -1;
    }
    if (_fstat64(fd, &info) != 0) {
        error = systemErrorText(errno);
    } else if ((error = refusal(info, false)).empty()) {
        return fd;
    }
    _close(fd);
    return -1;
}

void closeInputFile(int fd) {
    if (fd >= 0) _close(fd);
}

int standardInput(std::string& error) {
    struct _stat64 info {};
    if (_fstat64(0, &info) != 0) {
        error = systemErrorText(errno);
        return -1;
    }
    if (!(error = refusal(info, _isatty(0) != 0)).empty()) return -1;
    // Certificates come as bytes: no line-end translation.
    _setmode(0, _O_BINARY);
    return 0;
}

long long regularFileSize(int fd) {
    struct _stat64 info {};
    if (_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return -1;
    return static_cast<long long>(info.st_size);
}

// Sockets are no files here, and the runtime's own table grows as needed.
long long raiseOpenFileLimit(long long) { return -1; }

}  // namespace os
