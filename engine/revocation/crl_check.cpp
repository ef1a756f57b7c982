/*
 * Judges a CRL, or a delta CRL, about one certificate against that certificate's issuer, and reads
 * the CRL locations a certificate names. A CrlOutline holds the CRL's parts still as DER. judgeCrl
 * checks it in a fixed order: the issuer name, the signature through the check it is given, the
 * times, the extensions and the issuing distribution point, and last the certificate's entry.
 * judgeDeltaCrl does the same for a delta CRL and also checks its numbering against the complete
 * CRL, and withDelta merges the two verdicts. Inner steps fail by throwing CrlProblem through
 * problem(); the judge functions catch it and turn it into problem text, while crlUsableUntil and
 * verifyCrlSignature let it propagate.
 */
#include "revocation/crl_check.h"

#include <strings.h>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "revocation/answer_freshness.h"
#include "velkor/openssl_handles.h"
#include "x509/certificate_fields.h"

namespace {

// removeFromCRL: only a delta CRL may say a certificate is no longer revoked.
constexpr long kRemoveFromCrl = 8;

// Clears OpenSSL's error queue before throwing, so the errors a failed decode leaves behind do not
// show up in later calls. Because it never returns, the switch in judgeTimes needs no break after
// a failing case.
[[noreturn]] void problem(const std::string& why) {
    ERR_clear_error();
    throw CrlProblem(why);
}

const unsigned char* bytesOf(std::string_view view) { return reinterpret_cast<const unsigned char*>(view.data()); }

// Decodes one DER time and rejects it when it does not decode or when ASN1_TIME_check finds it
// invalid. `what` names the field in the message.
Asn1TimePtr timeOf(std::string_view der, const char* what) {
    const unsigned char* cursor = bytesOf(der);
    Asn1TimePtr time(d2i_ASN1_TIME(nullptr, &cursor, static_cast<long>(der.size())));
    if (!time || ASN1_TIME_check(time.get()) != 1) problem(std::string("the CRL's ") + what + " is not a valid time");
    return time;
}

// Seconds since the epoch, without the platform's own calendar functions.
std::time_t secondsOf(const ASN1_TIME* time, std::time_t now) {
    // Measures the distance from `now` to the time with ASN1_TIME_diff and adds it to `now`.
    // Example: a time 2 days and 30 seconds after now gives now + 2*86400 + 30 = now + 172830.
    const Asn1TimePtr reference(ASN1_TIME_set(nullptr, now));
    int days = 0;
    int seconds = 0;
    if (!reference || ASN1_TIME_diff(&days, &seconds, reference.get(), time) != 1)
        problem("the CRL holds a time that cannot be read");
    return now + static_cast<std::time_t>(days) * 86400 + seconds;
}

// Empty DER means the structure has no extensions. It gives an empty stack rather than null, so
// callers loop zero times. Otherwise the decode must use every byte, and trailing bytes are
// rejected.
X509ExtensionsPtr extensionsOf(std::string_view der, const char* what) {
    if (der.empty()) return X509ExtensionsPtr(sk_X509_EXTENSION_new_null());
    const unsigned char* cursor = bytesOf(der);
    X509ExtensionsPtr extensions(d2i_X509_EXTENSIONS(nullptr, &cursor, static_cast<long>(der.size())));
    if (!extensions || cursor != bytesOf(der) + der.size()) problem(std::string("the ") + what + " are malformed");
    return extensions;
}

// Gives an empty string when the URI has no data or zero length.
std::string uriOf(const GENERAL_NAME* name) {
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri));
    const int length = ASN1_STRING_length(uri);
    return bytes && length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

// Keeps only the names of URI type, in their order. A null list gives an empty vector.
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
    // The two host ends must be equal first, because strncasecmp below only looks at the first
    // endA characters.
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
    // OBJ_obj2txt cuts the text to fit the 80-byte buffer, so a very long name or OID appears
    // shortened.
    char text[80];
    OBJ_obj2txt(text, sizeof text, object, 0);
    return text;
}

