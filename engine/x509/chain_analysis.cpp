/*
 * Describes certificates and chains for the diagnosis: fingerprints and key digests, days left,
 * whether one certificate issued another, and two verifications that differ only in whose
 * parameters they use. analyseChains compares the chain the server presented with the chain
 * verification built and the certificates fetched from caIssuers, putting each certificate through
 * describeChainCertificate. summariseValidity then reads that analysis. checkHostName matches a
 * host or an IP address against the leaf's alternative names. Library errors left by failed checks
 * are cleared, so they do not show up later as errors of another call.
 */
#include "x509/chain_analysis.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "net/resource_errors.h"
#include "os/socket_io.h"
#include "velkor/certificate_facts.h"
#include "x509/certificate_fields.h"
#include "x509/hex_text.h"
#include "x509/lifetime_limits.h"
#include "x509/validity_period.h"

namespace {

// Empty when the digest fails, so a missing fingerprint shows as an empty text.
std::string digestHex(const X509* cert, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, md, digest, &length) != 1) return {};
    return hexOf(digest, length);
}

// SHA-256 of the DER SubjectPublicKeyInfo: the same for every certificate of one key.
std::string keyDigestHex(const X509* cert) {
    unsigned char* der = nullptr;
    // The library allocates `der`; the owner below frees it even when encoding fails.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    const OpenSslBytesPtr owned(der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (length <= 0 || EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) != 1)
        return {};
    return hexOf(digest, digestLength);
}

constexpr long long kSecondsPerDay = 86400;

// Whole days, rounded down (so -1 a moment after expiry), as monitoring plugins count.
long wholeDays(long long seconds) {
    // Division toward zero would make the first day after expiry 0; negative values are rounded
    // away from zero instead, so -1 second gives -((1 + 86399) / 86400) = -1 and -86401 gives -2,
    // while 86399 gives 0.
    return static_cast<long>(seconds >= 0 ? seconds / kSecondsPerDay
                                          : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay));
}

// The entry's text as the diagnosis shows it.
AlternativeName entryNamed(AlternativeName::Kind kind, std::string value) {
    AlternativeName name;
    name.kind = kind;
    // Alternative names reach the diagnosis unescaped, so control bytes are shown as hex here.
    name.value = certfields::escapeControlBytes(value);
    return name;
}

// Whether the leaf's subject alternative names hold any entry of this GEN_* type; false when the
// extension is absent or cannot be decoded.
bool hasEntryOfKind(const X509* cert, int type) {
    GeneralNamesPtr names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i)
        if (sk_GENERAL_NAME_value(names.get(), i)->type == type) return true;
    return false;
}

// Position of the first certificate in the stack that X509_cmp finds equal, so the same
// certificate in another object still matches; -1 when absent or when the stack is null.
int indexIn(STACK_OF(X509)* stack, const X509* cert) {
    for (int i = 0; stack && i < sk_X509_num(stack); ++i)
        if (X509_cmp(sk_X509_value(stack, i), cert) == 0) return i;
    return -1;
}

}  // namespace

// The issued check compares names and key identifiers only; the signature check after it is what
// proves issuance.
bool isIssuerOf(const X509* issuer, const X509* cert) {
    if (!issuer || !cert) return false;
    // The library's check wants mutable objects but changes neither.
    if (X509_check_issued(const_cast<X509*>(issuer), const_cast<X509*>(cert)) != X509_V_OK) return false;
    EVP_PKEY* key = X509_get0_pubkey(issuer);  // borrowed
    const bool signedByIt = key && X509_verify(const_cast<X509*>(cert), key) == 1;
    ERR_clear_error();  // a failed verification is an answer, not an error
    return signedByIt;
}

X509* findLeafIssuer(const SSL* ssl, STACK_OF(X509)* verified) {
    // The connection's built chain is used only when its verification passed; otherwise it may be
    // partial.
    if (!verified && SSL_get_verify_result(ssl) == X509_V_OK) verified = SSL_get0_verified_chain(ssl);
    // Position 1 of a verified chain is the leaf's issuer; a chain of one certificate (a
    // self-signed leaf) has none.
    if (verified) return sk_X509_num(verified) > 1 ? sk_X509_value(verified, 1) : nullptr;
    STACK_OF(X509)* presented = SSL_get_peer_cert_chain(ssl);  // borrowed
    if (!presented || sk_X509_num(presented) < 2) return nullptr;
    X509* leaf = sk_X509_value(presented, 0);
    X509* second = sk_X509_value(presented, 1);
    // Without a verified chain, the order the server sent proves nothing, so the second
    // certificate is checked for real.
    return isIssuerOf(second, leaf) ? second : nullptr;
}

