#pragma once

#include <optional>
#include <string>

#include "velkor/starttls_protocol.h"

/// What is wrong with a typed host and port, if anything.
enum class InputError { None, MissingHost, InvalidPort, HostNameTooLong, HostLabelTooLong };

/// The message shown for an input error ("" for none).
const char* inputErrorMessage(InputError error);

/// Host and port as typed, turned into what a check connects to.
struct CheckTarget {
    InputError error = InputError::None;
    std::string host;                        // ASCII, without scheme, path, query or port
    int port = 0;                            // valid only without error
    std::optional<std::string> embeddedPort; // a valid port taken from the host text, as typed
    StartTls startTls = StartTls::Auto;      // what the URL's scheme selects ("smtp://"); Auto for none
    bool portFromScheme = false;             // `port` is the scheme's well-known one
};

/// Normalises a typed host (UTF-8) and port: drops a URL scheme, path and query,
/// keeping what a scheme of a protocol that starts TLS on request selects
/// ("smtp://mail.example.org" is SMTP on port 25 unless the URL names a port;
/// such a URL's "user:password@" is dropped as well),
/// takes an embedded ":port" (refusing an invalid one), keeps a bracketed IPv6
/// literal whole ("[::1]:993" is host "[::1]", port 993), brackets a bare one
/// ("::1" is host "[::1]" with the port field's port), and turns an
/// internationalised name into its IDNA A-label ("xn--bcher-kva.example").
/// A port is valid when the whole text, after optional blanks and sign, is a
/// decimal number in 1..65535. A name longer than DNS allows (253 characters
/// without a final dot, 63 between dots), as typed or as its A-label, is
/// refused before anyone is asked to look it up.
CheckTarget normalizeCheckInput(const std::string& hostText, const std::string& portText);