// The issuing distribution point must say this CRL covers the certificate,
// in the partition the URL named.
void checkIssuingDistributionPoint(X509_EXTENSION* extension, const std::string& url, X509* cert) {
    // Rejects, in this order: an indirect CRL, one for attribute certificates only, one whose CA
    // or end-entity scope excludes this certificate (judged by its CA flag), and one for only some
    // reasons. With no distribution point the CRL covers the issuer's whole scope and passes.
    // Otherwise one of its URIs must match the URL the CRL came from.
    const IssuingDistPointPtr idp(static_cast<ISSUING_DIST_POINT*>(X509V3_EXT_d2i(extension)));
    if (!idp) problem("the CRL's issuing distribution point is malformed");
    if (idp->indirectCRL) problem("an indirect CRL (entries for other issuers), which is not followed");
    if (idp->onlyattr) problem("the CRL covers attribute certificates only");
    if (idp->onlyCA && !isCa(cert)) problem("the CRL covers CA certificates only, not end-entity certificates");
    if (idp->onlyuser && isCa(cert)) problem("the CRL covers end-entity certificates only, not CA certificates");
    if (idp->onlysomereasons) problem("the CRL covers only some revocation reasons, which is not a complete answer");
    if (!idp->distpoint) return;
    // A type other than 0 (fullName) is a name relative to the CRL issuer.
    if (idp->distpoint->type != 0) problem("the CRL names its partition relative to its issuer, which is not followed");
    const std::vector<std::string> names = urisOf(idp->distpoint->name.fullname);
    for (const std::string& name : names)
        if (sameUrl(name, url)) return;
    problem("the CRL is another partition: its issuing distribution point names " +
            (names.empty() ? std::string("no URL") : joined(names)) + ", not " + url);
}

// The value of an extension, as encoded.
std::string extensionValue(const X509_EXTENSION* extension) {
    // X509_EXTENSION_get_data takes a non-const pointer, hence the cast. The result is the value's
    // DER bytes, which judgeDeltaCrl compares byte for byte.
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(extension));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
}

// Used both for cRLNumber and for the delta CRL indicator, since both decode to an INTEGER.
Asn1IntegerPtr integerOf(X509_EXTENSION* extension, const char* what) {
    Asn1IntegerPtr number(static_cast<ASN1_INTEGER*>(X509V3_EXT_d2i(extension)));
    if (!number) problem(std::string("the CRL's ") + what + " is malformed");
    return number;
}

// Gives an empty string when the number cannot be converted to text.
std::string decimalOf(const ASN1_INTEGER* number) {
    const BignumPtr big(ASN1_INTEGER_to_BN(number, nullptr));
    const OpenSslStringPtr text(big ? BN_bn2dec(big.get()) : nullptr);
    return text ? std::string(text.get()) : std::string();
}

// What a CRL's extensions say, once they were found well formed and understood.
struct CrlExtensions {
    Asn1IntegerPtr number;      // cRLNumber
    Asn1IntegerPtr deltaBase;   // the delta CRL indicator's base CRL number
    // Kept as bytes so a delta CRL's scope can be compared with its base CRL's. An absent
    // extension and an empty one compare equal.
    std::string idp;            // the issuing distribution point, as encoded
    // Owns a copy, because the stack it came from is freed when readCrlExtensions returns.
    X509ExtensionPtr idpExtension;
};

// Decodes the CRL number, the delta indicator and the issuing distribution point. It lets the
// other extensions listed here pass, and any unknown one that is not critical. An unknown critical
// extension rejects the whole CRL. If an extension appears twice, the later one replaces the
// earlier.
CrlExtensions readCrlExtensions(const CrlOutline& crl) {
    CrlExtensions found;
    const X509ExtensionsPtr extensions = extensionsOf(crl.extensions, "CRL's extensions");
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), i);
        switch (OBJ_obj2nid(X509_EXTENSION_get_object(extension))) {
        case NID_crl_number: found.number = integerOf(extension, "CRL number"); break;
        case NID_delta_crl: found.deltaBase = integerOf(extension, "delta CRL indicator"); break;
        case NID_issuing_distribution_point:
            found.idp = extensionValue(extension);
            found.idpExtension.reset(X509_EXTENSION_dup(extension));
            if (!found.idpExtension) problem("out of memory reading the CRL");
            break;
        case NID_authority_key_identifier:
        case NID_freshest_crl:
        case NID_info_access:
        case NID_issuer_alt_name:
            break;
        default:
            if (X509_EXTENSION_get_critical(extension))
                problem("the CRL holds a critical extension this program does not understand (" +
                        objectText(X509_EXTENSION_get_object(extension)) + ")");
        }
    }
    return found;
}

// The content octets of the certificate's serial number.
std::string serialContent(X509* cert) {
    // DER-encodes the serial and then removes the tag and length bytes. Example: serial 0x0100
    // encodes as 02 02 01 00; the length byte has no high bit, so the header is 2 and the content
    // is 01 00. A long-form length such as 02 81 80 … gives a header of 2 + 1 = 3.
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
    const OpenSslBytesPtr own(der);
    if (length < 2) problem("the certificate's serial number cannot be encoded");
    // This would read past the end if length were below 2, which the check above rules out.
    const std::size_t header = (der[1] & 0x80) ? 2u + (der[1] & 0x7f) : 2u;
    if (header > static_cast<std::size_t>(length)) problem("the certificate's serial number cannot be encoded");
    return std::string(reinterpret_cast<const char*>(der) + header, static_cast<std::size_t>(length) - header);
}

