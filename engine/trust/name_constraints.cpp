/*
 * Decides how far a name a certificate presents falls within one name-constraint subtree: All,
 * Some or None, or no answer when the pair cannot be judged. It covers DNS names, e-mail
 * addresses, URI hosts, IP addresses and directory names. Host comparisons fold ASCII case and
 * work on string_views. Directory names become sequences of relative names, each a sorted list of
 * (OID, folded value) pairs, and a subtree covers a name it is a prefix of. No function keeps
 * state between calls.
 */
#include "trust/name_constraints.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "trust/host_name_syntax.h"
#include "velkor/openssl_handles.h"

namespace nameconstraints {

namespace {

// ASCII-only folding, independent of the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && sameIgnoringCase(text.substr(text.size() - tail.size()), tail);
}

// Without one trailing dot: "example.com." and "example.com" name one host.
std::string_view hostForm(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

// Whether one host name lies within a DNS or URI subtree of that form (no
// copies: a peer's names times subtrees may run to a million comparisons).
bool hostWithin(std::string_view host, std::string_view subtree, bool parentHoldsItself) {
    // An empty subtree holds every host. With a leading dot it holds only proper subdomains:
    // ".example.com" holds "a.example.com" but not "example.com". Without a dot it holds the host
    // itself and, when parentHoldsItself is set, any host ending in "." plus the subtree.
    if (subtree.empty()) return true;
    if (subtree[0] == '.') return host.size() > subtree.size() && endsWithIgnoringCase(host, subtree);
    if (sameIgnoringCase(host, subtree)) return true;
    return parentHoldsItself && host.size() > subtree.size() && host[host.size() - subtree.size() - 1] == '.' &&
           endsWithIgnoringCase(host, subtree);
}

// RFC 5280 7.1's comparison of attribute values, short of full string preparation.
std::string comparableValue(const ASN1_STRING* value) {
    // ASN1_STRING_to_UTF8 allocates the output, which `owner` frees; a negative length means the
    // conversion failed.
    unsigned char* utf8 = nullptr;
    const int length = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    const OpenSslBytesPtr owner(utf8);
    if (length < 0) {
        // Not convertible: its type and bytes, which still compare equal to themselves.
        const std::string raw = value ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                                    static_cast<std::size_t>(ASN1_STRING_length(value)))
                                      : std::string();
        // The type number in front keeps two unconvertible values of different string types apart.
        return "\x01" + std::to_string(value ? ASN1_STRING_type(value) : 0) + ":" + raw;
    }
    std::string out;
    bool pendingSpace = false;
    for (int i = 0; i < length; ++i) {
        const char c = static_cast<char>(utf8[i]);
        // Runs of whitespace become one space, and leading and trailing whitespace is dropped: "
        // Acme   Ltd " becomes "acme ltd".
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        out += c;
    }
    return asciiLower(out);
}

using Rdn = std::vector<std::pair<std::string, std::string>>;  // (OID bytes, value), sorted

// Consecutive entries sharing a set number form one multi-valued RDN. Sorting each RDN makes the
// order of its entries irrelevant.
std::vector<Rdn> relativeNames(const X509_NAME* name) {
    std::vector<Rdn> rdns;
    int lastSet = -1;
    for (int i = 0; name && i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(entry);
        // Attribute types are compared by their encoded OID content octets.
        const std::string oid(reinterpret_cast<const char*>(OBJ_get0_data(type)), OBJ_length(type));
        const int set = X509_NAME_ENTRY_set(entry);
        if (rdns.empty() || set != lastSet) rdns.emplace_back();
        lastSet = set;
        rdns.back().emplace_back(oid, comparableValue(X509_NAME_ENTRY_get_data(entry)));
    }
    for (Rdn& rdn : rdns) std::sort(rdn.begin(), rdn.end());
    return rdns;
}

}  // namespace

Coverage dnsName(const std::string& name, const std::string& subtree) {
    const std::string_view host = hostForm(name);
    const std::string_view within = hostForm(subtree);
    if (within.empty()) return Coverage::All;
    // A bare "*" as a host: the subtree "com" is covered only in part, while any dotted subtree is
    // not covered at all.
    if (host == "*") {
        // Every single label: some of them when the subtree is one label.
        return within[0] != '.' && within.find('.') == std::string_view::npos ? Coverage::Some : Coverage::None;
    }
    if (host.substr(0, 2) != "*.") return hostWithin(host, within, true) ? Coverage::All : Coverage::None;

    const std::string_view rest = host.substr(2);
    // "*.example.com" lies wholly within "example.com", "com" or ".example.com". The second test
    // admits the last case, because every host the wildcard stands for is a proper subdomain of
    // "example.com".
    if (hostWithin(rest, within, true) || (within[0] == '.' && sameIgnoringCase(rest, within.substr(1))))
        return Coverage::All;
    // "*.example.com" covers "www.example.com" and nothing else of that subtree.
    if (within[0] != '.' && within.size() > rest.size() + 1 && within[within.size() - rest.size() - 1] == '.' &&
        endsWithIgnoringCase(within, rest)) {
        const std::string_view label = within.substr(0, within.size() - rest.size() - 1);
        if (!label.empty() && label.find('.') == std::string_view::npos) return Coverage::Some;
    }
    return Coverage::None;
}

