/*
 * Finds a certification path from a leaf to a trust anchor that both the OpenSSL verifier and a
 * trust profile accept. answer() first judges the path the library built. When that fails and the
 * profile is not Library, a Walk drives a depth-first extend(): it takes ranked issuers from
 * candidatesFor() (store and untrusted certificates of the issuer's name), checks each link with
 * signs(), and at an anchor hands the path to tryPath(), which verifies it alone through
 * verifyPath() and applies the profile. Digests, store lookups, candidates, signatures and
 * verifications are cached in members, and certificates fetched from the store are owned by
 * m_held. Bounds on paths, signature checks, candidates, depth, time and cancellation end the walk
 * and are reported as searchStopped.
 */
#include "trust/path_search.h"

#include <algorithm>
#include <tuple>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "x509/certificate_fields.h"
#include "x509/chain_analysis.h"
#include "x509/validity_period.h"

namespace {

// The diagnosis lists this many refused paths of each answer; the rest are counted.
constexpr std::size_t kRefusedKept = 8;

// Borrowed pointers with no reference taken; a null stack gives an empty vector.
std::vector<X509*> asVector(STACK_OF(X509)* stack) {
    std::vector<X509*> certs;
    for (int i = 0; stack && i < sk_X509_num(stack); ++i) certs.push_back(sk_X509_value(stack, i));
    return certs;
}

std::string subjectOf(const X509* cert) { return certfields::x509NameToString(X509_get_subject_name(cert)); }

// Whether two certificates are one as a path counts them: one subject, one key.
bool sameSubjectAndKey(const X509* a, const X509* b) {
    // Equal subject names are not enough: the public keys must also compare equal, and a
    // certificate whose key cannot be read matches nothing.
    if (X509_NAME_cmp(X509_get_subject_name(a), X509_get_subject_name(b)) != 0) return false;
    const EVP_PKEY* keyA = X509_get0_pubkey(a);
    const EVP_PKEY* keyB = X509_get0_pubkey(b);
    const bool same = keyA && keyB && EVP_PKEY_eq(keyA, keyB) == 1;
    ERR_clear_error();
    return same;
}

// 0: the certificate's authority key identifier names the candidate's key;
// 1: one of them says nothing; 2: they differ.
int keyIdentifierRank(X509* cert, X509* candidate) {
    // The lowest rank sorts first in candidatesFor. An issuer whose subject key identifier matches
    // comes first, one where either identifier is missing comes next, and a mismatch comes last.
    const ASN1_OCTET_STRING* authority = X509_get0_authority_key_id(cert);
    const ASN1_OCTET_STRING* subject = X509_get0_subject_key_id(candidate);
    if (!authority || !subject) return 1;
    return ASN1_OCTET_STRING_cmp(authority, subject) == 0 ? 0 : 2;
}

std::string hexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xf];
    }
    return hex;
}

std::string libraryReason(long code, int depth) {
    std::string reason = X509_verify_cert_error_string(code);
    if (depth >= 0) reason += " (at depth " + std::to_string(depth) + ")";
    return reason;
}

}  // namespace

struct PathSearch::Walk {
    TrustProfile profile;
    ProfileAnswer& answer;
    std::string skipped;            // the library's own path when it verified: judged already
    std::string libraryKey;         // the library's own path
    std::vector<X509*> path;        // leaf first
    std::vector<X509*> found;       // the path accepted
    std::string stopped;            // the bound that ended the walk
    std::vector<std::string> notes; // what was left unexplored, for a walk that found nothing
};

PathSearch::PathSearch(X509_STORE* store, STACK_OF(X509)* untrusted, const X509_VERIFY_PARAM* param,
                       RuleContext context, PathSearchBounds bounds)
    : m_store(store), m_untrusted(untrusted), m_param(X509_VERIFY_PARAM_new()), m_context(std::move(context)),
      m_bounds(bounds) {
    if (m_param && param) X509_VERIFY_PARAM_set1(m_param.get(), param);
    // The moment judged is the parameters' check time when USE_CHECK_TIME is set, and the current
    // time otherwise. The same moment ranks issuers by expiry and age.
    m_at = m_param && (X509_VERIFY_PARAM_get_flags(m_param.get()) & X509_V_FLAG_USE_CHECK_TIME) != 0
               ? X509_VERIFY_PARAM_get_time(m_param.get())
               : std::time(nullptr);
    // A zero time in the rule context means none was given, so the rules see the same moment as
    // the search.
    if (m_context.at == 0) m_context.at = m_at;
}

