/*
 * Writes a byte count in the largest binary unit that divides it exactly, and otherwise in bytes.
 */
#include "velkor/size_text.h"

std::string sizeText(std::size_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes == 1) return "1 byte";
    std::size_t amount = bytes;
    const char* unit = nullptr;
    for (const char* larger : kUnits) {
        // A remainder or zero stops the climb: 3145728 gives "3 MiB", 1500 gives "1500 bytes", 0
        // gives "0 bytes".
        if (amount == 0 || amount % 1024 != 0) break;
        amount /= 1024;
        unit = larger;
    }
    return std::to_string(amount) + (unit ? std::string(" ") + unit : std::string(" bytes"));
}
