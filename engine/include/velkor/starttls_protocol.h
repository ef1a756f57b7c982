#pragma once

// The protocols in which a server starts TLS on request, after a plaintext
// dialogue of its own, and how a check chooses one: by name, by URL scheme,
// or by port.

#include <optional>
#include <string>
#include <vector>

/// What a check speaks before the TLS handshake. Auto picks by port.
enum class StartTls {
    Auto,
    None,  // TLS from the first byte
    Smtp,
    Lmtp,
    Imap,
    Pop3,
    Ftp,
    Ldap,
    Xmpp,        // client to server
    XmppServer,  // server to server
    Postgres,
    Mysql,
    Nntp,
    Sieve,
    Rdp,
};

/// The name velkor-cli takes and prints ("smtp", "xmpp-server", "auto", "none").
const char* startTlsName(StartTls protocol);

/// The protocol as people write it ("SMTP", "PostgreSQL", "RDP"); "" for Auto and None.
const char* startTlsDisplayName(StartTls protocol);

/// The protocol of a name as velkor-cli takes it, case-insensitive; also the
/// URL schemes' names ("submission", "postgresql", "sieve").
std::optional<StartTls> startTlsFromName(const std::string& name);

/// Every name startTlsFromName takes, for help texts and completion.
std::vector<std::string> startTlsNames();

/// The protocol a port is known for, None for any other port (443, 465, 993
/// and the other implicit-TLS ports among them).
StartTls startTlsForPort(int port);

/// Auto resolved by port; anything else as it is.
StartTls resolveStartTls(StartTls chosen, int port);

/// A URL scheme that selects a protocol, with the port it uses when the URL
/// names none.
struct SchemeChoice {
    StartTls protocol = StartTls::None;
    int defaultPort = 0;
};

/// The choice a scheme makes ("smtp" gives SMTP on 25), case-insensitive;
/// nothing for other schemes.
std::optional<SchemeChoice> startTlsForScheme(const std::string& scheme);