PathSearch::~PathSearch() = default;

// SHA-256 of the certificate, cached per pointer; a failed digest is cached as an empty string.
const std::string& PathSearch::digestOf(X509* cert) {
    auto known = m_digests.find(cert);
    if (known != m_digests.end()) return known->second;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string text;
    if (X509_digest(cert, EVP_sha256(), digest, &length) == 1) text.assign(reinterpret_cast<char*>(digest), length);
    return m_digests.emplace(cert, std::move(text)).first->second;
}

std::string PathSearch::keyOf(const std::vector<X509*>& path) {
    std::string key;
    // The key follows the path's order, so the same certificates in another order give another
    // key.
    for (X509* cert : path) key += digestOf(cert);
    return key;
}

std::string PathSearch::nameKey(const X509_NAME* name) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    const OpenSslBytesPtr owned(der);
    return length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)) : std::string();
}

const std::vector<X509*>& PathSearch::storeCertificates(const X509_NAME* name) {
    const std::string key = nameKey(name);
    auto known = m_stored.find(key);
    if (known != m_stored.end()) return known->second;
    // The cache entry exists before the lookup, so an empty or failed lookup is remembered and not
    // retried.
    std::vector<X509*>& found = m_stored[key];
    // Made on the first lookup: a chain whose first path holds needs none.
    if (!m_lookup) {
        m_lookup.reset(X509_STORE_CTX_new());
        if (m_lookup && !X509_STORE_CTX_init(m_lookup.get(), m_store, nullptr, nullptr)) m_lookup.reset();
    }
    if (!m_lookup) return found;
    // The store hands back its certificates of that subject with references of their own. Moving
    // each into m_held keeps the raw pointers in `found` alive for the life of the search.
    X509StackPtr certs(X509_STORE_CTX_get1_certs(m_lookup.get(), const_cast<X509_NAME*>(name)));
    ERR_clear_error();
    while (certs && sk_X509_num(certs.get()) > 0) {
        X509Ptr cert(sk_X509_shift(certs.get()));
        found.push_back(cert.get());
        m_held.push_back(std::move(cert));
    }
    return found;
}

bool PathSearch::isAnchor(X509* cert) {
    auto known = m_anchors.find(cert);
    if (known != m_anchors.end()) return known->second;
    bool anchor = false;
    // An anchor is the very certificate the store holds, matched by digest, not merely one with
    // the same subject.
    for (X509* stored : storeCertificates(X509_get_subject_name(cert)))
        if (digestOf(stored) == digestOf(cert)) anchor = true;
    m_anchors[cert] = anchor;
    return anchor;
}

const std::vector<PathSearch::Candidate>& PathSearch::issuersNamed(const X509_NAME* name) {
    const std::string key = nameKey(name);
    auto known = m_named.find(key);
    if (known != m_named.end()) return known->second;
    // Store certificates come first and are marked anchors; sent ones with the same subject
    // follow. A digest already seen is not added twice, so a certificate both stored and sent
    // appears once, as an anchor.
    std::vector<Candidate>& all = m_named[key];
    std::map<std::string, std::size_t> seen;  // digest: position in `all`
    const auto add = [&](X509* candidate, bool anchor) {
        const auto [at, fresh] = seen.emplace(digestOf(candidate), all.size());
        if (fresh)
            all.push_back(Candidate{candidate, anchor});
        else if (anchor && !all[at->second].anchor)
            all[at->second] = Candidate{candidate, true};  // what the store holds is an anchor, even when sent too
    };
    for (X509* stored : storeCertificates(name)) {
        m_anchors[stored] = true;
        add(stored, true);
    }
    for (X509* sent : asVector(m_untrusted))
        if (X509_NAME_cmp(X509_get_subject_name(sent), name) == 0) add(sent, isAnchor(sent));
    return all;
}

