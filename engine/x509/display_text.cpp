#include "velkor/display_text.h"

#include "velkor/text_utf8.h"

namespace {

// The length of the character at text[i] that must not be shown raw, or 0.
// The text is valid UTF-8.
std::size_t unsafeCharacterAt(const std::string& text, std::size_t i, bool keepLineBreaks) {
    const auto at = [&text](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned char lead = at(i);
    if (lead < 0x20) return keepLineBreaks && lead == '\n' ? 0 : 1;
    if (lead == 0x7f) return 1;
    if (lead == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) return 2;  // C1
    if (lead == 0xe2 && at(i + 1) == 0x80 && at(i + 2) >= 0xaa && at(i + 2) <= 0xae) return 3;  // U+202A..U+202E
    if (lead == 0xe2 && at(i + 1) == 0x81 && at(i + 2) >= 0xa6 && at(i + 2) <= 0xa9) return 3;  // U+2066..U+2069
    return 0;
}

}  // namespace

std::string escapeForDisplay(const std::string& text, bool keepLineBreaks) {
    static const char kHex[] = "0123456789ABCDEF";
    const std::string valid = toValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const std::size_t unsafe = unsafeCharacterAt(valid, i, keepLineBreaks);
        if (unsafe == 0) {
            out.push_back(valid[i++]);
            continue;
        }
        for (const std::size_t end = i + unsafe; i < end; ++i) {
            const auto byte = static_cast<unsigned char>(valid[i]);
            out += {'\\', kHex[byte >> 4], kHex[byte & 0x0f]};
        }
    }
    return out;
}

std::string quotedForDisplay(const std::string& text, std::size_t limit) {
    // A cut through a multi-byte character becomes one replacement character.
    std::string quoted = escapeForDisplay(text.substr(0, limit));
    if (text.size() > limit) quoted += "\xE2\x80\xA6";  // …
    return quoted;
}
