#pragma once

// When a revocation answer (an OCSP response, a CRL) may be used: one rule
// for both, around the period the answer names for itself.

#include <ctime>

#include <openssl/asn1.h>

/// Publisher and client clocks differ: an answer is still taken this far
/// outside its own period (thisUpdate to nextUpdate), and the diagnosis says
/// so. Five minutes is the common choice (curl's OCSP check, OpenSSL's tools).
constexpr long kClockSkewAllowanceSeconds = 300;

/// An answer without nextUpdate names no end of its own: without a bound, one
/// captured before a revocation could be replayed forever. Its publisher says
/// newer information may come at any time (RFC 6960 section 4.2.2.1, RFC
/// 5280 section 5.1.2.5); a day leaves room for a publisher that is down a
/// while, and no more. The day is this program's own bound, not the
/// publisher's: no allowance for clock skew is added to it.
constexpr long kMaxAgeWithoutNextUpdateSeconds = 24 * 3600;

/// Whether an answer may be used now.
struct Freshness {
    enum class State { Current, NotYetIssued, Stale, TooOld, EndsBeforeItBegins };
    State state = State::Current;
    /// How far outside its own period a usable answer was taken, within the
    /// allowance: positive past its nextUpdate, negative before its thisUpdate.
    long skewSeconds = 0;
};

/// Judges an answer issued at `thisUpdate`, current until `nextUpdate` when
/// `hasNextUpdate`, at `now`.
Freshness judgeFreshness(std::time_t thisUpdate, bool hasNextUpdate, std::time_t nextUpdate, std::time_t now);

/// Until when an answer may be reused: its nextUpdate, or a day after its
/// thisUpdate when it names none.
std::time_t usableUntil(std::time_t thisUpdate, bool hasNextUpdate, std::time_t nextUpdate);

/// `time` as seconds since the epoch, read without the platform's own
/// calendar functions; false when it cannot be read.
bool secondsSinceEpoch(const ASN1_TIME* time, std::time_t& seconds);
