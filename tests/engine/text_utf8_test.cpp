// Making peer-supplied bytes displayable as UTF-8.
#include <string>

#include <gtest/gtest.h>

#include "velkor/text_utf8.h"

namespace {

// Every invalid part of the input becomes this three-byte sequence, and the expected outputs are
// built by concatenating it with the text around each part.
const std::string kFffd = "\xEF\xBF\xBD";

// A lead byte without enough continuation bytes counts as one part, whether ASCII or the end of
// input cuts it. Overlong, surrogate and out-of-range forms give one replacement per byte. The NUL
// case uses the length constructor, because a plain literal would end at the zero byte.
TEST(ToValidUtf8, KeepsValidTextAndReplacesEachInvalidPart) {
    const struct {
        const char* label;
        std::string in;
        std::string out;
    } cases[] = {
        {"ASCII and multi-byte letters", "M\xC3\xBCller \xE6\x9D\xB1 \xF0\x9F\x94\x92", "M\xC3\xBCller \xE6\x9D\xB1 \xF0\x9F\x94\x92"},
        {"NUL is valid UTF-8", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"lone continuation byte", "a\x80z", "a" + kFffd + "z"},
        {"lead byte cut short by ASCII", "\xC3(", kFffd + "("},
        {"truncated at the end", "x\xE2\x82", "x" + kFffd},
        {"overlong encoding", "\xC0\xAF", kFffd + kFffd},
        {"overlong three-byte form", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        {"surrogate half", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"Latin-1 byte", "caf\xE9!", "caf" + kFffd + "!"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.out) << c.label;
}

}  // namespace
