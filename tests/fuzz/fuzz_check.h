#pragma once

// What a fuzz target asserts beyond "no crash": a broken promise aborts, and
// the fuzzer keeps the input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "velkor/text_utf8.h"

namespace fuzzcheck {

inline void require(bool holds, const char* promise) {
    if (holds) return;
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

/// True when `text` holds no C0 control byte and no DEL: the engine escapes
/// those as "\XX" in every text a peer's certificate controls.
inline bool freeOfControlBytes(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

/// True when `text` is valid UTF-8 with no character that may not reach a
/// screen raw: C0 controls (but line breaks when `lineBreaks`), DEL, C1
/// controls, bidirectional overrides and isolates.
inline bool displaySafe(const std::string& text, bool lineBreaks) {
    if (toValidUtf8(text) != text) return false;
    const auto at = [&text](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = at(i);
        if ((byte < 0x20 && !(lineBreaks && byte == '\n')) || byte == 0x7f) return false;
        if (byte == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) return false;
        if (byte == 0xe2 && at(i + 1) == 0x80 && at(i + 2) >= 0xaa && at(i + 2) <= 0xae) return false;
        if (byte == 0xe2 && at(i + 1) == 0x81 && at(i + 2) >= 0xa6 && at(i + 2) <= 0xa9) return false;
    }
    return true;
}

}  // namespace fuzzcheck
