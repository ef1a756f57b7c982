/*
 * Parses a v3 JSON log list into a shared CtLogList and gives helpers for its times and its
 * detached signature. A log from an operator's "logs" or "tiled_logs" is kept when its key is a
 * readable DER public key and its log_id equals the SHA-256 of that key; any other log goes into
 * skipped() as a problem text. A fault in the document's own structure throws CtLogListError
 * instead. Times go through parseRfc3339, which rebuilds a GeneralizedTime string so OpenSSL
 * checks the field ranges. utcText formats times back, and describe reports the list together with
 * the origin given to setOrigin.
 */
#include "ct/log_list.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ct/base64.h"
#include "velkor/openssl_handles.h"
#include "x509/certificate_fields.h"
#include "x509/lifetime_limits.h"

namespace {

using Json = nlohmann::json;

constexpr std::int64_t kDay = 86400;

// Returns the state whose ctLogStateName equals the JSON key exactly. A name outside these six
// gives nothing, so readLog leaves the log's state at its default.
std::optional<CtLogState> stateNamed(const std::string& name) {
    for (const CtLogState state : {CtLogState::Pending, CtLogState::Qualified, CtLogState::Usable,
                                   CtLogState::ReadOnly, CtLogState::Retired, CtLogState::Rejected})
        if (name == ctLogStateName(state)) return state;
    return std::nullopt;
}

// Returns the raw digest bytes, 32 for SHA-256, or an empty string when hashing fails.
std::string sha256Of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// A missing or non-string member gives an empty string, so callers treat an absent member and an
// empty one alike.
std::string stringField(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Gives nothing when the member is absent, is not a string, or is not a time that parseRfc3339
// accepts.
std::optional<std::int64_t> timeField(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return parseRfc3339(found->get<std::string>());
}

// One entry of an operator's "logs" or "tiled_logs"; a problem when it cannot be used.
std::optional<CtLog> readLog(const Json& entry, const std::string& operatorName, std::string& problem) {
    if (!entry.is_object()) {
        problem = "an entry of " + operatorName + "'s logs is not an object";
        return std::nullopt;
    }
    CtLog log;
    log.operatorName = operatorName;
    log.description = stringField(entry, "description");
    // The description names the log in problem texts; a log without one is named after its
    // operator.
    const std::string name = log.description.empty() ? "a log of " + operatorName : log.description;
    const std::optional<std::string> key = base64Decode(stringField(entry, "key"));
    const std::optional<std::string> id = base64Decode(stringField(entry, "log_id"));
    // A failed base64 decoding and an empty decoded key are both refused.
    if (!key || key->empty()) {
        problem = name + ": no key in base64";
        return std::nullopt;
    }
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key->data());
    // The key is parsed only to prove it is a DER public key. The errors that a failed d2i_PUBKEY
    // queues are cleared before either branch.
    const EvpPkeyPtr parsed(d2i_PUBKEY(nullptr, &keyBytes, static_cast<long>(key->size())));
    ERR_clear_error();
    if (!parsed) {
        problem = name + ": its key cannot be read";
        return std::nullopt;
    }
    log.key = *key;
    // The id is always computed from the key, never taken from the list; the listed log_id only
    // has to agree with it.
    log.id = sha256Of(*key);
    if (!id || *id != log.id) {
        problem = name + ": its log_id is not the SHA-256 of its key";
        return std::nullopt;
    }
    log.idBase64 = base64Encode(log.id);

    const auto state = entry.find("state");
    // The state must be an object with exactly one member: its key names the state and its value
    // may hold the timestamp. Any other shape leaves state and stateSince unset but still keeps
    // the log.
    if (state != entry.end() && state->is_object() && state->size() == 1) {
        if (const std::optional<CtLogState> named = stateNamed(state->begin().key())) {
            log.state = *named;
            if (state->begin()->is_object()) log.stateSince = timeField(*state->begin(), "timestamp");
        }
    }
    // A missing or malformed bound stays empty; it does not cause the log to be rejected.
    const auto interval = entry.find("temporal_interval");
    if (interval != entry.end() && interval->is_object()) {
        log.intervalStart = timeField(*interval, "start_inclusive");
        log.intervalEnd = timeField(*interval, "end_exclusive");
    }
    return log;
}

// Reads `count` decimal digits starting at `at`, and returns -1 when a position is past the end or
// is not a digit. For example, digits("2024-01-01...", 0, 4) gives 2024.
int digits(const std::string& text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> parseRfc3339(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SS
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    // The year at 0 takes 4 digits; the month, day, hour, minute and second each take 2.
    for (const std::size_t at : {0u, 5u, 8u, 11u, 14u, 17u})
        if (digits(text, at, at == 0 ? 4 : 2) < 0) return std::nullopt;
    std::size_t at = 19;
    // An optional fraction needs at least one digit and is skipped, not rounded, so the result is
    // in whole seconds.
    if (text[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        if (at == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    // The zone must end the text: either Z alone, or exactly +HH:MM or -HH:MM. For example,
    // "+02:00" gives an offset of 7200, so 12:00+02:00 becomes 10:00 UTC once the offset is
    // subtracted.
    if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        offset = 0;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        const int hours = digits(text, at + 1, 2);
        const int minutes = digits(text, at + 4, 2);
        if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return std::nullopt;
        offset = (text[at] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
    } else {
        return std::nullopt;
    }
    // Builds YYYYMMDDHHMMSSZ; for example, 2024-01-01T00:00:00Z becomes 20240101000000Z.
    const std::string generalized = text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) + text.substr(11, 2) +
                                    text.substr(14, 2) + text.substr(17, 2) + "Z";
    const Asn1TimePtr time(ASN1_TIME_new());
    // The library checks the ranges: month 13 or hour 25 are refused.
    const bool set = time && ASN1_TIME_set_string_X509(time.get(), generalized.c_str()) == 1;
    ERR_clear_error();
    if (!set) return std::nullopt;
    const std::optional<std::int64_t> seconds = epochSeconds(time.get());
    if (!seconds) return std::nullopt;
    return *seconds - offset;
}

std::string utcText(std::int64_t seconds) {
    // Four-digit years only, as every other time is shown.
    constexpr std::int64_t kLastSecondOf9999 = 253402300799;
    // Negative times are also refused.
    if (seconds < 0 || seconds > kLastSecondOf9999) return "not a time before the year 10000";
    // Adjusts from the epoch by whole days plus the remaining seconds, which keeps each argument
    // within its integer type. If creation fails, an empty string is returned.
    const Asn1TimePtr time(ASN1_TIME_adj(nullptr, 0, static_cast<int>(seconds / kDay), static_cast<long>(seconds % kDay)));
    return time ? certfields::asn1TimeToString(time.get()) : std::string();
}

std::shared_ptr<CtLogList> CtLogList::parse(const std::string& text) {
    // The size is checked before parsing, so oversized text never reaches the JSON parser.
    if (text.size() > kMaxCtLogListBytes) throw CtLogListError("the log list is larger than 8 MiB");
    // The non-throwing overload marks a parse failure as a discarded value.
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded()) throw CtLogListError("the log list is not JSON");
    if (!document.is_object()) throw CtLogListError("the log list is not a JSON object");
    const auto operators = document.find("operators");
    if (operators == document.end() || !operators->is_array())
        throw CtLogListError("the log list has no list of operators (not the v3 format)");

    auto list = std::make_shared<CtLogList>();
    const auto version = document.find("version");
    // A version that is not a string is kept as its JSON text; for example, the number 3 becomes
    // "3".
    if (version != document.end()) list->m_version = version->is_string() ? version->get<std::string>() : version->dump();
    // An absent timestamp is allowed and leaves published empty; a present but unparsable one
    // rejects the whole list.
    if (document.contains("log_list_timestamp")) {
        list->m_published = timeField(document, "log_list_timestamp");
        if (!list->m_published) throw CtLogListError("the log list's log_list_timestamp is not a time");
    }
    // A malformed operator or a group that is not an array throws, while a malformed single log
    // only goes into skipped.
    for (const Json& entry : *operators) {
        if (!entry.is_object()) throw CtLogListError("an operator of the log list is not an object");
        const std::string name = stringField(entry, "name");
        const std::string operatorName = name.empty() ? "an unnamed operator" : name;
        // RFC 6962 logs, and the tiled logs of the static CT API: both sign SCTs.
        for (const char* group : {"logs", "tiled_logs"}) {
            const auto logs = entry.find(group);
            if (logs == entry.end()) continue;
            if (!logs->is_array()) throw CtLogListError(std::string("the ") + group + " of " + operatorName + " are not a list");
            for (const Json& item : *logs) {
                std::string problem;
                std::optional<CtLog> log = readLog(item, operatorName, problem);
                // An id already kept, from this operator or an earlier one, is skipped, so the
                // first occurrence wins. Because find scans linearly, n logs cost O(n²)
                // comparisons.
                if (log && list->find(log->id)) problem = log->description + ": listed twice";
                if (!problem.empty()) list->m_skipped.push_back(problem);
                else list->m_logs.push_back(std::move(*log));
            }
        }
    }
    return list;
}

// Linear search by the raw id bytes. The returned pointer points into m_logs and stays valid while
// the list lives, as only parse adds to m_logs.
const CtLog* CtLogList::find(const std::string& id) const {
    const auto found = std::find_if(m_logs.begin(), m_logs.end(), [&id](const CtLog& log) { return log.id == id; });
    return found == m_logs.end() ? nullptr : &*found;
}

void CtLogList::setOrigin(std::string source, std::string obtained, std::string signature) {
    m_source = std::move(source);
    m_obtained = std::move(obtained);
    m_signature = std::move(signature);
}

CtLogListUse CtLogList::describe(std::int64_t now) const {
    CtLogListUse use;
    use.used = true;
    use.source = m_source;
    use.obtained = m_obtained;
    use.version = m_version;
    // Without a published time, published and ageSeconds keep their defaults. The age is clamped
    // at zero, so a list dated after `now` reads as age 0.
    if (m_published) {
        use.published = utcText(*m_published);
        use.ageSeconds = std::max<std::int64_t>(0, now - *m_published);
    }
    use.signature = m_signature;
    use.logs = m_logs.size();
    return use;
}

bool verifyLogListSignature(const std::string& list, const std::string& signature, const std::string& keyPem,
                            std::string& problem) {
    // A read-only memory BIO over the PEM text.
    const BioPtr bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    const EvpPkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        ERR_clear_error();
        problem = "the key is not a PEM public key";
        return false;
    }
    // Checked after the key, so a bad key is reported first.
    if (signature.empty()) {
        problem = "the signature is empty";
        return false;
    }
    const int type = EVP_PKEY_get_base_id(key.get());
    // Ed25519 and Ed448 sign the message itself and take no digest, so null is passed for them;
    // every other key type is verified with SHA-256.
    const EVP_MD* digest = type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
    const EvpMdCtxPtr context(EVP_MD_CTX_new());
    // A one-shot verification over the exact list bytes. Any failure in setup or in verification
    // leaves verified false.
    const bool verified =
        context && EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(list.data()), list.size()) == 1;
    ERR_clear_error();
    if (!verified) problem = "the signature does not verify with the key";
    return verified;
}
