#pragma once

#include <cstdint>
#include <string>

namespace starttls {

/// What the server's X.224 connection confirm chose.
struct RdpConfirm {
    enum class Kind { Invalid, Tls, StandardSecurity, Failure };
    Kind kind = Kind::Invalid;
    std::uint32_t selectedProtocol = 0;
    std::uint32_t failureCode = 0;
    std::string description;  // for the transcript
};

/// Reads the X.224 part of the confirm (the TPKT header removed).
RdpConfirm parseRdpConfirm(const std::string& tpdu);

}  // namespace starttls
