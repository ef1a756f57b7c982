/*
 * Builds the Certificate Transparency material a test needs with OpenSSL alone: log keys and ids,
 * serialized SCTs, SCT lists, precertificates, certificates with embedded lists, a v3 JSON log
 * list and a serverinfo PEM. TestLog takes its id from the DER SubjectPublicKeyInfo of its key,
 * and its private sign packs both the signed structure and the SCT around it.
 * issueWithEmbeddedScts fixes the profile's relative times once, issues the precertificate,
 * collects one SCT per log over its poison-free TBS, then issues the final certificate with the
 * list. Every OpenSSL failure goes through check and becomes a std::runtime_error.
 */
#include "ct_logs.h"

#include <chrono>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace testct {

namespace {

// Clears OpenSSL's error queue before throwing, so the failure's queued errors do not show up in
// later OpenSSL calls on the same thread.
void check(bool ok, const std::string& what) {
    if (!ok) {
        ERR_clear_error();
        throw std::runtime_error("test CT log: " + what);
    }
}

// Appends the low `bytes` bytes of value, most significant first, as TLS integers are encoded; for
// example put(out, 0x0102, 3) appends 00 01 02.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

std::string base64(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 characters for each started 3 bytes plus a NUL, with no line
    // breaks; 5 bytes need (5+2)/3*4+1 = 9 chars, and the resize keeps the 8 it reports.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Returns the raw 32-byte digest, not hex.
    check(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1, "digest");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string spkiOf(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    // The buffer is owned before the check, so it is freed on the throwing path as well.
    const OpenSslBytesPtr owned(der);
    check(length > 0, "public key");
    return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
}

// An opaque<1..2^24-1>.
std::string opaque24(const std::string& bytes) {
    std::string out;
    // A 3-byte big-endian length, then the bytes: 300 bytes get the prefix 00 01 2C.
    put(out, bytes.size(), 3);
    return out + bytes;
}

// What a log signs for a precertificate: the TBSCertificate without the poison.
std::string precertificateTbs(const X509* precertificate) {
    // Works on a duplicate so the caller's precertificate keeps its poison, and throws when there
    // is none to remove.
    const X509Ptr copy(X509_dup(precertificate));
    check(copy != nullptr, "precertificate copy");
    const Asn1ObjectPtr poison(OBJ_txt2obj(kPoisonOid, 1));
    const int index = X509_get_ext_by_OBJ(copy.get(), poison.get(), -1);
    check(index >= 0, "the precertificate has no poison");
    const X509ExtensionPtr removed(X509_delete_ext(copy.get(), index));
    unsigned char* tbs = nullptr;
    // i2d_re_X509_tbs re-encodes the TBS from the modified structure, so the deleted extension is
    // really gone from the bytes signed over.
    const int length = i2d_re_X509_tbs(copy.get(), &tbs);
    const OpenSslBytesPtr owned(tbs);
    check(length > 0, "precertificate TBS");
    return std::string(reinterpret_cast<const char*>(tbs), static_cast<std::size_t>(length));
}

std::string iso8601(std::time_t when) {
    // ASN1_TIME_set may pick UTCTime; converting to GeneralizedTime always gives the 15 characters
    // YYYYMMDDHHMMSSZ, which are cut into YYYY-MM-DDTHH:MM:SSZ.
    const Asn1TimePtr time(ASN1_TIME_set(nullptr, when));
    const Asn1GeneralizedTimePtr generalized(time ? ASN1_TIME_to_generalizedtime(time.get(), nullptr) : nullptr);
    check(generalized && ASN1_STRING_length(generalized.get()) == 15, "time");
    const std::string t(reinterpret_cast<const char*>(ASN1_STRING_get0_data(generalized.get())), 15);
    return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" + t.substr(8, 2) + ":" + t.substr(10, 2) +
           ":" + t.substr(12, 2) + "Z";
}

testpki::CertTime fixed(const testpki::CertTime& time, std::time_t now) {
    // Only FromNow times change: offsetDays 2 with offsetSeconds -60 becomes the absolute time now
    // + 172740; other kinds come back as given.
    if (time.kind != testpki::CertTime::Kind::FromNow) return time;
    return testpki::CertTime::at(now + static_cast<std::time_t>(time.offsetDays) * 86400 + time.offsetSeconds);
}

}  // namespace

std::uint64_t msFromNow(long long seconds) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Negative seconds give past timestamps, as the log list's and SCTs' millisecond fields
    // expect.
    return static_cast<std::uint64_t>(now + seconds * 1000);
}

// Two logs built with the same key type and slot get the same shared key, and so the same log id.
TestLog::TestLog(std::string description, std::string operatorName, testpki::KeyType keyType, int slot)
    : TestLog(std::move(description), std::move(operatorName), testpki::sharedKey(keyType, 900 + slot)) {}