namespace {

// One verification; `param` (the connection's, depth included) when given.
ChainVerification verify(X509_STORE* store, const X509_VERIFY_PARAM* param, X509* leaf, STACK_OF(X509)* untrusted) {
    ChainVerification result;
    const X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || !X509_STORE_CTX_init(context.get(), store, leaf, untrusted)) {
        // Neither fails but for want of memory.
        const int shortage = takeQueuedResourceError();
        // ENOMEM stands in when no resource error was queued.
        result.resourceError = shortage != 0 ? shortage : ENOMEM;
        return result;
    }
    prepareVerification(context.get(), param);
    X509_verify_cert(context.get());
    result.code = X509_STORE_CTX_get_error(context.get());
    // -1 on success, so a depth is reported only with an error.
    result.errorDepth = result.code == X509_V_OK ? -1 : X509_STORE_CTX_get_error_depth(context.get());
    // The stack returned holds its own references and belongs to the result.
    result.chain.reset(X509_STORE_CTX_get1_chain(context.get()));
    // A directory of anchors that could not be read looks like an unknown issuer.
    const int shortage = takeQueuedResourceError();
    // A queued shortage is reported only with a failure; after a success it is dropped.
    if (result.code != X509_V_OK) result.resourceError = shortage;
    return result;
}

}  // namespace

void prepareVerification(X509_STORE_CTX* context, const X509_VERIFY_PARAM* param) {
    // The purpose and the parameters a TLS client uses for a server.
    X509_STORE_CTX_set_default(context, "ssl_server");
    // Copied over the ssl_server defaults, so the connection's depth and host settings win.
    if (param) X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(context), param);
    X509_STORE_CTX_set_verify_cb(context, verifyThroughNotAfter);
}

ChainVerification verifyAsTheClientDid(X509_STORE* store, const SSL* ssl, X509* leaf, STACK_OF(X509)* untrusted) {
    return verify(store, SSL_get0_param(const_cast<SSL*>(ssl)), leaf, untrusted);
}

ChainVerification verifyAsServerCertificate(X509_STORE* store, X509* leaf, STACK_OF(X509)* untrusted,
                                            const X509_VERIFY_PARAM* param) {
    // With `param` null the ssl_server defaults stand alone.
    return verify(store, param, leaf, untrusted);
}

ChainCertificate describeChainCertificate(X509* cert, std::time_t at) {
    ChainCertificate info;
    info.subject = certfields::x509NameToString(X509_get_subject_name(cert));
    info.issuer = certfields::x509NameToString(X509_get_issuer_name(cert));
    info.serialNumber = certfields::serialNumberText(cert);
    info.sha256 = digestHex(cert, EVP_sha256());
    info.sha1 = digestHex(cert, EVP_sha1());
    info.notBefore = certfields::asn1TimeToString(X509_get0_notBefore(cert));
    info.notAfter = certfields::asn1TimeToString(X509_get0_notAfter(cert));
    // 0 when either validity time cannot be read, which lifetimeLeftPercent treats as unknown.
    info.lifetimeSeconds = lifetimeSeconds(cert).value_or(0);
    info.spkiSha256 = keyDigestHex(cert);
    info.secondsLeft = secondsLeftAt(cert, at);
    // Days follow the rounding of wholeDays, so an expired certificate has a negative count.
    info.daysLeft = wholeDays(info.secondsLeft);
    info.expired = expiredAt(cert, at);
    info.notYetValid = notYetValidAt(cert, at);
    // Names, key identifiers and algorithms say so; its signature is verification's business.
    info.selfSigned = (X509_get_extension_flags(cert) & EXFLAG_SS) != 0;
    // X509_check_ca returns several positive kinds of CA; each counts.
    info.isCa = X509_check_ca(cert) > 0;
    info.facts = certificateFacts(cert);
    // Parsing extensions and names may have queued errors that describe no failure of this call.
    ERR_clear_error();
    return info;
}

ChainAnalysis analyseChains(STACK_OF(X509)* presented, STACK_OF(X509)* built, STACK_OF(X509)* fetched,
                            std::time_t at) {
    ChainAnalysis analysis;
    for (int i = 0; presented && i < sk_X509_num(presented); ++i) {
        X509* cert = sk_X509_value(presented, i);
        ChainCertificate info = describeChainCertificate(cert, at);
        info.presentedIndex = i;
        // A self-signed CA after the leaf is a root the client already has.
        if (i > 0 && info.selfSigned && info.isCa) analysis.rootSent = true;
        // With no built chain indexIn returns -1, so every certificate after the leaf counts as
        // unused; summariseValidity ignores that list in that case.
        if (i > 0 && indexIn(built, cert) < 0) analysis.unused.push_back(i);
        // indexIn finds the first copy, so a later copy of the same certificate is reported as
        // repeated at its own position.
        if (indexIn(presented, cert) < i) analysis.repeated.push_back(i);
        analysis.presented.push_back(std::move(info));
    }

    // Example: built leaf at presented 0, its issuer at presented 2, the next at presented 1: 1 <
    // 2 sets wrongOrder. Certificates not presented (fetched or trust anchors) leave the position
    // as it is.
    int lastPresentedPosition = 0;
    for (int i = 0; built && i < sk_X509_num(built); ++i) {
        X509* cert = sk_X509_value(built, i);
        ChainCertificate info = describeChainCertificate(cert, at);
        info.presentedIndex = indexIn(presented, cert);
        // Fetched only when the server did not send it itself.
        info.fetched = info.presentedIndex < 0 && indexIn(fetched, cert) >= 0;
        // Each certificate the path uses should have been sent after the one it issued.
        if (info.presentedIndex >= 0) {
            if (info.presentedIndex < lastPresentedPosition) analysis.wrongOrder = true;
            lastPresentedPosition = info.presentedIndex;
        }
        analysis.built.push_back(std::move(info));
    }
    return analysis;
}