const std::vector<PathSearch::Candidate>& PathSearch::candidatesFor(X509* cert) {
    auto known = m_candidates.find(cert);
    if (known != m_candidates.end()) return known->second;
    const std::vector<Candidate>& all = issuersNamed(X509_get_issuer_name(cert));

    // The likeliest issuer first: the key the certificate names, a trust
    // anchor, one still valid, the newest.
    using Rank = std::tuple<int, bool, bool, long long, std::size_t>;
    // Tuples compare field by field: key identifier rank, then anchors first (!anchor is false for
    // them), then unexpired, then smaller age, then position as a tie-break. Two otherwise equal
    // candidates issued 10 and 2 days before the moment have ages 864000 and 172800, so the second
    // comes first.
    std::vector<Rank> order;
    order.reserve(all.size());
    const Asn1TimePtr at(ASN1_TIME_set(nullptr, m_at));
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The certificate itself is skipped when it is among the holders of its own issuer name.
        if (all[i].cert == cert) continue;
        int days = 0;
        int seconds = 0;
        // Seconds from the notBefore to the moment judged: the newest has the fewest.
        const long long age = at && ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(all[i].cert), at.get()) == 1
                                  ? static_cast<long long>(days) * 86400 + seconds
                                  : 0;
        order.emplace_back(keyIdentifierRank(cert, all[i].cert), !all[i].anchor, expiredAt(all[i].cert, m_at), age, i);
    }
    // Only the best `kept` are sorted and returned. m_candidatesFound records how many there were,
    // so extend can note the cut.
    const std::size_t kept = std::min(order.size(), static_cast<std::size_t>(m_bounds.maxCandidatesPerCertificate));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end());
    std::vector<Candidate> sorted;
    for (std::size_t i = 0; i < kept; ++i) sorted.push_back(all[std::get<4>(order[i])]);
    m_candidatesFound[cert] = order.size();
    return m_candidates.emplace(cert, std::move(sorted)).first->second;
}

// Each issuer and certificate pair is verified once, and a cached answer costs nothing from the
// signature budget. Once the budget is spent, the walk's stop reason is set and `bounded` tells
// extend to end the whole search.
bool PathSearch::signs(Walk& walk, X509* issuer, X509* cert, bool& bounded) {
    const auto link = std::make_pair(static_cast<const X509*>(issuer), static_cast<const X509*>(cert));
    auto known = m_signatures.find(link);
    if (known != m_signatures.end()) return known->second;
    if (walk.answer.signatureChecks >= m_bounds.maxSignatureChecks) {
        walk.stopped = "after " + std::to_string(m_bounds.maxSignatureChecks) + " signature checks";
        bounded = true;
        return false;
    }
    ++walk.answer.signatureChecks;
    EVP_PKEY* key = X509_get0_pubkey(issuer);  // borrowed
    const bool verified = key && X509_verify(cert, key) == 1;
    ERR_clear_error();
    m_signatures[link] = verified;
    return verified;
}

// Verifies a path (leaf first, anchor last) on its own, cached by the path's key.
const PathSearch::Verified& PathSearch::verifyPath(const std::vector<X509*>& path) {
    const std::string key = keyOf(path);
    auto known = m_verified.find(key);
    if (known != m_verified.end()) return known->second;
    Verified result;
    // A store of the path's anchor alone and its intermediates alone: the
    // library can build no path but this one.
    X509StorePtr anchor(X509_STORE_new());
    X509StackPtr intermediates(sk_X509_new_null());
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (anchor && intermediates && context && X509_STORE_add_cert(anchor.get(), path.back()) == 1) {
        // Everything between the leaf and the anchor goes in as an intermediate, each with its own
        // reference; a two-certificate path has none.
        for (std::size_t i = 1; i + 1 < path.size(); ++i)
            X509_add_cert(intermediates.get(), path[i], X509_ADD_FLAG_UP_REF);
        if (X509_STORE_CTX_init(context.get(), anchor.get(), path.front(), intermediates.get())) {
            prepareVerification(context.get(), m_param.get());
            // An anchor need not be self-signed: any certificate of the trust store is one.
            X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(context.get()), X509_V_FLAG_PARTIAL_CHAIN);
            X509_verify_cert(context.get());
            result.code = X509_STORE_CTX_get_error(context.get());
            result.errorDepth = result.code == X509_V_OK ? -1 : X509_STORE_CTX_get_error_depth(context.get());
            X509StackPtr built(X509_STORE_CTX_get1_chain(context.get()));
            // The library's chain holds references of its own; the search's pointers stay valid.
            for (X509* cert : asVector(built.get()))
                for (X509* mine : path)
                    if (X509_cmp(mine, cert) == 0) {
                        result.chain.push_back(mine);
                        break;
                    }
        }
    }
    ERR_clear_error();
    // When the context could not be set up, or the library's chain does not map back onto every
    // certificate of the path, the path itself is what the rules judge.
    if (result.chain.size() != path.size()) result.chain = path;
    return m_verified.emplace(key, std::move(result)).first->second;
}