// The CRL's entry for the certificate, if it lists it.
struct Entry {
    bool listed = false;
    long reason = -1;
    std::string revocationTime;
    std::string revocationReason;
};

// Looks up the entry by the serial's content octets. When the entry is listed, the revocation date
// must be a valid time. An unreadable reason is stored as -1. Reason 8 is kept as a number but
// given no text, so callers can tell a removal from a revocation. The known entry extensions are
// ignored, and an unknown critical one rejects the CRL.
Entry entryFor(const CrlOutline& crl, X509* cert) {
    Entry entry;
    const CrlEntryLookup lookup = findCrlEntry(crl, serialContent(cert));
    if (!lookup.listed) return entry;
    entry.listed = true;
    entry.revocationTime = certfields::asn1TimeToString(timeOf(lookup.revocationDate, "revocation date").get());
    const X509ExtensionsPtr extensions = extensionsOf(lookup.entryExtensions, "CRL entry's extensions");
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), i);
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
        if (nid == NID_crl_reason) {
            const Asn1EnumeratedPtr code(static_cast<ASN1_ENUMERATED*>(X509V3_EXT_d2i(extension)));
            entry.reason = code ? ASN1_ENUMERATED_get(code.get()) : -1;
            if (entry.reason >= 0 && entry.reason != kRemoveFromCrl) entry.revocationReason = OCSP_crl_reason_str(entry.reason);
        } else if (nid != NID_invalidity_date && nid != NID_certificate_issuer && nid != NID_hold_instruction_code &&
                   X509_EXTENSION_get_critical(extension)) {
            problem("the CRL's entry for the certificate holds a critical extension this program does not understand");
        }
    }
    return entry;
}

// thisUpdate and nextUpdate around `now`, by the rule OCSP answers follow too.
template <typename Verdict>
void judgeTimes(const CrlOutline& crl, std::time_t now, const char* what, Verdict& verdict) {
    // Both times are stored as text before freshness is judged, so the failure messages can quote
    // them. A missing nextUpdate is passed to judgeFreshness as "none" with 0. The clock skew is
    // stored only when the answer is current, because every other state throws. Verdict is a
    // template parameter so that both CrlVerdict and DeltaVerdict can take the fields.
    const Asn1TimePtr thisUpdate = timeOf(crl.thisUpdate, "thisUpdate");
    verdict.thisUpdate = certfields::asn1TimeToString(thisUpdate.get());
    Asn1TimePtr nextUpdate;
    if (!crl.nextUpdate.empty()) {
        nextUpdate = timeOf(crl.nextUpdate, "nextUpdate");
        verdict.nextUpdate = certfields::asn1TimeToString(nextUpdate.get());
    }
    const Freshness freshness = judgeFreshness(secondsOf(thisUpdate.get(), now), nextUpdate != nullptr,
                                               nextUpdate ? secondsOf(nextUpdate.get(), now) : 0, now);
    // Turned into a std::string so that the messages below can be built with + starting from it.
    const std::string crlText = what;
    switch (freshness.state) {
    case Freshness::State::Current: break;
    case Freshness::State::NotYetIssued: problem(crlText + "'s thisUpdate (" + verdict.thisUpdate + ") lies in the future");
    case Freshness::State::Stale:
        problem(crlText + " is stale: its nextUpdate (" + verdict.nextUpdate + ") has passed");
    case Freshness::State::TooOld:
        problem(crlText + " names no nextUpdate and was issued more than a day ago (" + verdict.thisUpdate + ")");
    case Freshness::State::EndsBeforeItBegins: problem(crlText + "'s nextUpdate lies before its thisUpdate");
    }
    verdict.clockSkewSeconds = freshness.skewSeconds;
}

// The CRL's issuer must be the same name as the certificate's issuer, by X509_NAME_cmp. On a
// mismatch the message shows the CRL's issuer.
void checkIssuerName(const CrlOutline& crl, X509* cert) {
    const unsigned char* cursor = bytesOf(crl.issuer);
    const X509NamePtr crlIssuer(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(crl.issuer.size())));
    if (!crlIssuer) problem("the CRL's issuer name is malformed");
    if (X509_NAME_cmp(crlIssuer.get(), X509_get_issuer_name(cert)) != 0)
        problem("the CRL is about another issuer: " + certfields::x509NameToString(crlIssuer.get()));
}

