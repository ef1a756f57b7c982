#include "os/error_text.h"

#include <cerrno>
#include <cstring>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace os {

namespace {

struct ErrorText {
    int code;
    const char* text;
};

// The C runtime knows only the classic errno values; the socket ones read
// as they do on other systems, so that a failure says the same everywhere.
constexpr ErrorText kSocketErrors[] = {
    {ECONNREFUSED, "Connection refused"},
    {ETIMEDOUT, "Connection timed out"},
    {ECONNRESET, "Connection reset by peer"},
    {ECONNABORTED, "Software caused connection abort"},
    {ENETUNREACH, "Network is unreachable"},
    {EHOSTUNREACH, "No route to host"},
    {ENETDOWN, "Network is down"},
    {ENETRESET, "Network dropped connection on reset"},
    {EWOULDBLOCK, "Resource temporarily unavailable"},
    {EINPROGRESS, "Operation now in progress"},
    {EALREADY, "Operation already in progress"},
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {EAFNOSUPPORT, "Address family not supported by protocol"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {ENOBUFS, "No buffer space available"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {ECANCELED, "Operation canceled"},
};

constexpr ErrorText kLookupErrors[] = {
    {EAI_NONAME, "Name or service not known"},
    {EAI_AGAIN, "Temporary failure in name resolution"},
    {EAI_FAIL, "Non-recoverable failure in name resolution"},
    {EAI_NODATA, "No address associated with hostname"},
    {EAI_SERVICE, "Servname not supported for ai_socktype"},
    {EAI_FAMILY, "ai_family not supported"},
    {EAI_MEMORY, "Memory allocation failure"},
};

// The system's own text for a Windows or Winsock code, without its line end.
std::string windowsMessage(int code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            text.resize(static_cast<std::size_t>(bytes));
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), &text[0], bytes, nullptr, nullptr);
        }
    }
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "Unknown error " + std::to_string(code) : text;
}

}  // namespace

std::string systemErrorText(int error) {
    for (const ErrorText& entry : kSocketErrors)
        if (entry.code == error) return entry.text;
    // Winsock's codes without an errno equivalent start at 10000.
    if (error >= WSABASEERR) return windowsMessage(error);
    char buffer[256] = "";
    if (strerror_s(buffer, sizeof buffer, error) != 0 || !buffer[0]) return "Unknown error " + std::to_string(error);
    return buffer;
}

std::string lookupErrorText(int code, int systemError) {
    for (const ErrorText& entry : kLookupErrors)
        if (entry.code == code) return entry.text;
    (void)systemError;  // Windows reports every lookup failure by its own code.
    return windowsMessage(code);
}

}  // namespace os
