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

}  // namespace

std::string progressText(const CheckProgress& progress) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string host = printable(progress.detail);
    switch (progress.stage) {
    case CheckStage::Connecting: return (host.empty() ? "Connecting" : "Connecting to " + host) + ellipsis;
    case CheckStage::Proxy: return "Connecting through the proxy" + ellipsis;
    case CheckStage::Protocol: return "Asking the server to start TLS" + ellipsis;
    case CheckStage::Handshake: return "TLS handshake" + ellipsis;
    case CheckStage::FetchingIssuer: return "Fetching the missing intermediate" + ellipsis;
    case CheckStage::Ocsp: return "Asking the OCSP responder" + ellipsis;
    case CheckStage::Crl: return "Fetching the revocation list" + ellipsis;
    default: break;  // a stage added later still reads as progress
    }
    return "Checking" + ellipsis;
}
