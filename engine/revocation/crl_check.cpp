#include "revocation/crl_check.h"

#include <strings.h>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "velkor/openssl_handles.h"
#include "x509/certificate_fields.h"

namespace {

// Publisher and client clocks differ; the same tolerance as for OCSP answers.
constexpr long kClockLeewaySeconds = 300;

[[noreturn]] void problem(const std::string& why) {
    ERR_clear_error();
    throw CrlProblem(why);
}

const unsigned char* bytesOf(std::string_view view) { return reinterpret_cast<const unsigned char*>(view.data()); }

Asn1TimePtr timeOf(std::string_view der, const char* what) {
    const unsigned char* cursor = bytesOf(der);
    Asn1TimePtr time(d2i_ASN1_TIME(nullptr, &cursor, static_cast<long>(der.size())));
    if (!time || ASN1_TIME_check(time.get()) != 1) problem(std::string("the CRL's ") + what + " is not a valid time");
    return time;
}

// Seconds since the epoch, without the platform's own calendar functions.
std::time_t secondsOf(const ASN1_TIME* time, std::time_t now) {
    const Asn1TimePtr reference(ASN1_TIME_set(nullptr, now));
    int days = 0;
    int seconds = 0;
    if (!reference || ASN1_TIME_diff(&days, &seconds, reference.get(), time) != 1)
        problem("the CRL holds a time that cannot be read");
    return now + static_cast<std::time_t>(days) * 86400 + seconds;
}

X509ExtensionsPtr extensionsOf(std::string_view der, const char* what) {
    if (der.empty()) return X509ExtensionsPtr(sk_X509_EXTENSION_new_null());
    const unsigned char* cursor = bytesOf(der);
    X509ExtensionsPtr extensions(d2i_X509_EXTENSIONS(nullptr, &cursor, static_cast<long>(der.size())));
    if (!extensions || cursor != bytesOf(der) + der.size()) problem(std::string("the ") + what + " are malformed");
    return extensions;
}

std::string uriOf(const GENERAL_NAME* name) {
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri));
    const int length = ASN1_STRING_length(uri);
    return bytes && length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

std::vector<std::string> urisOf(const GENERAL_NAMES* names) {
    std::vector<std::string> uris;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_URI) uris.push_back(uriOf(name));
    }
    return uris;
}

// The scheme and host of a URL are case-insensitive; the rest is compared as is.
bool sameUrl(const std::string& a, const std::string& b) {
    const auto hostEnd = [](const std::string& url) {
        const std::size_t scheme = url.find("://");
        if (scheme == std::string::npos) return std::size_t{0};
        const std::size_t path = url.find('/', scheme + 3);
        return path == std::string::npos ? url.size() : path;
    };
    const std::size_t endA = hostEnd(a);
    const std::size_t endB = hostEnd(b);
    if (endA != endB || a.compare(endA, std::string::npos, b, endB, std::string::npos) != 0) return false;
    return strncasecmp(a.c_str(), b.c_str(), endA) == 0;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

bool isCa(X509* cert) { return (X509_get_extension_flags(cert) & EXFLAG_CA) != 0; }

std::string objectText(const ASN1_OBJECT* object) {
    char text[80];
    OBJ_obj2txt(text, sizeof text, object, 0);
    return text;
}

// The issuing distribution point must say this CRL covers the certificate,
// in the partition the URL named.
void checkIssuingDistributionPoint(X509_EXTENSION* extension, const std::string& url, X509* cert) {
    const IssuingDistPointPtr idp(static_cast<ISSUING_DIST_POINT*>(X509V3_EXT_d2i(extension)));
    if (!idp) problem("the CRL's issuing distribution point is malformed");
    if (idp->indirectCRL) problem("an indirect CRL (entries for other issuers), which is not followed");
    if (idp->onlyattr) problem("the CRL covers attribute certificates only");
    if (idp->onlyCA && !isCa(cert)) problem("the CRL covers CA certificates only, not end-entity certificates");
    if (idp->onlyuser && isCa(cert)) problem("the CRL covers end-entity certificates only, not CA certificates");
    if (idp->onlysomereasons) problem("the CRL covers only some revocation reasons, which is not a complete answer");
    if (!idp->distpoint) return;
    if (idp->distpoint->type != 0) problem("the CRL names its partition relative to its issuer, which is not followed");
    const std::vector<std::string> names = urisOf(idp->distpoint->name.fullname);
    for (const std::string& name : names)
        if (sameUrl(name, url)) return;
    problem("the CRL is another partition: its issuing distribution point names " +
            (names.empty() ? std::string("no URL") : joined(names)) + ", not " + url);
}

void checkCrlExtensions(const CrlOutline& crl, const std::string& url, X509* cert) {
    const X509ExtensionsPtr extensions = extensionsOf(crl.extensions, "CRL's extensions");
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), i);
        switch (OBJ_obj2nid(X509_EXTENSION_get_object(extension))) {
        case NID_delta_crl: problem("a delta CRL, which is not followed");
        case NID_issuing_distribution_point: checkIssuingDistributionPoint(extension, url, cert); break;
        case NID_crl_number:
        case NID_authority_key_identifier:
        case NID_freshest_crl:  // delta CRLs are not followed; the base CRL answers on its own
        case NID_info_access:
        case NID_issuer_alt_name:
            break;
        default:
            if (X509_EXTENSION_get_critical(extension))
                problem("the CRL holds a critical extension this program does not understand (" +
                        objectText(X509_EXTENSION_get_object(extension)) + ")");
        }
    }
}