// Once a reason is set it stays, so every later call reports stopped. Cancellation is tested
// before the deadline.
bool PathSearch::stopped(Walk& walk) const {
    if (!walk.stopped.empty()) return true;
    if (m_bounds.limit.isCancelled())
        walk.stopped = "when the check was cancelled";
    else if (netwait::Clock::now() >= m_bounds.limit.deadline)
        walk.stopped = "when the check's time ran out";
    return !walk.stopped.empty();
}

PathSearch::Step PathSearch::tryPath(Walk& walk) {
    const std::string key = keyOf(walk.path);
    // When the library's own path verified, answer has judged it already; Go moves on to the next
    // candidate.
    if (key == walk.skipped) return Step::Go;
    if (walk.answer.pathsTried >= m_bounds.maxPaths) {
        walk.stopped = "after " + std::to_string(m_bounds.maxPaths) + " candidate paths";
        return Step::Done;
    }
    ++walk.answer.pathsTried;
    const Verified& verified = verifyPath(walk.path);
    std::string reason;
    // A path the library refuses takes the library's reason. One it accepts is checked against the
    // profile, and the first rule broken becomes the reason.
    if (verified.code != X509_V_OK) {
        reason = libraryReason(verified.code, verified.errorDepth);
    } else {
        const std::vector<RuleViolation> broken = checkProfile(walk.profile, verified.chain, true, m_context);
        if (broken.empty()) {
            walk.found = verified.chain;
            return Step::Done;
        }
        reason = broken.front().text;
    }
    ProfileAnswer& answer = walk.answer;
    // The library's own path refused again for the same reason is listed once.
    if (key == walk.libraryKey && !answer.refused.empty() && answer.refused.front().reason == reason) return Step::Go;
    if (answer.refused.size() >= kRefusedKept) {
        ++answer.refusedNotKept;
        return Step::Go;
    }
    RefusedPath refused;
    for (X509* cert : walk.path) {
        refused.subjects.push_back(subjectOf(cert));
        refused.sha256.push_back(hexOf(digestOf(cert)));
    }
    refused.reason = reason;
    answer.refused.push_back(std::move(refused));
    return Step::Go;
}

PathSearch::Step PathSearch::extend(Walk& walk) {
    // Depth-first: Done from any level ends the whole search, while Go lets the caller try its
    // next candidate.
    if (stopped(walk)) return Step::Done;
    X509* top = walk.path.back();
    // A path reaching an anchor is tried and not extended, even when that anchor is the leaf
    // itself.
    if (isAnchor(top)) return tryPath(walk);
    // The leaf, the intermediates allowed, and an anchor still to come.
    if (walk.path.size() >= static_cast<std::size_t>(m_context.maxDepth) + 2) {
        const std::string note = "paths with more than " + std::to_string(m_context.maxDepth) +
                                 " intermediates were not followed";
        if (std::find(walk.notes.begin(), walk.notes.end(), note) == walk.notes.end()) walk.notes.push_back(note);
        return Step::Go;
    }
    const std::vector<Candidate>& candidates = candidatesFor(top);
    const std::size_t found = m_candidatesFound[top];
    if (found > candidates.size()) {
        const std::string note = "only the first " + std::to_string(candidates.size()) + " of " +
                                 std::to_string(found) + " candidate issuers of " + subjectOf(top) +
                                 " were considered";
        if (std::find(walk.notes.begin(), walk.notes.end(), note) == walk.notes.end()) walk.notes.push_back(note);
    }
    for (const Candidate& candidate : candidates) {
        if (stopped(walk)) return Step::Done;
        // A certificate (its subject and key) once per path: cycles end.
        const bool onPath = std::any_of(walk.path.begin(), walk.path.end(),
                                        [&](X509* used) { return sameSubjectAndKey(used, candidate.cert); });
        if (onPath) continue;
        bool bounded = false;
        // The candidate's key must verify the top certificate's signature. A failure skips only
        // this candidate, unless the signature budget ran out.
        if (!signs(walk, candidate.cert, top, bounded)) {
            if (bounded) return Step::Done;
            continue;
        }
        // walk.path holds the branch being explored; an accepted path has been copied into
        // walk.found before the pop.
        walk.path.push_back(candidate.cert);
        const Step step = extend(walk);
        walk.path.pop_back();
        if (step == Step::Done) return step;
    }
    return Step::Go;
}

