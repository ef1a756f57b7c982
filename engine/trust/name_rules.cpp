// The rules on names: subjectAltName entries, the subject's common name,
// wildcards, and empty names.
#include <algorithm>
#include <set>

#include <openssl/x509v3.h>

#include "trust/host_name_syntax.h"
#include "trust/public_suffix.h"
#include "trust/rule_checks.h"
#include "velkor/openssl_handles.h"

namespace rules {

namespace {

// Decodes the subjectAltName extension into a list the returned pointer owns. Callers test it for
// null before use, so a certificate without the extension reads as having no entries.
GeneralNamesPtr alternativeNames(const X509* cert) {
    return GeneralNamesPtr(static_cast<GENERAL_NAMES*>(decodeExtension(findExtension(cert, NID_subject_alt_name))));
}

// A null name counts as empty, the same as a name with no attributes, so the issuer and subject
// checks report both alike.
bool isEmptyName(const X509_NAME* name) { return !name || X509_NAME_entry_count(name) == 0; }

// The entries of one kind that fail `bad`: the first shown, and how many.
template <typename Bad>
std::string badEntries(const X509* cert, int type, Bad bad) {
    // Each entry of the given type goes to `bad`, which fills `what` with its shown form and
    // returns true when the entry fails. Only the first failing text is kept: with DNS names a, b,
    // c where b and c fail, the result is firstOfSeveral of b's text and 2. An empty result means
    // nothing failed, and callers then report nothing.
    const GeneralNamesPtr names = alternativeNames(cert);
    std::string first;
    std::size_t count = 0;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
        if (!entry || entry->type != type) continue;
        std::string what;
        if (!bad(entry, what)) continue;
        if (count++ == 0) first = what;
    }
    return count == 0 ? std::string() : firstOfSeveral(first, count);
}

std::vector<std::string> commonNames(const X509* cert) {
    std::vector<std::string> names;
    const X509_NAME* subject = X509_get_subject_name(cert);
    // Starting from -1 searches from the first entry. Each call returns the next common-name index
    // after i, and a negative value once none is left, which ends the loop; common names in every
    // RDN are gathered in order.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        unsigned char* utf8 = nullptr;
        const int length = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
        // Frees the buffer that ASN1_STRING_to_UTF8 allocated, whichever way the value is then
        // used.
        const OpenSslBytesPtr owner(utf8);
        // A value that does not convert keeps its bytes, and matches nothing then.
        names.push_back(length >= 0 ? std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length))
                                    : "\xff" + stringBytes(value));
    }
    return names;
}

// The entries a common name may equal, as they are written: DNS names in
// lower case (the name is compared in lower case too), addresses in their
// canonical texts (compared as they are).
struct WrittenEntries {
    std::set<std::string> dnsNames;
    std::set<std::string> addresses;

    // DNS entries match whatever the common name's ASCII case. Addresses match only when the
    // common name is written exactly as one of the canonical texts, so another spelling of the
    // same address is not found.
    bool has(const std::string& commonName) const {
        return dnsNames.count(asciiLower(commonName)) > 0 || addresses.count(commonName) > 0;
    }
};

WrittenEntries writtenEntries(const GENERAL_NAMES* names) {
    WrittenEntries written;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
        if (!entry) continue;
        if (entry->type == GEN_DNS) written.dnsNames.insert(asciiLower(stringBytes(entry->d.dNSName)));
        if (entry->type == GEN_IPADD) {
            const unsigned char* bytes = ASN1_STRING_get0_data(entry->d.iPAddress);
            // A negative length clamps to zero before the unsigned cast, so it cannot wrap to a
            // huge size.
            const auto length = static_cast<std::size_t>(std::max(0, ASN1_STRING_length(entry->d.iPAddress)));
            // RFC 5952 5 writes an IPv4-mapped address either way.
            for (const bool mappedDotted : {false, true}) {
                const std::string text = canonicalAddressText(bytes, length, mappedDotted);
                // An entry for which canonicalAddressText returns nothing adds no text, so no
                // empty string enters the set.
                if (!text.empty()) written.addresses.insert(text);
            }
        }
    }
    return written;
}

}  // namespace

void checkSanPresent(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    // Any certificate this rule runs on is reported when it lacks the extension, whatever its
    // subject holds.
    if (!findExtension(cert.cert, NID_subject_alt_name))
        report(out, cert, cert.name + " has no subjectAltName extension, and its common name does not count");
}

