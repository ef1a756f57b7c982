#pragma once

// Where a certificate's CRLs are, and what a CRL says about the certificate,
// judged with the same rule as OCSP: only the certificate's issuer may speak.

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "revocation/crl_reader.h"

/// One distribution point of a certificate.
struct CrlDistributionPoint {
    std::vector<std::string> uris;  // its full name's URIs, every byte as encoded
    std::string notFollowed;        // why it is not used (names relative to the issuer, another CRL issuer, ...)
};

/// The distribution points of the certificate's CRL distribution points
/// extension, in certificate order; empty without one.
std::vector<CrlDistributionPoint> crlDistributionPoints(const X509* cert);

/// Where the delta CRLs are (RFC 5280 section 5.2.6): the certificate's
/// freshest CRL extension, else the one of its complete CRL; empty when
/// neither names any.
std::vector<CrlDistributionPoint> freshestCrlPoints(const X509* cert, const CrlOutline& crl);

/// What a CRL says about one certificate.
struct CrlVerdict {
    enum class Status { NoAnswer, Good, Revoked };
    Status status = Status::NoAnswer;
    std::string problem;            // for NoAnswer: why
    std::string revocationTime;     // for Revoked
    std::string revocationReason;   // for Revoked, when the CRL names one
    std::string thisUpdate;         // "YYYY-MM-DD HH:MM:SS", once the CRL was read
    std::string nextUpdate;
    long clockSkewSeconds = 0;      // used outside its period, within the allowance
    std::string crlNumber;          // decimal; empty when it names none
};

/// Until when a CRL may be reused: its nextUpdate, or a day after its
/// thisUpdate when it names none; read without verifying anything. Throws
/// CrlProblem.
std::time_t crlUsableUntil(const CrlOutline& crl);

/// Whether `issuer`'s key signed the CRL, and the issuer may sign CRLs.
/// Throws CrlProblem with the reason when not.
void verifyCrlSignature(const CrlOutline& crl, X509* issuer);

/// Why `issuer` cannot vouch for the CRL's signature, empty when it does:
/// verifyCrlSignature() as a value.
std::string crlSignatureProblem(const CrlOutline& crl, X509* issuer);

/// How a judgement learns whether the issuer signed a CRL: a CRL shared by
/// many checks is verified once for all of them.
using CrlSignatureCheck = std::function<std::string(const CrlOutline& crl, X509* issuer)>;

/// Judges the CRL fetched from `url` for `cert` issued by `issuer`: the
/// CRL's issuer, its signature, thisUpdate and nextUpdate around `now`
/// (without nextUpdate, a day after thisUpdate at most), its issuing
/// distribution point against `url` and the kind of certificate, then the
/// serial number. Never Good or Revoked unless all of it holds.
CrlVerdict judgeCrl(const CrlOutline& crl, const std::string& url, X509* cert, X509* issuer, std::time_t now,
                    const CrlSignatureCheck& signature = crlSignatureProblem);

/// What a delta CRL says about one certificate, on top of its complete CRL.
struct DeltaVerdict {
    enum class Status { NotUsed, NotListed, Revoked, Removed };
    Status status = Status::NotUsed;
    std::string problem;           // for NotUsed: why
    std::string revocationTime;    // for Revoked
    std::string revocationReason;
    std::string thisUpdate;
    std::string nextUpdate;
    long clockSkewSeconds = 0;
    std::string crlNumber;
};

/// Judges a delta CRL (RFC 5280 sections 5.2.4 and 6.3.3) for `cert` beside
/// its complete CRL `base`, which must already have answered: the same
/// issuer and scope, signed by `issuer`, current, and fitting the complete
/// CRL's number (the complete CRL at least as new as the delta's base, and
/// older than the delta).
DeltaVerdict judgeDeltaCrl(const CrlOutline& delta, const CrlOutline& base, X509* cert, X509* issuer, std::time_t now,
                           const CrlSignatureCheck& signature = crlSignatureProblem);

/// The answer of a complete CRL and its delta together: an entry of the delta
/// decides (removeFromCRL makes the certificate good again), else the
/// complete CRL does.
CrlVerdict withDelta(CrlVerdict base, const DeltaVerdict& delta);
