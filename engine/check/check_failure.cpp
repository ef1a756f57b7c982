/*
 * Turns what a failed connection attempt showed into one CheckFailure, a stage plus a reason a
 * person can read. classifyHandshakeFailure tests causes in a fixed order, and the first match
 * wins. Before the stream is connected, it reports a name lookup or connect failure. After that it
 * tries, in turn: timeout, cancellation, resource shortage, the server's alerts, an old protocol
 * version, a reply that is not TLS, an early close or reset, and last the library's queued error
 * code. serverRequiresClientCertificate and noAnswerWithin are helpers that work on the same
 * observations and bounds.
 */
#include "check/check_failure.h"

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "os/error_text.h"
#include "os/socket_io.h"

namespace {

// True when the first byte is a TLS record content type in 0x14..0x18. Any other first byte means
// the server is not sending TLS records.
bool isTlsRecordType(unsigned char byte) { return byte >= 0x14 && byte <= 0x18; }

// The versions a server may choose that this program no longer accepts.
const char* oldVersionName(int version) {
    // Returns null for any version not listed, including TLS 1.2, TLS 1.3 and the 0 seen before
    // the server's hello, so the caller's if-test skips the old-version message.
    switch (version) {
    case SSL3_VERSION: return "SSL 3.0";
    case TLS1_VERSION: return "TLS 1.0";
    case TLS1_1_VERSION: return "TLS 1.1";
    default: return nullptr;
    }
}

CheckFailure failure(FailureStage stage, std::string reason) { return CheckFailure{stage, std::move(reason)}; }

}  // namespace

bool serverRequiresClientCertificate(const HandshakeObservations& observed, const SSL* ssl) {
    const STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);  // borrowed
    // All four conditions must hold: a certificate was requested, an alert was recorded
    // (alertReceived stays -1 until one is), there is a peer chain, and that chain is not empty. A
    // null chain gives false.
    return observed.certificateRequested && observed.alertReceived >= 0 && chain && sk_X509_num(chain) > 0;
}

std::string noAnswerWithin(std::chrono::milliseconds bound) {
    // Rounds to the nearest tenth of a second. 10000 ms gives 100 tenths, shown as "10". 2550 ms
    // gives (2550 + 50) / 100 = 26 tenths, shown as "2.6".
    const long long tenths = (bound.count() + 50) / 100;
    std::string seconds = std::to_string(tenths / 10);
    if (tenths % 10 != 0) seconds += "." + std::to_string(tenths % 10);
    return "No answer within " + seconds + " s";
}

