#pragma once

#include <string>

namespace starttls {

/// What the first packet of a MySQL or MariaDB server says.
struct MysqlGreeting {
    enum class Kind { Unknown, Greeting, Error };
    Kind kind = Kind::Unknown;
    std::string serverVersion;  // escaped
    bool offersTls = false;
    std::string message;        // of an error packet, escaped
    std::string description;    // for the transcript
};

/// Reads the payload of the server's first packet.
MysqlGreeting parseMysqlGreeting(const std::string& payload);

}  // namespace starttls
