#pragma once

// What a fuzz target asserts beyond "no crash": a broken promise aborts, and
// the fuzzer keeps the input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace fuzzcheck