std::optional<double> lifetimeLeftPercent(const ChainCertificate& cert) {
    // An unknown or zero lifetime gives no percentage rather than a division by zero.
    if (cert.lifetimeSeconds <= 0) return std::nullopt;
    const double percent = 100.0 * static_cast<double>(cert.secondsLeft) / static_cast<double>(cert.lifetimeSeconds);
    // Example: 30 days left of a 90-day lifetime gives 33.3; an expired certificate would be
    // negative and is clamped to 0, one not yet valid to 100.
    return std::min(100.0, std::max(0.0, percent));
}

ValiditySummary summariseValidity(const ChainAnalysis& chains) {
    ValiditySummary summary;
    if (!chains.presented.empty()) {
        summary.leafExpired = chains.presented.front().expired;
        summary.leafNotYetValid = chains.presented.front().notYetValid;
        summary.leafLifetimeLeftPercent = lifetimeLeftPercent(chains.presented.front());
    }
    // A certificate sent along for old clients but off the path decides nothing.
    const std::vector<ChainCertificate>& relied = chains.built.empty() ? chains.presented : chains.built;
    for (const ChainCertificate& cert : relied) {
        summary.anyExpired = summary.anyExpired || cert.expired;
        summary.anyNotYetValid = summary.anyNotYetValid || cert.notYetValid;
        // The empty optional makes the first certificate set the minimum; it is compared in
        // seconds, so two certificates on the same day still differ.
        if (!summary.fewestDaysLeft || cert.secondsLeft < summary.fewestSecondsLeft) {
            summary.fewestDaysLeft = cert.daysLeft;
            summary.fewestSecondsLeft = cert.secondsLeft;
            summary.fewestDaysSubject = cert.subject;
        }
    }
    // An expired unused certificate is reported apart because it took no part in the verdict.
    if (!chains.built.empty())
        for (const int position : chains.unused)
            if (chains.presented.at(static_cast<std::size_t>(position)).expired)
                summary.unusedExpired.push_back(position);
    return summary;
}

HostNameCheck checkHostName(X509* leaf, const std::string& host) {
    HostNameCheck check;
    std::string name = host;
    // Example: "[fe80::1%eth0]" loses its brackets, then its zone below, and is checked as
    // "fe80::1".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    const std::size_t zone = name.find('%');
    unsigned char address[16];
    const std::string withoutZone = name.substr(0, zone);
    check.isAddress = inet_pton(AF_INET, withoutZone.c_str(), address) == 1 ||
                      inet_pton(AF_INET6, withoutZone.c_str(), address) == 1;
    // The zone is dropped only from an address; a name with a "%" keeps it and is checked as
    // given.
    if (check.isAddress) name = withoutZone;
    // A name given as fully qualified ("example.org.") is the same name.
    if (!check.isAddress && !name.empty() && name.back() == '.') name.pop_back();
    check.checkedName = name;
    // Without a leaf or a name, the result stays at its default and only the normalised name is
    // reported.
    if (!leaf || name.empty()) return check;
    if (check.isAddress) {
        const bool matched = X509_check_ip_asc(leaf, name.c_str(), 0) == 1;
        ERR_clear_error();
        check.result = matched ? HostMatch::Matches : HostMatch::DoesNotMatch;
        if (matched) check.matchedBy = entryNamed(AlternativeName::Kind::IpAddress, name);
        else if (!hasEntryOfKind(leaf, GEN_IPADD)) check.reason = "the certificate names no IP address";
        return check;
    }
    // As browsers match (RFC 9525): DNS names only, never the subject's common
    // name, and a wildcard only as the whole left-most label.
    char* matchedName = nullptr;
    const int matched = X509_check_host(leaf, name.c_str(), name.size(),
                                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                        &matchedName);
    const OpenSslStringPtr owned(matchedName);
    ERR_clear_error();
    check.result = matched == 1 ? HostMatch::Matches : HostMatch::DoesNotMatch;
    // The entry that matched is reported when the library returns it, else the checked name.
    if (matched == 1) check.matchedBy = entryNamed(AlternativeName::Kind::Dns, owned ? owned.get() : name);
    else if (!hasEntryOfKind(leaf, GEN_DNS))
        check.reason = "the certificate names no DNS name, and its subject's common name is not used";
    return check;
}
