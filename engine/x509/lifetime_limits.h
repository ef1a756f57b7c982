#pragma once

// How long a public server certificate may live, by the date it was issued:
// the CA/Browser Forum's Baseline Requirements, with ballot SC-081's steps,
// and the limit below which a certificate counts as short-lived and needs no
// revocation pointer. Validity periods count both ends: a certificate whose
// notAfter is one second before notBefore + 1 day lives one day.

#include <cstdint>
#include <optional>

#include <openssl/x509.h>

/// Seconds since the epoch of an ASN.1 time; nothing when it cannot be read.
std::optional<std::int64_t> epochSeconds(const ASN1_TIME* time);

/// notAfter - notBefore + 1 second; nothing when either cannot be read.
std::optional<std::int64_t> lifetimeSeconds(const X509* cert);

/// The longest validity allowed for a certificate issued at `issued`
/// (seconds since the epoch); nothing before 2018-03-01, when no limit of
/// today's kind applied: 825 days, 398 days from 2020-09-01, 200 days from
/// 2026-03-15, 100 days from 2027-03-15 and 47 days from 2029-03-15.
std::optional<std::int64_t> maximumLifetimeSeconds(std::int64_t issued);

/// The longest validity of a short-lived certificate issued at `issued`:
/// 10 days, 7 days from 2026-03-15.
std::int64_t shortLivedLimitSeconds(std::int64_t issued);

/// Whether `cert` is short-lived for the date it was issued (its notBefore).
bool isShortLived(const X509* cert);
