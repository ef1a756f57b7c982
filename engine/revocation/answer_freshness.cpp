/*
 * Decides from an answer's own thisUpdate and nextUpdate whether it may be used now and until when
 * it may be reused, and reads ASN.1 times as epoch seconds for those checks.
 */
#include "revocation/answer_freshness.h"

#include <openssl/err.h>

#include "velkor/openssl_handles.h"

Freshness judgeFreshness(std::time_t thisUpdate, bool hasNextUpdate, std::time_t nextUpdate, std::time_t now) {
    Freshness freshness;
    // The first matching case decides, and a period that ends before it begins is refused before
    // any clock comparison. Example: thisUpdate 1000, no nextUpdate, now 900 passes every refusal
    // and ends with skewSeconds -100.
    if (hasNextUpdate && nextUpdate < thisUpdate) {
        freshness.state = Freshness::State::EndsBeforeItBegins;
    } else if (thisUpdate > now + kClockSkewAllowanceSeconds) {
        freshness.state = Freshness::State::NotYetIssued;
    } else if (hasNextUpdate && nextUpdate < now - kClockSkewAllowanceSeconds) {
        freshness.state = Freshness::State::Stale;
    } else if (!hasNextUpdate && now - thisUpdate > kMaxAgeWithoutNextUpdateSeconds) {
        freshness.state = Freshness::State::TooOld;
    } else if (thisUpdate > now) {
        freshness.skewSeconds = -static_cast<long>(thisUpdate - now);
    } else if (hasNextUpdate && nextUpdate < now) {
        freshness.skewSeconds = static_cast<long>(now - nextUpdate);
    }
    return freshness;
}

std::time_t usableUntil(std::time_t thisUpdate, bool hasNextUpdate, std::time_t nextUpdate) {
    return hasNextUpdate ? nextUpdate : thisUpdate + kMaxAgeWithoutNextUpdateSeconds;
}

bool secondsSinceEpoch(const ASN1_TIME* time, std::time_t& seconds) {
    const std::time_t now = std::time(nullptr);
    const Asn1TimePtr reference(ASN1_TIME_set(nullptr, now));
    int days = 0;
    int rest = 0;
    // The difference from a freshly built ASN.1 time for now is added back to now, so no calendar
    // conversion is needed; the error queue is cleared whether or not the read worked.
    const bool read = time && reference && ASN1_TIME_diff(&days, &rest, reference.get(), time) == 1;
    ERR_clear_error();
    if (read) seconds = now + static_cast<std::time_t>(days) * 86400 + rest;
    return read;
}
