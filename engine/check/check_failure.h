#pragma once

// Turning what the engine saw of a failed connection into one line a person
// understands.

#include <chrono>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "net/network_wait.h"
#include "net/server_stream.h"
#include "velkor/check_diagnosis.h"

/// What the connection showed of the server before the handshake ended.
struct HandshakeObservations {
    bool connected = false;  // the stream to the server is ready for the handshake
    netwait::StreamReport stream;
    std::optional<CheckFailure> streamFailure;  // the step run on the ready stream failed
    std::string firstBytes;      // the first bytes the server sent (a few)
    std::size_t bytesReceived = 0;
    int alertReceived = -1;      // the last alert the server sent (level << 8 | description)
    int serverVersion = 0;       // the protocol version the server chose, 0 before its hello
    bool certificateRequested = false;  // the server asked for a client certificate
};

/// Whether a handshake that did not complete ended because the server
/// insists on a client certificate: it sent its chain, asked for one, and
/// ended the handshake with an alert when none came (TLS 1.2; under TLS 1.3
/// the client's side completes first). The chain is then worth judging.
bool serverRequiresClientCertificate(const HandshakeObservations& observed, const SSL* ssl);

/// "No answer within 10 s" for a bound of 10 s.
std::string noAnswerWithin(std::chrono::milliseconds bound);

/// The stage and reason of a handshake that did not complete. `sslError` is
/// SSL_get_error of `result`, `savedErrno` the errno right after it,
/// `firstError` the first code on the library's error queue (0 for none),
/// and `shortage` the errno of memory or descriptors running out that the
/// queue shows anywhere (0 for none): the library then reports whatever
/// step it was in ("decode error"), which is not the cause.
CheckFailure classifyHandshakeFailure(const HandshakeObservations& observed, const std::string& host, int sslError,
                                      int result, int savedErrno, unsigned long firstError,
                                      std::chrono::milliseconds bound, int shortage = 0);