// The content octets of the certificate's serial number.
std::string serialContent(X509* cert) {
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
    const OpenSslBytesPtr own(der);
    if (length < 2) problem("the certificate's serial number cannot be encoded");
    const std::size_t header = (der[1] & 0x80) ? 2u + (der[1] & 0x7f) : 2u;
    if (header > static_cast<std::size_t>(length)) problem("the certificate's serial number cannot be encoded");
    return std::string(reinterpret_cast<const char*>(der) + header, static_cast<std::size_t>(length) - header);
}

}  // namespace

std::vector<CrlDistributionPoint> crlDistributionPoints(const X509* cert) {
    std::vector<CrlDistributionPoint> points;
    const CrlDistPointsPtr list(
        static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
    ERR_clear_error();
    for (int i = 0; list && i < sk_DIST_POINT_num(list.get()); ++i) {
        const DIST_POINT* entry = sk_DIST_POINT_value(list.get(), i);
        CrlDistributionPoint point;
        if (entry->distpoint && entry->distpoint->type == 0) point.uris = urisOf(entry->distpoint->name.fullname);
        if (entry->CRLissuer)
            point.notFollowed = "its CRL is issued by another authority (an indirect CRL)";
        else if (entry->reasons)
            point.notFollowed = "its CRL covers only some revocation reasons";
        else if (!entry->distpoint)
            point.notFollowed = "it names no location";
        else if (entry->distpoint->type != 0)
            point.notFollowed = "it names its CRL relative to the issuer";
        points.push_back(std::move(point));
    }
    return points;
}

std::time_t crlNextUpdate(const CrlOutline& crl) {
    if (crl.nextUpdate.empty()) return 0;
    return secondsOf(timeOf(crl.nextUpdate, "nextUpdate").get(), std::time(nullptr));
}

void verifyCrlSignature(const CrlOutline& crl, X509* issuer) {
    if (crl.innerSignatureAlgorithm != crl.signatureAlgorithm)
        problem("the CRL names two different signature algorithms");
    if ((X509_get_extension_flags(issuer) & EXFLAG_KUSAGE) && !(X509_get_key_usage(issuer) & KU_CRL_SIGN))
        problem("the issuer's key usage does not allow it to sign CRLs");
    EVP_PKEY* key = X509_get0_pubkey(issuer);  // borrowed
    if (!key) problem("the issuer's key cannot be read");

    const unsigned char* cursor = bytesOf(crl.signatureAlgorithm);
    const X509AlgorPtr algorithm(
        d2i_X509_ALGOR(nullptr, &cursor, static_cast<long>(crl.signatureAlgorithm.size())));
    cursor = bytesOf(crl.signature);
    const Asn1BitStringPtr signature(d2i_ASN1_BIT_STRING(nullptr, &cursor, static_cast<long>(crl.signature.size())));
    if (!algorithm || !signature) problem("the CRL's signature is malformed");

    // The signed bytes as they are, whole: an ANY of type SEQUENCE encodes to
    // exactly the bytes it holds, so the library hashes what the issuer signed.
    // The string borrows the bytes for the call (set0 would free them later,
    // so the fields are set and cleared directly).
    ASN1_STRING borrowed{};
    borrowed.type = V_ASN1_SEQUENCE;
    borrowed.data = const_cast<unsigned char*>(bytesOf(crl.tbs));
    borrowed.length = static_cast<int>(crl.tbs.size());
    ASN1_TYPE signedPart{};
    signedPart.type = V_ASN1_SEQUENCE;
    signedPart.value.sequence = &borrowed;
    const int verified =
        ASN1_item_verify(ASN1_ITEM_rptr(ASN1_ANY), algorithm.get(), signature.get(), &signedPart, key);
    if (verified != 1) problem("the CRL's signature does not verify with the issuer's key");
    ERR_clear_error();
}

CrlVerdict judgeCrl(const CrlOutline& crl, const std::string& url, X509* cert, X509* issuer, std::time_t now,
                    bool signatureVerified) {
    CrlVerdict verdict;
    try {
        const unsigned char* cursor = bytesOf(crl.issuer);
        const X509NamePtr crlIssuer(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(crl.issuer.size())));
        if (!crlIssuer) problem("the CRL's issuer name is malformed");
        if (X509_NAME_cmp(crlIssuer.get(), X509_get_issuer_name(cert)) != 0)
            problem("the CRL is about another issuer: " + certfields::x509NameToString(crlIssuer.get()));
        if (!signatureVerified) verifyCrlSignature(crl, issuer);

        const Asn1TimePtr thisUpdate = timeOf(crl.thisUpdate, "thisUpdate");
        verdict.thisUpdate = certfields::asn1TimeToString(thisUpdate.get());
        Asn1TimePtr nextUpdate;
        if (!crl.nextUpdate.empty()) {
            nextUpdate = timeOf(crl.nextUpdate, "nextUpdate");
            verdict.nextUpdate = certfields::asn1TimeToString(nextUpdate.get());
        }
        if (secondsOf(thisUpdate.get(), now) > now + kClockLeewaySeconds)
            problem("the CRL's thisUpdate (" + verdict.thisUpdate + ") lies in the future");
        if (nextUpdate && secondsOf(nextUpdate.get(), now) < now - kClockLeewaySeconds)
            problem("the CRL is stale: its nextUpdate (" + verdict.nextUpdate + ") has passed");
        checkCrlExtensions(crl, url, cert);

        const CrlEntryLookup entry = findCrlEntry(crl, serialContent(cert));
        if (!entry.listed) {
            verdict.status = CrlVerdict::Status::Good;
            return verdict;
        }
        verdict.revocationTime = certfields::asn1TimeToString(timeOf(entry.revocationDate, "revocation date").get());
        const X509ExtensionsPtr extensions = extensionsOf(entry.entryExtensions, "CRL entry's extensions");
        for (int i = 0; i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
            X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), i);
            const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
            if (nid == NID_crl_reason) {
                const Asn1EnumeratedPtr code(static_cast<ASN1_ENUMERATED*>(X509V3_EXT_d2i(extension)));
                const long reason = code ? ASN1_ENUMERATED_get(code.get()) : -1;
                if (reason == OCSP_REVOKED_STATUS_REMOVEFROMCRL)
                    problem("the CRL lists the certificate as removed from the CRL, which only a delta CRL may");
                if (reason >= 0) verdict.revocationReason = OCSP_crl_reason_str(reason);
            } else if (nid != NID_invalidity_date && nid != NID_certificate_issuer && nid != NID_hold_instruction_code &&
                       X509_EXTENSION_get_critical(extension)) {
                problem("the CRL's entry for the certificate holds a critical extension this program does not understand");
            }
        }
        verdict.status = CrlVerdict::Status::Revoked;
    } catch (const CrlProblem& e) {
        verdict.status = CrlVerdict::Status::NoAnswer;
        verdict.problem = e.what();
        verdict.revocationTime.clear();
        verdict.revocationReason.clear();
    }
    ERR_clear_error();
    return verdict;
}