// Judges the leaf under one profile: first the library's path, then a search for another. `chosen`
// and `anchored`, when given, receive the path settled on (with its own references) and whether it
// ends at an anchor.
ProfileAnswer PathSearch::answer(TrustProfile profile, X509* leaf, const LibraryPath& library, X509StackPtr* chosen,
                                 bool* anchored) {
    ProfileAnswer answer;
    answer.profile = profile;
    answer.judged = leaf != nullptr;
    if (!leaf) return answer;
    std::vector<X509*> libraryPath = asVector(library.path);
    // A library that built no path leaves the leaf alone to be judged.
    if (libraryPath.empty()) libraryPath.push_back(leaf);
    const bool libraryAnchored = library.code == X509_V_OK;
    answer.libraryCode = library.code;
    answer.errorDepth = library.errorDepth;
    answer.violations = checkProfile(profile, libraryPath, libraryAnchored, m_context);
    const auto describe = [&](const std::vector<X509*>& path) {
        answer.pathSubjects.clear();
        answer.pathSha256.clear();
        for (X509* cert : path) {
            answer.pathSubjects.push_back(subjectOf(cert));
            answer.pathSha256.push_back(hexOf(digestOf(cert)));
        }
    };
    // hand replaces any earlier path in `chosen`, so the caller ends with the path the answer
    // finally describes.
    const auto hand = [&](const std::vector<X509*>& path, bool endsAtAnchor) {
        if (anchored) *anchored = endsAtAnchor;
        if (!chosen) return;
        chosen->reset(sk_X509_new_null());
        for (X509* cert : path)
            if (*chosen) X509_add_cert(chosen->get(), cert, X509_ADD_FLAG_UP_REF);
    };
    describe(libraryPath);
    hand(libraryPath, libraryAnchored);
    if (libraryAnchored && answer.violations.empty()) {
        answer.trusted = true;
        return answer;
    }
    // The reason is the first rule broken when the library verified, and the library's error text
    // without depth otherwise.
    answer.reason = libraryAnchored ? answer.violations.front().text : X509_verify_cert_error_string(library.code);
    if (profile == TrustProfile::Library) return answer;

    RefusedPath first;
    for (X509* cert : libraryPath) first.subjects.push_back(subjectOf(cert));
    first.sha256 = answer.pathSha256;
    // This first refused entry carries the depth when the library refused the path.
    first.reason = libraryAnchored ? answer.reason : libraryReason(library.code, library.errorDepth);
    answer.refused.push_back(std::move(first));

    // A path the library verified and the profile refused needs no second
    // verification; one the library refused may still hold with its top as
    // the anchor (an intermediate the store trusts).
    Walk walk{profile, answer, libraryAnchored ? keyOf(libraryPath) : std::string(), keyOf(libraryPath), {leaf},
              {}, {}, {}};
    extend(walk);
    if (!walk.found.empty()) {
        answer.trusted = true;
        answer.reason.clear();
        answer.violations.clear();
        answer.libraryCode = X509_V_OK;
        answer.errorDepth = -1;
        // otherPath tells whether the accepted path differs from the library's own.
        answer.otherPath = keyOf(walk.found) != keyOf(libraryPath);
        describe(walk.found);
        hand(walk.found, true);
        answer.searchStopped.clear();
        return answer;
    }
    answer.searchStopped = walk.stopped;
    // A bound that ended the walk is reported first. Without one, the first note on what was left
    // unexplored explains why nothing was found.
    if (answer.searchStopped.empty() && !walk.notes.empty()) answer.searchStopped = walk.notes.front();
    return answer;
}