std::optional<Coverage> email(const std::string& address, const std::string& subtree) {
    // The last '@' splits the address; an address without one cannot be judged.
    const std::size_t at = address.rfind('@');
    if (at == std::string::npos) return std::nullopt;
    const std::string_view local = std::string_view(address).substr(0, at);
    const std::string_view domain = hostForm(std::string_view(address).substr(at + 1));
    const std::size_t subtreeAt = subtree.rfind('@');
    // A subtree holding '@' is one mailbox: the local part must match exactly, while the domain
    // ignores case.
    if (subtreeAt != std::string::npos) {
        const bool same = local == std::string_view(subtree).substr(0, subtreeAt) &&
                          sameIgnoringCase(domain, hostForm(std::string_view(subtree).substr(subtreeAt + 1)));
        return same ? Coverage::All : Coverage::None;
    }
    // Otherwise "example.com" holds only addresses at that host, and ".example.com" holds those at
    // any of its subdomains.
    return hostWithin(domain, hostForm(subtree), false) ? Coverage::All : Coverage::None;
}

std::optional<std::string> uriHost(const std::string& uri) {
    const std::size_t colon = uri.find(':');
    if (colon == std::string::npos || colon == 0 || uri.compare(colon + 1, 2, "//") != 0) return std::nullopt;
    const std::size_t begin = colon + 3;
    const std::size_t end = std::min(uri.find_first_of("/?#", begin), uri.size());
    std::string authority = uri.substr(begin, end - begin);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    if (authority.empty() || authority[0] == '[') return std::nullopt;
    const std::size_t port = authority.rfind(':');
    if (port != std::string::npos) authority.erase(port);
    const std::string host = asciiLower(std::string(hostForm(authority)));
    if (host.empty()) return std::nullopt;
    // A bracketed IPv6 literal (refused above) or an all-digits-and-dots host gives no host to
    // judge.
    if (host.find_first_not_of("0123456789.") == std::string::npos) return std::nullopt;  // an IPv4 literal
    return host;
}

std::optional<Coverage> uri(const std::string& uri, const std::string& subtree) {
    const std::optional<std::string> host = uriHost(uri);
    if (!host) return std::nullopt;
    return hostWithin(*host, hostForm(subtree), false) ? Coverage::All : Coverage::None;
}

std::optional<Coverage> ipAddress(const unsigned char* address, std::size_t length, const unsigned char* subtree,
                                  std::size_t subtreeLength) {
    if ((length != 4 && length != 16) || (subtreeLength != 8 && subtreeLength != 32)) return std::nullopt;
    // An address of one family meets a subtree of the other, e.g. 4 octets against a 32-octet
    // subtree, so the subtree does not cover it.
    if (subtreeLength != 2 * length) return Coverage::None;  // the other family
    const unsigned char* mask = subtree + length;
    for (std::size_t i = 0; i < length; ++i)
        if ((address[i] & mask[i]) != (subtree[i] & mask[i])) return Coverage::None;
    return Coverage::All;
}

Coverage directoryName(const X509_NAME* name, const X509_NAME* subtree) {
    const std::vector<Rdn> within = relativeNames(subtree);
    const std::vector<Rdn> rdns = relativeNames(name);
    // The subtree must be a leading run of the name's RDNs. An empty subtree therefore covers
    // every name.
    if (within.size() > rdns.size()) return Coverage::None;
    return std::equal(within.begin(), within.end(), rdns.begin()) ? Coverage::All : Coverage::None;
}

bool isWellFormedAddressRange(const unsigned char* subtree, std::size_t length) {
    if (length != 8 && length != 32) return false;
    bool zeroSeen = false;
    for (std::size_t i = length / 2; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool one = (subtree[i] >> bit) & 1;
            if (one && zeroSeen) return false;
            if (!one) zeroSeen = true;
        }
    }
    return true;
}

}  // namespace nameconstraints
