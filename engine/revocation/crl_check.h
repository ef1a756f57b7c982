#pragma once

// Where a certificate's CRLs are, and what a CRL says about the certificate,
// judged with the same rule as OCSP: only the certificate's issuer may speak.

#include <ctime>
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

/// What a CRL says about one certificate.
struct CrlVerdict {
    enum class Status { NoAnswer, Good, Revoked };
    Status status = Status::NoAnswer;
    std::string problem;            // for NoAnswer: why
    std::string revocationTime;     // for Revoked
    std::string revocationReason;   // for Revoked, when the CRL names one
    std::string thisUpdate;         // "YYYY-MM-DD HH:MM:SS", once the CRL was read
    std::string nextUpdate;
};

/// The moment a CRL stops being current (its nextUpdate), 0 when it names
/// none; read without verifying anything. Throws CrlProblem.
std::time_t crlNextUpdate(const CrlOutline& crl);

/// Whether `issuer`'s key signed the CRL, and the issuer may sign CRLs.
/// Throws CrlProblem with the reason when not.
void verifyCrlSignature(const CrlOutline& crl, X509* issuer);

/// Judges the CRL fetched from `url` for `cert` issued by `issuer`: the
/// CRL's issuer, its signature (unless `signatureVerified` says it was
/// checked already with this issuer), thisUpdate and nextUpdate around
/// `now`, its issuing distribution point against `url` and the kind of
/// certificate, then the serial number. Never Good or Revoked unless all of
/// it holds.
CrlVerdict judgeCrl(const CrlOutline& crl, const std::string& url, X509* cert, X509* issuer, std::time_t now,
                    bool signatureVerified = false);