// The log's state dates from 30 days before construction.
TestLog::TestLog(std::string description, std::string operatorName, EvpPkeyPtr key)
    : description(std::move(description)),
      operatorName(std::move(operatorName)),
      stateSince(std::time(nullptr) - 30 * 86400),
      m_key(std::move(key)) {}

std::string TestLog::keyDer() const { return spkiOf(m_key.get()); }
// The log id is the SHA-256 of the DER SubjectPublicKeyInfo; each accessor re-encodes the key on
// every call.
std::string TestLog::id() const { return sha256(keyDer()); }
std::string TestLog::keyBase64() const { return base64(keyDer()); }
std::string TestLog::idBase64() const { return base64(id()); }

std::string TestLog::sign(int entryType, const std::string& entry, std::uint64_t timestampMs) const {
    // RFC 6962 3.2: version v1, signature type certificate_timestamp, the
    // timestamp, the entry, and no extensions.
    std::string signedData;
    // Version v1 (0), then signature type certificate_timestamp (0).
    put(signedData, 0, 1);
    put(signedData, 0, 1);
    put(signedData, timestampMs, 8);
    // Entry type: 0 for a certificate, 1 for a precertificate; the callers pass the entry already
    // length-prefixed.
    put(signedData, static_cast<std::uint64_t>(entryType), 2);
    signedData += entry;
    put(signedData, 0, 2);
    // signBytes picks SHA-256 or none by key type, the same scheme the algorithm bytes below
    // announce.
    const std::string signature = signBytes(signedData, m_key.get());

    std::string sct;
    // The SCT: version, the 32-byte log id, the same timestamp that was signed, and an empty
    // extensions field.
    put(sct, 0, 1);
    sct += id();
    put(sct, timestampMs, 8);
    put(sct, 0, 2);
    put(sct, 4, 1);  // sha256
    put(sct, EVP_PKEY_get_base_id(m_key.get()) == EVP_PKEY_RSA ? 1 : 3, 1);  // rsa or ecdsa
    // With a P-256 signature of about 71 bytes the SCT is 1+32+8+2+1+1+2+71 = 118 bytes.
    put(sct, signature.size(), 2);
    return sct + signature;
}

std::string TestLog::sctOverCertificate(const X509* cert, std::uint64_t timestampMs) const {
    // An x509_entry is the whole DER certificate behind a 3-byte length.
    return sign(0, opaque24(testpki::toDerString(cert)), timestampMs);
}

std::string TestLog::sctOverPrecertificate(const X509* precertificate, const X509* issuer,
                                           std::uint64_t timestampMs) const {
    // A precert_entry starts with the issuer key hash, a fixed 32 bytes with no length prefix,
    // followed by the length-prefixed TBS.
    const std::string issuerKeyHash = sha256(spkiOf(X509_get0_pubkey(issuer)));
    return sign(1, issuerKeyHash + opaque24(precertificateTbs(precertificate)), timestampMs);
}

std::string sctList(const std::vector<std::string>& scts) {
    std::string body;
    for (const std::string& sct : scts) {
        // Each SCT gets a 2-byte length; SCTs of 118 and 120 bytes give a 242-byte body and a
        // 244-byte list starting 00 F2; no SCTs give just 00 00.
        put(body, sct.size(), 2);
        body += sct;
    }
    std::string list;
    put(list, body.size(), 2);
    return list + body;
}

std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::string sctListExtensionValue(const std::string& list) {
    // The result is the DER OCTET STRING (tag 04, length, list), which withEmbeddedScts hands over
    // as the extension's raw bytes.
    const Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    check(octets && ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char*>(list.data()),
                                          static_cast<int>(list.size())) == 1,
          "SCT list");
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_OCTET_STRING(octets.get(), &der);
    const OpenSslBytesPtr owned(der);
    check(length > 0, "SCT list encoding");
    return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
}

testpki::CertProfile withFixedTimes(const testpki::CertProfile& profile) {
    // One `now` serves both fields; calling this once and reusing its profile is what makes the
    // precertificate and the final certificate share their validity.
    const std::time_t now = std::time(nullptr);
    testpki::CertProfile result = profile;
    result.notBefore = fixed(profile.notBefore, now);
    result.notAfter = fixed(profile.notAfter, now);
    return result;
}

X509Ptr makePrecertificate(const testpki::CertProfile& profile, EVP_PKEY* subjectKey, const testpki::Issued& issuer) {
    testpki::CertProfile pre = profile;
    // RFC 6962 3.1: the poison is critical and holds an ASN.1 NULL.
    pre.extraExtensions.push_back(testpki::Extension::raw(kPoisonOid, {0x05, 0x00}, true));
    return testpki::makeCertificate(pre, subjectKey, issuer.cert.get(), issuer.key.get());
}

X509Ptr withEmbeddedScts(const testpki::CertProfile& profile, EVP_PKEY* subjectKey, const testpki::Issued& issuer,
                         const std::string& list) {
    testpki::CertProfile issued = profile;
    // The profile copy gains only the SCT list; the input is expected to carry no poison, so the
    // TBS matches the precertificate's except for this extension.
    issued.extraExtensions.push_back(testpki::Extension::raw(kSctListOid, bytesOf(sctListExtensionValue(list))));
    return testpki::makeCertificate(issued, subjectKey, issuer.cert.get(), issuer.key.get());
}

