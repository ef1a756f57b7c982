#include "verdict_mark_images.h"

#include <cstddef>

#define VELKOR_DECLARE_MARK(name)                       \
    extern const unsigned char velkor_mark_##name[];    \
    extern const std::size_t velkor_mark_##name##_size;
VELKOR_DECLARE_MARK(good)
VELKOR_DECLARE_MARK(warning)
VELKOR_DECLARE_MARK(bad)
#undef VELKOR_DECLARE_MARK

std::string verdictMarkSvg(MarkImage mark) {
    const auto text = [](const unsigned char* bytes, std::size_t size) {
        return std::string(reinterpret_cast<const char*>(bytes), size);
    };
    switch (mark) {
    case MarkImage::Good: return text(velkor_mark_good, velkor_mark_good_size);
    case MarkImage::Warning: return text(velkor_mark_warning, velkor_mark_warning_size);
    case MarkImage::Bad: return text(velkor_mark_bad, velkor_mark_bad_size);
    }
    return {};
}
