// A target list for velkor-cli -i, as a user or a script writes it: the bytes
// are the list's content, read line by line as the program reads a file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_check.h"
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The list is read from a file: an anonymous one in memory.
    const int fd = memfd_create("targets", MFD_CLOEXEC);
    if (fd < 0) return 0;
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    int problems = 0;
    {
        TargetReader reader({}, {path}, 443, [&problems](const std::string& line) {
            fuzzcheck::require(!line.empty() && line.find('\n') == std::string::npos, "a problem is one line");
            ++problems;
        });
        while (const auto input = reader.next()) {
            fuzzcheck::require(fuzzcheck::displaySafe(input->name(), false), "a target's name is one safe line");
            if (!input->error.empty()) {
                fuzzcheck::require(input->error.find('\n') == std::string::npos, "an error is one line");
                continue;
            }
            const CheckTarget& target = input->target;
            fuzzcheck::require(!target.host.empty(), "an accepted host is not empty");
            fuzzcheck::require(std::all_of(target.host.begin(), target.host.end(),
                                           [](char c) {
                                               const auto byte = static_cast<unsigned char>(c);
                                               return byte > 0x20 && byte < 0x7f;
                                           }),
                               "an accepted host is printable ASCII");
            fuzzcheck::require(target.port >= 1 && target.port <= 65535, "an accepted port is in 1..65535");
        }
    }
    close(fd);
    return 0;
}
