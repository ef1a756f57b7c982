/*
 * Writes JSON text straight into a caller's string, with no document in memory. appendJsonString
 * escapes one string: it copies runs of plain bytes in one append, checks that each multibyte
 * sequence is well-formed UTF-8, and on the first malformed one discards what it wrote and
 * re-escapes the whole text through nlohmann::json. JsonWriter keeps one flag per open object or
 * array, saying whether anything was written in it yet, so a comma goes before every element but
 * the first. key sets m_afterKey, so the value that follows adds no comma of its own; each key
 * must be followed by exactly one value.
 */
#include "json_writer.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (lead byte 0x80 or
// above), or 0 when it is not one.
std::size_t utf8SequenceAt(std::string_view text, std::size_t i) {
    // at gives 0 past the end, which no lead or trail test accepts, so a sequence cut short by the
    // end of the text yields 0.
    const auto at = [&text](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const auto trail = [](unsigned byte) { return byte >= 0x80 && byte <= 0xbf; };
    const unsigned lead = at(i);
    const unsigned second = at(i + 1);
    // 0xc0 and 0xc1 are left out, as they only begin overlong forms; "\xc3\xa9" gives 2.
    if (lead >= 0xc2 && lead <= 0xdf) return trail(second) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        const unsigned low = lead == 0xe0 ? 0xa0 : 0x80;  // no overlong form
        const unsigned high = lead == 0xed ? 0x9f : 0xbf;  // no surrogate
        return second >= low && second <= high && trail(at(i + 2)) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned low = lead == 0xf0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
        return second >= low && second <= high && trail(at(i + 2)) && trail(at(i + 3)) ? 4 : 0;
    }
    return 0;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    // Where this string begins in out, so the fallback can take back everything written for it.
    const std::size_t start = out.size();
    out.reserve(start + text.size() + 2);
    out += '"';
    std::size_t plain = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            const std::size_t length = utf8SequenceAt(text, i);
            if (length == 0) {
                // Not UTF-8: the engine's texts never are (escapeForDisplay made
                // them valid), so the library's own replacement is good enough.
                out.resize(start);
                // The replace handler makes dump substitute for invalid bytes instead of throwing,
                // and ensure_ascii false keeps valid UTF-8 as it is.
                out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                return;
            }
            i += length;
            continue;
        }
        // Printable ASCII other than quote and backslash stays in the pending run.
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            ++i;
            continue;
        }
        out.append(text.data() + plain, i - plain);
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0f]}; break;
        }
        // The next plain run begins after the escaped byte.
        plain = ++i;
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

JsonWriter& JsonWriter::beginObject() {
    beforeValue();
    m_out += '{';
    m_first.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    m_out += '}';
    m_first.pop_back();
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    beforeValue();
    m_out += '[';
    m_first.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    m_out += ']';
    m_first.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    // A key writes its own comma, and the value after it then writes none.
    if (!m_first.back()) m_out += ',';
    m_first.back() = false;
    m_out += '"';
    m_out += name;
    m_out += "\":";
    m_afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    beforeValue();
    appendJsonString(m_out, text);
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    beforeValue();
    m_out += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::value(std::nullptr_t) {
    beforeValue();
    m_out += "null";
    return *this;
}

JsonWriter& JsonWriter::value(double number) {
    beforeValue();
    // Few numbers are fractions (shares in percent); the library's shortest
    // form keeps them as they always were written.
    m_out += nlohmann::json(number).dump();
    return *this;
}

void JsonWriter::beforeValue() {
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    // A value with nothing open, at top level, takes no comma.
    if (m_first.empty()) return;
    if (!m_first.back()) m_out += ',';
    m_first.back() = false;
}

void JsonWriter::appendInteger(long long number) {
    // 24 bytes hold the longest 64-bit value, the 20 characters of -9223372036854775808.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    m_out.append(digits, end);
}

void JsonWriter::appendUnsigned(unsigned long long number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    m_out.append(digits, end);
}