void checkWildcardOnPublicSuffix(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const std::string bad = badEntries(cert.cert, GEN_DNS, [](const GENERAL_NAME* entry, std::string& what) {
        const std::string name = stringBytes(entry->d.dNSName);
        // Only "*" alone or a leading "*." label counts as a wildcard here. The rest is lowered
        // and loses one trailing dot, so "*.CO.UK." gives "co.uk", which fails when it is an ICANN
        // public suffix. "*" and "*." leave nothing and always fail.
        if (name != "*" && name.compare(0, 2, "*.") != 0) return false;
        std::string rest = asciiLower(name.size() > 2 ? name.substr(2) : std::string());
        if (!rest.empty() && rest.back() == '.') rest.pop_back();
        what = shown(name);
        return rest.empty() || isIcannPublicSuffix(rest);
    });
    if (!bad.empty()) report(out, cert, cert.possessive() + " wildcard DNS name covers a public suffix", bad);
}

void checkSanNotEmpty(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    // A missing extension is left to checkSanPresent. Here only a list that decodes with zero
    // entries is reported; one that does not decode at all is not.
    if (!findExtension(cert.cert, NID_subject_alt_name)) return;
    const GeneralNamesPtr names = alternativeNames(cert.cert);
    if (names && sk_GENERAL_NAME_num(names.get()) == 0)
        report(out, cert, cert.possessive() + " subjectAltName extension names nothing");
}

void checkSanCriticality(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const X509_EXTENSION* extension = findExtension(cert.cert, NID_subject_alt_name);
    if (!extension) return;
    const bool emptySubject = isEmptyName(X509_get_subject_name(cert.cert));
    // The extension must be critical exactly when the subject is empty; each of the two mismatches
    // gets its own message.
    if (isCritical(extension) && !emptySubject)
        report(out, cert, cert.possessive() + " subjectAltName is critical though its subject is not empty");
    else if (!isCritical(extension) && emptySubject)
        report(out, cert, cert.possessive() + " subjectAltName is not critical though its subject is empty");
}

void checkSanDnsNames(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const std::string bad = badEntries(cert.cert, GEN_DNS, [](const GENERAL_NAME* entry, std::string& what) {
        const std::string name = stringBytes(entry->d.dNSName);
        what = shown(name);
        return !isPreferredHostName(name, true);
    });
    if (!bad.empty()) report(out, cert, cert.possessive() + " DNS name is not a valid host name", bad);
}

void checkSanIpAddresses(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const std::string bad = badEntries(cert.cert, GEN_IPADD, [](const GENERAL_NAME* entry, std::string& what) {
        const int length = ASN1_STRING_length(entry->d.iPAddress);
        what = std::to_string(length) + " octets";
        return length != 4 && length != 16;
    });
    if (!bad.empty()) report(out, cert, cert.possessive() + " IP address entry is neither 4 nor 16 octets", bad);
}

void checkSingleCommonName(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    // Every common-name attribute counts, including values that did not convert to UTF-8.
    const std::size_t count = commonNames(cert.cert).size();
    if (count > 1)
        report(out, cert, cert.possessive() + " subject has more than one common name", std::to_string(count));
}

void checkCommonNameInSan(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const std::vector<std::string> names = commonNames(cert.cert);
    if (names.empty()) return;
    const GeneralNamesPtr entries = alternativeNames(cert.cert);
    const WrittenEntries written = writtenEntries(entries.get());
    // Only the first common name missing from the entries is reported, then the check returns.
    // Without a subjectAltName both sets are empty, so the first common name is reported.
    for (const std::string& name : names) {
        if (written.has(name)) continue;
        report(out, cert, cert.possessive() + " common name is none of its subjectAltName entries", shown(name));
        return;
    }
}

void checkIssuerNotEmpty(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    if (isEmptyName(X509_get_issuer_name(cert.cert))) report(out, cert, cert.possessive() + " issuer name is empty");
}

void checkCaSubjectNotEmpty(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    // Only the subject is tested here; whether the certificate is a CA is not checked in this
    // function.
    if (isEmptyName(X509_get_subject_name(cert.cert)))
        report(out, cert, cert.name + " is a CA certificate with an empty subject");
}

}  // namespace rules