X509Ptr issueWithEmbeddedScts(const testpki::CertProfile& profile, EVP_PKEY* subjectKey, const testpki::Issued& issuer,
                              const std::vector<const TestLog*>& logs, std::uint64_t timestampMs,
                              X509Ptr* precertificate) {
    // The times must be fixed before both certificates are made: if they were resolved separately,
    // a second passing between them would change the TBS the SCTs were signed over.
    const testpki::CertProfile fixedProfile = withFixedTimes(profile);
    X509Ptr precert = makePrecertificate(fixedProfile, subjectKey, issuer);
    std::vector<std::string> scts;
    // Every SCT is taken over the same precertificate, and with an empty `logs` the embedded list
    // is 00 00.
    for (const TestLog* log : logs) scts.push_back(log->sctOverPrecertificate(precert.get(), issuer.cert.get(), timestampMs));
    // The precertificate is handed out only after all SCTs have used it.
    if (precertificate) *precertificate = std::move(precert);
    return withEmbeddedScts(fixedProfile, subjectKey, issuer, sctList(scts));
}

std::string logListJson(const std::vector<const TestLog*>& logs, long long publishedSecondsAgo,
                        const std::string& version) {
    nlohmann::ordered_json operators = nlohmann::ordered_json::array();
    // Maps an operator name to its position in `operators`, so operators appear in the order of
    // their first log and each log joins its own operator.
    std::map<std::string, std::size_t> index;
    for (const TestLog* log : logs) {
        if (!index.count(log->operatorName)) {
            index[log->operatorName] = operators.size();
            operators.push_back({{"name", log->operatorName},
                                 {"email", {"ct@" + log->operatorName + ".test"}},
                                 {"logs", nlohmann::ordered_json::array()}});
        }
        // The state is an object keyed by the state's own name, holding the time the log entered
        // it; the URL is built from the description.
        nlohmann::ordered_json entry{{"description", log->description},
                                     {"log_id", log->idBase64()},
                                     {"key", log->keyBase64()},
                                     {"url", "https://ct.invalid/" + log->description + "/"},
                                     {"mmd", 86400},
                                     {"state", {{log->state, {{"timestamp", iso8601(log->stateSince)}}}}}};
        // temporal_interval is written only for logs that have one, with the end exclusive.
        if (log->interval)
            entry["temporal_interval"] = {{"start_inclusive", iso8601(log->interval->first)},
                                          {"end_exclusive", iso8601(log->interval->second)}};
        operators[index[log->operatorName]]["logs"].push_back(entry);
    }
    const nlohmann::ordered_json list{{"version", version},
                                      {"log_list_timestamp", iso8601(std::time(nullptr) - publishedSecondsAgo)},
                                      {"operators", operators}};
    // ordered_json keeps the keys in insertion order, and dump(2) indents by two spaces.
    return list.dump(2);
}

std::string serverInfoPem(const std::string& list) {
    std::string block;
    // A SERVERINFOV2 block: a 4-byte context mask (ClientHello, TLS 1.2 ServerHello, TLS 1.3
    // Certificate), the 2-byte extension type, the 2-byte length and the list.
    put(block, SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | SSL_EXT_TLS1_3_CERTIFICATE, 4);
    put(block, TLSEXT_TYPE_signed_certificate_timestamp, 2);
    put(block, list.size(), 2);
    block += list;
    std::string pem = "-----BEGIN SERVERINFOV2 FOR signed_certificate_timestamp-----\n";
    const std::string text = base64(block);
    // Breaks the base64 into 64-character PEM lines, the last one possibly shorter.
    for (std::size_t at = 0; at < text.size(); at += 64) pem += text.substr(at, 64) + "\n";
    return pem + "-----END SERVERINFOV2 FOR signed_certificate_timestamp-----\n";
}

std::string signBytes(const std::string& bytes, EVP_PKEY* key) {
    const EvpMdCtxPtr context(EVP_MD_CTX_new());
    const int type = EVP_PKEY_get_base_id(key);
    // Ed25519 and Ed448 take no digest; every other key type signs with SHA-256.
    const EVP_MD* digest = type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
    std::size_t length = 0;
    // The first EVP_DigestSign, with no buffer, only reports the maximum signature size.
    check(context && EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key) == 1 &&
              EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size()) == 1,
          "signing");
    std::string signature(length, '\0');
    check(EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1,
          "signing");
    // ECDSA signatures can come out shorter than that maximum, so the string is cut to the length
    // actually written.
    signature.resize(length);
    return signature;
}

std::string publicKeyPem(EVP_PKEY* key) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_PUBKEY(bio.get(), key) == 1, "public key PEM");
    char* data = nullptr;
    // data points into the BIO's buffer; the string copies it before bio frees it.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace testct
