/*
 * Checks host names against the preferred name syntax and writes IP addresses as canonical text.
 * isPreferredHostName walks the name dot by dot and checks each label with isLabel.
 * canonicalAddressText prints 4-byte addresses as a dotted quad and 16-byte ones as hex groups
 * with the longest zero run compressed, optionally ending an IPv4-mapped address in dotted form.
 * asciiLower changes only ASCII capitals.
 */
#include "trust/host_name_syntax.h"

#include <cstdio>

namespace {

bool isLetterDigitHyphen(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A label is 1 to 63 letters, digits or hyphens, with no hyphen at either end. A leading digit is
// allowed.
bool isLabel(const std::string& name, std::size_t begin, std::size_t end) {
    const std::size_t length = end - begin;
    if (length == 0 || length > 63) return false;
    if (name[begin] == '-' || name[end - 1] == '-') return false;
    for (std::size_t i = begin; i < end; ++i)
        if (!isLetterDigitHyphen(name[i])) return false;
    return true;
}

}  // namespace

bool isPreferredHostName(const std::string& name, bool allowWildcard) {
    // 255 octets on the wire: a length octet before each label and the root's.
    if (name.empty() || name.size() > 253) return false;
    std::size_t begin = 0;
    // A wildcard is accepted only as the whole leftmost label. "*." alone leaves begin at the end
    // and is refused.
    if (allowWildcard && name.compare(0, 2, "*.") == 0) begin = 2;
    if (begin >= name.size()) return false;
    while (true) {
        const std::size_t dot = name.find('.', begin);
        const std::size_t end = dot == std::string::npos ? name.size() : dot;
        // Empty labels fail, so "a..b" and a trailing dot as in "a." are refused.
        if (!isLabel(name, begin, end)) return false;
        if (dot == std::string::npos) return true;
        begin = dot + 1;
    }
}

std::string canonicalAddressText(const unsigned char* bytes, std::size_t length, bool mappedDotted) {
    char text[64];
    if (length == 4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return text;
    }
    // Any length other than 4 or 16 gives an empty string.
    if (length != 16) return {};
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    const bool mapped = mappedDotted && groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                        groups[4] == 0 && groups[5] == 0xffff;
    // A mapped address prints six hex groups, and its last four bytes follow in dotted form.
    const int count = mapped ? 6 : 8;
    // The longest run of zero groups, the first of equal ones; a single
    // zero group is not shortened (RFC 5952 4.2.2).
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < count;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < count && groups[j] == 0) ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i == bestStart) {
            out += "::";
            // For 2001:db8:0:0:1:0:0:1 the first run of two wins, giving 2001:db8::1:0:0:1.
            i += bestLength - 1;
            continue;
        }
        // No separator is added right after "::".
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(text, sizeof text, "%x", groups[i]);
        out += text;
    }
    if (mapped) {
        if (out.back() != ':') out += ':';
        out += canonicalAddressText(bytes + 12, 4);
    }
    return out;
}

std::string asciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}
