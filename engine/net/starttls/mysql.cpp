// MySQL and MariaDB: the server's greeting packet, then the client's SSL
// request packet, after which TLS starts at once.
#include <cstdint>

#include "net/starttls/dialogue.h"
#include "net/starttls/mysql_greeting.h"

namespace starttls {

namespace {

// CLIENT_LONG_PASSWORD | CLIENT_PROTOCOL_41 | CLIENT_SSL | CLIENT_SECURE_CONNECTION | CLIENT_PLUGIN_AUTH
constexpr std::uint32_t kClientCapabilities = 0x1 | 0x200 | 0x800 | 0x8000 | 0x80000;
constexpr std::uint32_t kMaxPacket = 16 * 1024 * 1024;
constexpr unsigned char kUtf8Charset = 33;  // utf8_general_ci
// A greeting is a few hundred bytes; more is not a MySQL server.
constexpr std::size_t kMaxGreeting = 4096;

// Appends the low `bytes` bytes of value, least significant first: 32 with 3 bytes gives 20 00 00.
void putLittleEndian(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

class MysqlDialogue : public Dialogue {
public:
    void upgrade(Conversation& talk) const override {
        // Each packet starts with a three-byte little-endian payload length and a one-byte
        // sequence number; header 4a 00 00 00 gives length 74 and sequence 0.
        const std::string header = talk.readBytes(4);
        const std::size_t length = static_cast<unsigned char>(header[0]) |
                                   static_cast<std::size_t>(static_cast<unsigned char>(header[1])) << 8 |
                                   static_cast<std::size_t>(static_cast<unsigned char>(header[2])) << 16;
        // Tested before the length check, so TLS bytes get their own failure rather than the
        // not-this-protocol report.
        if (looksLikeTlsRecord(header))
            talk.fail("The server sent TLS bytes before any go-ahead to start TLS (MySQL dialogue)");
        // A zero or oversized length is taken as another protocol; the transcript gets the header
        // plus whatever else already arrived.
        if (length == 0 || length > kMaxGreeting) {
            talk.record(true, header + talk.pending());
            talk.notThisProtocol(header + talk.pending());
        }
        const auto sequence = static_cast<unsigned char>(header[3]);
        const std::string payload = talk.readBytes(length);
        const MysqlGreeting greeting = parseMysqlGreeting(payload);
        talk.record(true, greeting.description);
        if (greeting.kind == MysqlGreeting::Kind::Error)
            talk.fail("The server refuses the session (it answered: " + greeting.message + ")");
        if (greeting.kind == MysqlGreeting::Kind::Unknown) talk.notThisProtocol(header + payload);
        if (!greeting.offersTls)
            talk.fail("The server does not offer TLS (its greeting lacks the SSL capability; it is " +
                      greeting.serverVersion + ")");
        // Run before the request is sent, since TLS begins straight after it and no plain-text
        // answer follows.
        talk.expectSilence();

        // The SSL request: length 32 and the next sequence number, then capabilities, maximum
        // packet size and character set, padded with 23 zero bytes to the 32-byte payload (4 + 4 +
        // 1 + 23).
        std::string request;
        putLittleEndian(request, 32, 3);
        request += static_cast<char>(sequence + 1);
        putLittleEndian(request, kClientCapabilities, 4);
        putLittleEndian(request, kMaxPacket, 4);
        request += static_cast<char>(kUtf8Charset);
        request.append(23, '\0');
        talk.send(request, "SSL request (32 bytes)");
    }
};

}  // namespace

// The first byte picks the packet type: 0xff is an error packet, 10 a protocol-10 greeting;
// anything else, or an empty payload, stays Unknown.
MysqlGreeting parseMysqlGreeting(const std::string& payload) {
    MysqlGreeting greeting;
    if (payload.empty()) {
        greeting.description = "an empty packet";
        return greeting;
    }
    const auto byte = [&payload](std::size_t i) { return static_cast<unsigned char>(payload[i]); };
    if (byte(0) == 0xff) {
        greeting.kind = MysqlGreeting::Kind::Error;
        std::size_t text = 3;
        // The error code is little-endian in bytes 1 and 2, so ff 15 04 gives 1045; with fewer
        // than three bytes it is 0.
        const unsigned code = payload.size() >= 3 ? byte(1) | byte(2) << 8 : 0;
        if (payload.size() > 3 && payload[3] == '#') text = 9;  // '#' and the five-character SQL state
        greeting.message =
            "error " + std::to_string(code) + ": " + quotedForDisplay(payload.size() > text ? payload.substr(text) : "");
        greeting.description = "error packet: " + greeting.message;
        return greeting;
    }
    if (byte(0) != 10) {
        greeting.description = "not a greeting (protocol " + std::to_string(byte(0)) + ")";
        return greeting;
    }
    const std::size_t versionEnd = payload.find('\0', 1);
    // Version, connection id (4), scramble (8), filler (1), capabilities (2).
    if (versionEnd == std::string::npos || payload.size() < versionEnd + 1 + 4 + 8 + 1 + 2) {
        greeting.description = "a greeting cut short";
        return greeting;
    }
    greeting.kind = MysqlGreeting::Kind::Greeting;
    greeting.serverVersion = quotedForDisplay(payload.substr(1, versionEnd - 1), 60);
    // With version "8.0" the NUL is at 4, so the capability bytes are at 18 and 19, and the size
    // check above needs 20 bytes.
    const std::size_t capabilities = versionEnd + 1 + 4 + 8 + 1;
    const unsigned lower = byte(capabilities) | byte(capabilities + 1) << 8;
    // Only the lower two capability bytes are read; 0x800 is the same bit the request sets as
    // CLIENT_SSL.
    greeting.offersTls = (lower & 0x800) != 0;
    greeting.description = "greeting: protocol 10, server " + greeting.serverVersion +
                           (greeting.offersTls ? ", offers TLS" : ", does not offer TLS");
    return greeting;
}

std::unique_ptr<Dialogue> makeMysqlDialogue() { return std::make_unique<MysqlDialogue>(); }

}  // namespace starttls
