#pragma once

// Reading a CRL straight from its DER bytes. A CRL may list a million
// certificates; building the library's object for each entry would cost
// seconds and hundreds of megabytes for one serial number looked up, so the
// entries are walked in place and only the one that matches is decoded.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

/// Why bytes are not a CRL that can be relied on, in plain words.
class CrlProblem : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The parts of a CRL, each viewing the bytes it was read from (whole TLVs
/// unless said otherwise).
struct CrlOutline {
    std::string_view tbs;                      // the signed part
    std::string_view innerSignatureAlgorithm;  // the algorithm named inside the signed part
    std::string_view issuer;                   // Name
    std::string_view thisUpdate;               // Time
    std::string_view nextUpdate;               // Time; empty when the CRL has none
    std::string_view revokedEntries;           // the entries, without the list's own tag; may be empty
    std::string_view extensions;               // Extensions (inside the [0] wrapper); empty when none
    std::string_view signatureAlgorithm;
    std::string_view signature;                // BIT STRING
};

/// Splits a DER CertificateList into its parts. Throws CrlProblem when the
/// bytes are not one, are cut short, or carry anything after it.
CrlOutline readCrlOutline(std::string_view der);

/// The DER of a CRL served as DER or as PEM ("X509 CRL"); throws CrlProblem
/// for anything else. DER is handed back without a copy.
std::string crlDerOf(std::string bytes);

/// The content octets of a serial number with redundant leading sign bytes
/// dropped, so that differently padded encodings of one number compare equal.
std::string_view canonicalSerial(std::string_view content);

/// What the CRL says about one serial number.
struct CrlEntryLookup {
    bool listed = false;
    std::string_view revocationDate;  // Time, when listed
    std::string_view entryExtensions; // Extensions of the entry; empty when none
    std::size_t entriesWalked = 0;
};

/// Walks every entry of the CRL (each must be well formed) and returns the
/// one for `serialContent` (the content octets of the INTEGER). Throws
/// CrlProblem on a malformed entry.
CrlEntryLookup findCrlEntry(const CrlOutline& crl, std::string_view serialContent);
