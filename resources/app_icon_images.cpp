#include "app_icon_images.h"

#define VELKOR_DECLARE_ICON(size)                        \
    extern const unsigned char velkor_icon_##size[];     \
    extern const std::size_t velkor_icon_##size##_size;
VELKOR_DECLARE_ICON(128)
VELKOR_DECLARE_ICON(64)
VELKOR_DECLARE_ICON(48)
VELKOR_DECLARE_ICON(32)
VELKOR_DECLARE_ICON(16)
#undef VELKOR_DECLARE_ICON

std::vector<AppIconImage> appIconImages() {
    return {
        {128, velkor_icon_128, velkor_icon_128_size},
        {64, velkor_icon_64, velkor_icon_64_size},
        {48, velkor_icon_48, velkor_icon_48_size},
        {32, velkor_icon_32, velkor_icon_32_size},
        {16, velkor_icon_16, velkor_icon_16_size},
    };
}