// Keeps every distribution point, even one that will not be followed, and gives it the first
// reason that applies in this order. URIs are filled in whenever the point names a fullName, so a
// point with a CRL issuer can carry both URIs and a reason not to follow them.
std::vector<CrlDistributionPoint> pointsOf(const CRL_DIST_POINTS* list) {
    std::vector<CrlDistributionPoint> points;
    for (int i = 0; list && i < sk_DIST_POINT_num(list); ++i) {
        const DIST_POINT* entry = sk_DIST_POINT_value(list, i);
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

}  // namespace

// An absent or malformed extension decodes to null and gives an empty list. The error queue is
// cleared so a failed decode leaves nothing behind.
std::vector<CrlDistributionPoint> crlDistributionPoints(const X509* cert) {
    const CrlDistPointsPtr list(
        static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
    ERR_clear_error();
    return pointsOf(list.get());
}

// Uses the certificate's Freshest CRL extension. Only when the certificate has none does it use
// the CRL's own, the first one found. Malformed CRL extensions are swallowed and give no points
// rather than an error.
std::vector<CrlDistributionPoint> freshestCrlPoints(const X509* cert, const CrlOutline& crl) {
    CrlDistPointsPtr list(static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_freshest_crl, nullptr, nullptr)));
    if (!list) {
        try {
            const X509ExtensionsPtr extensions = extensionsOf(crl.extensions, "CRL's extensions");
            for (int i = 0; !list && i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
                X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), i);
                if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) == NID_freshest_crl)
                    list.reset(static_cast<CRL_DIST_POINTS*>(X509V3_EXT_d2i(extension)));
            }
        } catch (const CrlProblem&) {
        }
    }
    ERR_clear_error();
    return pointsOf(list.get());
}

// Works from the current clock and throws CrlProblem when thisUpdate or nextUpdate cannot be read.
std::time_t crlUsableUntil(const CrlOutline& crl) {
    const std::time_t now = std::time(nullptr);
    const std::time_t issued = secondsOf(timeOf(crl.thisUpdate, "thisUpdate").get(), now);
    if (crl.nextUpdate.empty()) return usableUntil(issued, false, 0);
    return usableUntil(issued, true, secondsOf(timeOf(crl.nextUpdate, "nextUpdate").get(), now));
}

// Demands, in order: the same algorithm bytes inside and outside the signed part; cRLSign in the
// issuer's key usage, when the issuer has a key usage extension; a readable issuer key;
// well-formed algorithm and signature DER; and finally a signature that verifies.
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
    // borrowed and signedPart are stack objects that own nothing, so nothing is freed afterwards.
    // They are valid only while crl.tbs is alive.
    const int verified =
        ASN1_item_verify(ASN1_ITEM_rptr(ASN1_ANY), algorithm.get(), signature.get(), &signedPart, key);
    if (verified != 1) problem("the CRL's signature does not verify with the issuer's key");
    ERR_clear_error();
}

// Puts verifyCrlSignature in the shape the judge functions take as their signature check: empty
// when the signature verifies, otherwise the reason.
std::string crlSignatureProblem(const CrlOutline& crl, X509* issuer) {
    try {
        verifyCrlSignature(crl, issuer);
        return {};
    } catch (const CrlProblem& e) {
        return e.what();
    }
}

// On any CrlProblem the status becomes NoAnswer and the revocation fields are cleared. The
// thisUpdate, nextUpdate and crlNumber already filled in by earlier steps stay in the verdict.
CrlVerdict judgeCrl(const CrlOutline& crl, const std::string& url, X509* cert, X509* issuer, std::time_t now,
                    const CrlSignatureCheck& signature) {
    CrlVerdict verdict;
    try {
        checkIssuerName(crl, cert);
        if (const std::string why = signature(crl, issuer); !why.empty()) problem(why);
        judgeTimes(crl, now, "the CRL", verdict);
        const CrlExtensions extensions = readCrlExtensions(crl);
        // A delta CRL only changes a complete CRL, so it cannot answer alone here. It goes through
        // judgeDeltaCrl.
        if (extensions.deltaBase) problem("a delta CRL, where a complete CRL was expected");
        if (extensions.idpExtension) checkIssuingDistributionPoint(extensions.idpExtension.get(), url, cert);
        if (extensions.number) verdict.crlNumber = decimalOf(extensions.number.get());

        const Entry entry = entryFor(crl, cert);
        if (!entry.listed) {
            verdict.status = CrlVerdict::Status::Good;
        } else {
            // Reason 8 in a complete CRL makes the whole answer fail; it is not read as a
            // revocation.
            if (entry.reason == kRemoveFromCrl)
                problem("the CRL lists the certificate as removed from the CRL, which only a delta CRL may");
            verdict.status = CrlVerdict::Status::Revoked;
            verdict.revocationTime = entry.revocationTime;
            verdict.revocationReason = entry.revocationReason;
        }
    } catch (const CrlProblem& e) {
        verdict.status = CrlVerdict::Status::NoAnswer;
        verdict.problem = e.what();
        verdict.revocationTime.clear();
        verdict.revocationReason.clear();
    }
    ERR_clear_error();
    return verdict;
}

