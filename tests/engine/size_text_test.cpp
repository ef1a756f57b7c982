// Sizes as messages, help and the diagnosis name them: the largest unit
// that holds the size whole, never a fraction and never a smaller unit.
#include <string>

#include <gtest/gtest.h>

#include "velkor/size_text.h"

namespace {

TEST(SizeText, NamesTheLargestWholeUnit) {
    const struct {
        std::size_t bytes;
        const char* text;
    } cases[] = {
        {20u << 20, "20 MiB"},  // not 20480 KiB
        {2u << 20, "2 MiB"},
        {512u << 10, "512 KiB"},
        {(1u << 20) + (512u << 10), "1536 KiB"},  // 1.5 MiB is not whole
        {1u << 30, "1 GiB"},
        {std::size_t{3} << 40, "3 TiB"},
        {std::size_t{5000} << 40, "5000 TiB"},  // no unit above
        {16384, "16 KiB"},
        {10486, "10486 bytes"},
        {1025, "1025 bytes"},
        {1024, "1 KiB"},
        {1, "1 byte"},
        {0, "0 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(sizeText(c.bytes), c.text) << c.bytes;
}

}  // namespace
