#pragma once

#include <cstddef>
#include <vector>

/// One PNG image of the program icon.
struct AppIconImage {
    int size;  // width and height in pixels
    const unsigned char* png;
    std::size_t pngSize;
};

/// The program icon in every embedded size, largest first.
std::vector<AppIconImage> appIconImages();
