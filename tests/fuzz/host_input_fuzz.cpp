// Host and port as typed into the window (and, later, listed for the
// command-line program): the bytes up to the first NUL are the host field,
// the rest the port field.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "velkor/host_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* begin = reinterpret_cast<const char*>(data);
    const char* end = begin + size;
    const char* split = std::find(begin, end, '\0');
    const std::string hostText(begin, split);
    const std::string portText(split == end ? end : split + 1, end);

    const CheckTarget target = normalizeCheckInput(hostText, portText);
    if (target.error != InputError::None) return 0;
    fuzzcheck::require(!target.host.empty(), "an accepted host is not empty");
    fuzzcheck::require(std::all_of(target.host.begin(), target.host.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; }),
                       "an accepted host is ASCII");
    fuzzcheck::require(target.port >= 1 && target.port <= 65535, "an accepted port is in 1..65535");
    if (target.host.front() != '[')
        fuzzcheck::require(target.host.size() <= 254, "an accepted name fits in DNS (253 characters and a final dot)");
    if (target.embeddedPort)
        fuzzcheck::require(normalizeCheckInput("h", *target.embeddedPort).port == target.port,
                           "the embedded port is the port checked");
    return 0;
}
