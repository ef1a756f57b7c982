#pragma once

#include <cstddef>
#include <string>

/// A size as every message, help text and diagnosis names it: in the largest
/// binary unit that holds it whole ("20 MiB", "1536 KiB", "1 GiB", "100 bytes").
std::string sizeText(std::size_t bytes);
