#pragma once

// Peer text that would drive or deceive a terminal if shown raw, a PKI that
// carries it in every field a check shows, and a way to find what leaked.
//
//     testpki::TempDir dir;
//     const hostile::HostilePki pki = hostile::makeHostilePki(dir);
//     ScopedEnv trust{"SSL_CERT_FILE", pki.rootFile};
//     testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, pki.chainFile, pki.leafKeyFile});
//     EXPECT_EQ(hostile::firstUnsafe(output), "");

#include <string>

#include "cert_factory.h"

namespace hostile {

/// Moves up a line, erases it and paints a green verdict (ESC and CSI), with
/// the 8-bit CSI and NEL (C1), a right-to-left override and a left-to-right
/// isolate, DEL, BEL, a carriage return and a line break: valid UTF-8.
extern const std::string kText;

/// The first character of `text` that must never reach a terminal or a
/// screen raw, described ("ESC at 12"), or empty when there is none. Raw are:
/// C0 controls (a line break is allowed when `lineBreaks`), DEL, C1 controls,
/// the bidirectional overrides and isolates, and bytes that are not UTF-8.
std::string firstUnsafe(const std::string& text, bool lineBreaks = true);

/// root -> intermediate (never sent) -> issuing CA -> leaf for 127.0.0.1.
/// kText is in the names of the issuing CA and the leaf, in DNS and URI
/// alternative names, and in the OCSP and caIssuers URLs of both; the URLs
/// hold control characters, so no check ever sends a request to them.
struct HostilePki {
    testpki::TestPki pki;   // root, intermediates {hidden, issuing}, leaf
    std::string rootFile;   // the root alone: trusted, the chain still misses the hidden one
    std::string chainFile;  // what the server sends: leaf, issuing CA
    std::string leafKeyFile;
};
HostilePki makeHostilePki(const testpki::TempDir& dir);

}  // namespace hostile
