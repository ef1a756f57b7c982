#pragma once

// The program's texts are UTF-8; Windows' own functions take and give UTF-16.
// Every path goes through these, never through the ANSI code page, which
// cannot carry a user folder named in another script.

#include <string>

#include <windows.h>

namespace os {

/// `utf8` as UTF-16; empty when it is empty or not valid UTF-8.
inline std::wstring widened(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                           nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
    return wide;
}

/// `length` UTF-16 units at `wide` as UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string narrowed(const wchar_t* wide, std::size_t length) {
    if (!wide || length == 0) return {};
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string text(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), &text[0], bytes, nullptr, nullptr);
    return text;
}

inline std::string narrowed(const std::wstring& wide) { return narrowed(wide.data(), wide.size()); }

}  // namespace os
