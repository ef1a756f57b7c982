#include "velkor/progress_text.h"

#include "velkor/text_utf8.h"

namespace {

// The host as the user gave it, made printable.
std::string printable(const std::string& text) {
    std::string shown = toValidUtf8(text);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return shown;
}

// "192.0.2.10:443" and "[2001:db8::1]:443" read as the address alone: the
// port is the one the user gave. A bare IPv6 address or a name stays whole.
std::string withoutPort(const std::string& address) {
    if (!address.empty() && address.front() == '[') {
        const std::size_t close = address.find(']');
        return close == std::string::npos ? address : address.substr(1, close - 1);
    }
    const std::size_t colon = address.find(':');
    if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) return address;
    return address.substr(0, colon);
}

}  // namespace

std::string progressText(const CheckProgress& progress) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string detail = printable(progress.detail);
    switch (progress.stage) {
    case CheckStage::Connecting: {
        const std::string address = withoutPort(detail);
        return (address.empty() ? "Connecting" : "Connecting to " + address) + ellipsis;
    }
    case CheckStage::Proxy:
        return (detail.empty() ? "Tunnelling through the proxy" : "Tunnelling through the proxy " + detail) + ellipsis;
    case CheckStage::Protocol: return "Asking the server to start TLS" + ellipsis;
    case CheckStage::Handshake: return "TLS handshake" + ellipsis;
    case CheckStage::FetchingIssuer: return "Fetching the missing intermediate" + ellipsis;
    case CheckStage::Ocsp: return "Asking the OCSP responder" + ellipsis;
    case CheckStage::Crl: return "Fetching the revocation list" + ellipsis;
    default: break;  // a stage added later still reads as progress
    }
    return "Checking" + ellipsis;
}
