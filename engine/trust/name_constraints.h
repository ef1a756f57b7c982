#pragma once

// How the names of a certificate stand against one subtree of an issuer's
// name constraints (RFC 5280 4.2.1.10), for each form the profiles evaluate.
// A DNS name "*.example.com" stands for every name it covers: one label in
// place of the "*".

#include <cstddef>
#include <optional>
#include <string>

#include <openssl/x509.h>

namespace nameconstraints {

/// How many of the names a presented name covers lie within a subtree.
enum class Coverage { None, Some, All };

/// A DNS name (a wildcard "*.rest" covering every "label.rest") against a
/// dNSName subtree: "example.com" holds it and every name below it,
/// ".example.com" only the names below it, "" every name. ASCII case and a
/// trailing dot do not matter.
Coverage dnsName(const std::string& name, const std::string& subtree);

/// An e-mail address against an rfc822Name subtree: "user@host" one
/// mailbox, "host" every mailbox at that host, ".domain" every mailbox at a
/// host below it. Nothing when the address has no "@".
std::optional<Coverage> email(const std::string& address, const std::string& subtree);

/// The host of a URI with an authority ("scheme://user@host:port/..."), in
/// lower case; nothing when it has none or it is an IP literal.
std::optional<std::string> uriHost(const std::string& uri);
/// A URI against a uniformResourceIdentifier subtree: "host.example.com" that
/// host, ".example.com" every host below it. Nothing when its host cannot be told.
std::optional<Coverage> uri(const std::string& uri, const std::string& subtree);

/// An address of 4 or 16 octets against an iPAddress subtree of 8 or 32
/// (address then mask). Nothing when either has another length.
std::optional<Coverage> ipAddress(const unsigned char* address, std::size_t length, const unsigned char* subtree,
                                  std::size_t subtreeLength);

/// A distinguished name against a directoryName subtree: within it when the
/// subtree's RDNs begin the name's, compared as RFC 5280 7.1 asks (attribute
/// values as UTF-8, outer spaces dropped, inner runs of spaces as one, ASCII
/// case ignored).
Coverage directoryName(const X509_NAME* name, const X509_NAME* subtree);

/// Whether an iPAddress subtree is well formed: 8 or 32 octets whose mask
/// is a run of one bits then zero bits.
bool isWellFormedAddressRange(const unsigned char* subtree, std::size_t length);

}  // namespace nameconstraints
