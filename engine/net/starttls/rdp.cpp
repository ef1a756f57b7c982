// RDP: the X.224 connection request asking for TLS, and the server's choice
// in its connection confirm (MS-RDPBCGR 2.2.1.1 and 2.2.1.2).
#include "net/starttls/dialogue.h"
#include "net/starttls/rdp_confirm.h"

namespace starttls {

namespace {

// TPKT (version 3, length 19), X.224 connection request (length indicator
// 14, CR, references and class 0), then RDP_NEG_REQ asking for TLS or
// CredSSP, which also starts with TLS.
const std::string kConnectionRequest("\x03\x00\x00\x13"
                                     "\x0e\xe0\x00\x00\x00\x00\x00"
                                     "\x01\x00\x08\x00\x03\x00\x00\x00",
                                     19);

class RdpDialogue : public Dialogue {
public:
    void upgrade(Conversation& talk) const override {
        talk.send(kConnectionRequest, "X.224 connection request asking for TLS");
        // TPKT header: version byte 3, then a big-endian 16-bit length that includes these four
        // bytes.
        const std::string header = talk.readBytes(4);
        // Tested before the header fields, so TLS bytes get their own failure instead of the
        // not-this-protocol report.
        if (looksLikeTlsRecord(header))
            talk.fail("The server sent TLS bytes before any go-ahead to start TLS (RDP dialogue)");
        const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(header[2])) << 8 |
                                   static_cast<unsigned char>(header[3]);
        // A length of at least 11 leaves room for the seven X.224 bytes that parseRdpConfirm
        // needs; kMaxConfirm, declared below, bounds the read. A length of 19 reads 15 more bytes,
        // enough for the negotiation data.
        if (header[0] != '\x03' || length < 11 || length > kMaxConfirm) {
            talk.record(true, header);
            talk.notThisProtocol(header);
        }
        const RdpConfirm confirm = parseRdpConfirm(talk.readBytes(length - 4));
        talk.record(true, confirm.description);
        // A TLS choice ends the dialogue here; Invalid leaves the switch for the not-this-protocol
        // report below.
        switch (confirm.kind) {
        case RdpConfirm::Kind::Tls: talk.expectSilence(); return;
        case RdpConfirm::Kind::StandardSecurity:
            talk.fail("The server does not offer TLS (it chose standard RDP security)");
        case RdpConfirm::Kind::Failure:
            // Failure code 6, the table's entry for a required client certificate, gets its own
            // message; other failures are reported as refusals.
            if (confirm.failureCode == 6) talk.fail("The server requires a client certificate");
            talk.refused("TLS", confirm.description);
        case RdpConfirm::Kind::Invalid: break;
        }
        talk.notThisProtocol(header);
    }

private:
    // A connection confirm with its negotiation data is 19 bytes.
    static constexpr std::size_t kMaxConfirm = 1024;
};

}  // namespace

// Byte 0 is the length indicator, counting the bytes after itself, and must fit in what was read;
// byte 7 holds the negotiation type and bytes 11 to 14 its little-endian value.
RdpConfirm parseRdpConfirm(const std::string& tpdu) {
    RdpConfirm confirm;
    const auto byte = [&tpdu](std::size_t i) { return static_cast<unsigned char>(tpdu[i]); };
    // Length indicator, CC (0xd0), two references and the class.
    if (tpdu.size() < 7 || (byte(1) & 0xf0) != 0xd0 || byte(0) + 1u > tpdu.size()) {
        confirm.description = "not an X.224 connection confirm";
        return confirm;
    }
    // Seven to fourteen bytes is a confirm with no negotiation data, which means standard RDP
    // security.
    if (tpdu.size() < 15) {
        confirm.kind = RdpConfirm::Kind::StandardSecurity;
        confirm.description = "X.224 connection confirm without negotiation: standard RDP security";
        return confirm;
    }
    const unsigned type = byte(7);
    // The top byte is widened to 32 bits before shifting, because an unsigned char promotes to int
    // and values of 0x80 and up shifted by 24 would overflow it.
    const std::uint32_t value = byte(11) | byte(12) << 8 | byte(13) << 16 | static_cast<std::uint32_t>(byte(14)) << 24;
    if (type == 0x02) {
        confirm.selectedProtocol = value;
        // Protocol 0 is standard security; 1, 2 and 8 are the TLS-based choices; any other value
        // is Invalid, replacing the label set first.
        if (value == 0) {
            confirm.kind = RdpConfirm::Kind::StandardSecurity;
            confirm.description = "X.224 connection confirm: standard RDP security chosen";
        } else {
            confirm.kind = RdpConfirm::Kind::Tls;
            confirm.description = std::string("X.224 connection confirm: ") +
                                  (value == 1 ? "TLS" : value == 2 ? "CredSSP over TLS" : "CredSSP over TLS (extended)") +
                                  " chosen";
            if (value != 1 && value != 2 && value != 8) {
                confirm.kind = RdpConfirm::Kind::Invalid;
                confirm.description = "X.224 connection confirm choosing protocol " + std::to_string(value);
            }
        }
        return confirm;
    }
    if (type == 0x03) {
        static const char* const kFailures[] = {"",
                                                "TLS required by the server",
                                                "TLS not allowed by the server",
                                                "no certificate on the server",
                                                "inconsistent flags",
                                                "CredSSP required by the server",
                                                "TLS with a client certificate required by the server"};
        confirm.kind = RdpConfirm::Kind::Failure;
        confirm.failureCode = value;
        // Codes 1 to 6 index the table, whose entry 0 is never used; any other code is shown by
        // number, such as "code 9".
        const std::string text = value >= 1 && value <= 6 ? kFailures[value] : "code " + std::to_string(value);
        confirm.description = "X.224 negotiation failure: " + text;
        return confirm;
    }
    // Any other negotiation type leaves kind at its default, Invalid.
    confirm.description = "X.224 connection confirm with unknown negotiation data";
    return confirm;
}

std::unique_ptr<Dialogue> makeRdpDialogue() { return std::make_unique<RdpDialogue>(); }

}  // namespace starttls