CheckFailure classifyHandshakeFailure(const HandshakeObservations& observed, const std::string& host, int sslError,
                                      int result, int savedErrno, unsigned long firstError,
                                      std::chrono::milliseconds bound, int shortage) {
    // Timeout and cancellation both arrive as SSL_ERROR_SYSCALL, with the cause in savedErrno.
    // They are tested before anything else in both branches, so the reason names them rather than
    // a later symptom.
    const bool timedOut = sslError == SSL_ERROR_SYSCALL && savedErrno == ETIMEDOUT;
    const bool cancelled = sslError == SSL_ERROR_SYSCALL && savedErrno == ECANCELED;

    if (!observed.connected) {
        // Before the stream is ready, the stage is name lookup or connect, depending on where the
        // connect report stopped.
        const bool lookup = observed.stream.connect.stage == netwait::ConnectReport::Stage::Lookup;
        const FailureStage stage = lookup ? FailureStage::NameLookup : FailureStage::Connect;
        if (timedOut) return failure(stage, noAnswerWithin(bound));
        if (cancelled) return failure(stage, "Cancelled");
        if (lookup) {
            // An empty host is reported as the local machine, so the message never ends in an
            // empty name.
            const std::string name = host.empty() ? "(the local machine)" : host;
            // EAI_NONAME and EAI_NODATA both mean the name has no address, so they share the short
            // message. Every other lookup code takes its text from lookupErrorText.
            if (observed.stream.connect.lookupError == EAI_NONAME || observed.stream.connect.lookupError == EAI_NODATA)
                return failure(stage, "Name not found: " + name);
            return failure(stage, "Name lookup failed for " + name + ": " +
                                      netwait::lookupErrorText(observed.stream.connect.lookupError, savedErrno));
        }
        // Without an errno, the reason stays generic.
        return failure(stage, savedErrno != 0 ? os::systemErrorText(savedErrno) : "Connection failed");
    }

    const FailureStage stage = FailureStage::TlsHandshake;
    if (timedOut) return failure(stage, noAnswerWithin(bound));
    if (cancelled) return failure(stage, "Cancelled");
    // A shortage outranks the alerts and queue codes below, since the library would then name only
    // the step it was in.
    if (shortage == ENOMEM) return failure(stage, "TLS handshake failed: the TLS library ran out of memory");
    if (shortage != 0) return failure(stage, "TLS handshake failed: " + os::systemErrorText(shortage));
    // A server that asked for a certificate and then ended the handshake
    // wanted one; TLS 1.3 names the reason, earlier versions a generic alert.
    if (observed.alertReceived >= 0 &&
        (observed.certificateRequested || (observed.alertReceived & 0xff) == SSL_AD_CERTIFICATE_REQUIRED))
        return failure(stage, std::string("The server requires a client certificate (it sent alert ") +
                                  SSL_alert_desc_string_long(observed.alertReceived) + ")");
    // Offered TLS 1.3 and 1.2, the server chose an older version: it speaks no newer one.
    if (const char* old = oldVersionName(observed.serverVersion))
        return failure(stage, std::string("The server speaks only ") + old +
                                  ", an old protocol version that is not accepted (TLS 1.2 or newer is needed)");
    // Reached only for an alert that is neither tied to a certificate request nor
    // certificate_required, with an acceptable server version. alertReceived carries level << 8 |
    // description, which SSL_alert_desc_string_long reads.
    if (observed.alertReceived >= 0)
        return failure(stage, std::string("TLS handshake failed: the server sent alert ") +
                                  SSL_alert_desc_string_long(observed.alertReceived));
    // The first byte of a TLS reply is a record type. Anything else means another protocol
    // answered, and a reply starting with "HTTP/" is named as HTTP.
    if (!observed.firstBytes.empty() && !isTlsRecordType(static_cast<unsigned char>(observed.firstBytes[0]))) {
        if (observed.firstBytes.compare(0, 5, "HTTP/") == 0)
            return failure(stage, "The server does not speak TLS (it answered with HTTP)");
        return failure(stage, "The server does not speak TLS");
    }
    // The library reports an early end of the stream as a protocol error of its own.
    const bool unexpectedEof =
        firstError != 0 && ERR_GET_LIB(firstError) == ERR_LIB_SSL && ERR_GET_REASON(firstError) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    // A SYSCALL error with result 0, or with no errno, means the server closed the stream. This
    // case is tested before ECONNRESET and before the generic errno text.
    if (unexpectedEof || (sslError == SSL_ERROR_SYSCALL && (result == 0 || savedErrno == 0)))
        return failure(stage, "Connection closed by the server during the handshake");
    if (sslError == SSL_ERROR_SYSCALL && savedErrno == ECONNRESET)
        return failure(stage, "Connection reset by the server during the handshake");
    if (sslError == SSL_ERROR_SYSCALL) return failure(stage, std::string("TLS handshake failed: ") + os::systemErrorText(savedErrno));
    // As a last resort, the first queued code supplies its reason string when the library has one.
    // Otherwise the plain message is returned.
    if (firstError != 0) {
        if (const char* reason = ERR_reason_error_string(firstError))
            return failure(stage, std::string("TLS handshake failed: ") + reason);
    }
    return failure(stage, "TLS handshake failed");
}