// Reads the delta's extensions first, so a CRL that is not a delta is reported before its issuer
// or signature is looked at. From the base CRL, only the extensions are read.
DeltaVerdict judgeDeltaCrl(const CrlOutline& delta, const CrlOutline& base, X509* cert, X509* issuer, std::time_t now,
                           const CrlSignatureCheck& signature) {
    DeltaVerdict verdict;
    try {
        const CrlExtensions deltaExtensions = readCrlExtensions(delta);
        if (!deltaExtensions.deltaBase) problem("not a delta CRL (it names no base CRL number)");
        checkIssuerName(delta, cert);
        if (const std::string why = signature(delta, issuer); !why.empty()) problem(why);
        judgeTimes(delta, now, "the delta CRL", verdict);
        if (!deltaExtensions.number) problem("the delta CRL names no CRL number");
        verdict.crlNumber = decimalOf(deltaExtensions.number.get());

        const CrlExtensions baseExtensions = readCrlExtensions(base);
        if (deltaExtensions.idp != baseExtensions.idp)
            problem("the delta CRL covers another scope than the CRL (its issuing distribution point differs)");
        if (!baseExtensions.number) problem("the CRL names no CRL number, so no delta CRL can be applied to it");
        // RFC 5280 section 5.2.4: base number <= complete CRL's number < delta's number.
        if (ASN1_INTEGER_cmp(baseExtensions.number.get(), deltaExtensions.deltaBase.get()) < 0)
            problem("the delta CRL needs a complete CRL numbered " + decimalOf(deltaExtensions.deltaBase.get()) +
                    " or later, and the CRL is number " + decimalOf(baseExtensions.number.get()));
        // Example: with delta indicator 9 and delta number 12, a base numbered 10 passes both
        // checks. A base numbered 8 fails the check above, and a base numbered 12 fails this one.
        if (ASN1_INTEGER_cmp(baseExtensions.number.get(), deltaExtensions.number.get()) >= 0)
            problem("the delta CRL (number " + verdict.crlNumber + ") is not newer than the CRL (number " +
                    decimalOf(baseExtensions.number.get()) + ")");

        const Entry entry = entryFor(delta, cert);
        if (!entry.listed) {
            verdict.status = DeltaVerdict::Status::NotListed;
        } else if (entry.reason == kRemoveFromCrl) {
            verdict.status = DeltaVerdict::Status::Removed;
        } else {
            verdict.status = DeltaVerdict::Status::Revoked;
            verdict.revocationTime = entry.revocationTime;
            verdict.revocationReason = entry.revocationReason;
        }
    } catch (const CrlProblem& e) {
        // The verdict is reset to its default, so times or a number filled in before the failure
        // are dropped and only the problem text remains.
        verdict = DeltaVerdict{};
        verdict.problem = e.what();
    }
    ERR_clear_error();
    return verdict;
}

// A base with no answer stays as it is, whatever the delta says. Otherwise a delta revocation
// overrides the base, a removal makes it good again, and NotUsed or NotListed leave it unchanged.
// Example: a base listing the certificate as on hold, merged with a delta that removes it, gives
// Good with no revocation time or reason.
CrlVerdict withDelta(CrlVerdict base, const DeltaVerdict& delta) {
    if (base.status == CrlVerdict::Status::NoAnswer) return base;
    switch (delta.status) {
    case DeltaVerdict::Status::NotUsed:
    case DeltaVerdict::Status::NotListed: break;
    case DeltaVerdict::Status::Revoked:
        base.status = CrlVerdict::Status::Revoked;
        base.revocationTime = delta.revocationTime;
        base.revocationReason = delta.revocationReason;
        break;
    case DeltaVerdict::Status::Removed:
        base.status = CrlVerdict::Status::Good;
        base.revocationTime.clear();
        base.revocationReason.clear();
        break;
    }
    return base;
}
