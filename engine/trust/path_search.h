#pragma once

// Other paths to a trust anchor when the library's own path is refused, by
// the library or by a profile's rules: the candidate issuers of each
// certificate by subject name, from what the server sent, what was fetched
// and the trust store, walked depth first with backtracking. Each complete
// path is verified by the library exactly as it stands, then by the
// profile's rules; the first that both accept is the answer.

#include <cstddef>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include "net/network_wait.h"
#include "trust/profile_rules.h"
#include "velkor/openssl_handles.h"
#include "velkor/trust_judgement.h"

/// What bounds one profile's search; the bound that stops it is named in its answer.
struct PathSearchBounds {
    int maxPaths = 32;                     // candidate paths verified
    int maxSignatureChecks = 512;          // signatures checked to prune links
    int maxCandidatesPerCertificate = 32;  // candidate issuers looked at for one certificate
    netwait::WaitLimit limit{netwait::Clock::time_point::max(), nullptr};  // the check's deadline and cancel
};

/// The library's own answer: the path it built and what it said of it.
struct LibraryPath {
    STACK_OF(X509)* path = nullptr;  // leaf first, as far as it was built
    long code = X509_V_ERR_UNSPECIFIED;
    int errorDepth = -1;
};

class PathSearch {
public:
    /// `untrusted`: the certificates the server sent (leaf first) and those
    /// fetched; `store`: the trust anchors; `param`: the parameters of the
    /// library's own verification (time, depth), applied to every path.
    PathSearch(X509_STORE* store, STACK_OF(X509)* untrusted, const X509_VERIFY_PARAM* param, RuleContext context,
               PathSearchBounds bounds = {});
    ~PathSearch();
    PathSearch(const PathSearch&) = delete;
    PathSearch& operator=(const PathSearch&) = delete;

    /// The answer of `profile` about `leaf`: the library's own path when the
    /// library and the profile accept it, else the first other path both
    /// accept, else refused with the reason of the library's path. `chosen`
    /// (when given) gets the path answered with, leaf first, and whether it
    /// ends at a trust anchor.
    ProfileAnswer answer(TrustProfile profile, X509* leaf, const LibraryPath& library, X509StackPtr* chosen = nullptr,
                         bool* anchored = nullptr);

    /// The moment every path is verified at.
    std::time_t at() const { return m_at; }

private:
    struct Candidate {
        X509* cert;
        bool anchor;
    };
    struct Verified {
        long code = X509_V_ERR_UNSPECIFIED;
        int errorDepth = -1;
        std::vector<X509*> chain;  // as the library built it, leaf first
    };
    struct Walk;
    enum class Step { Go, Done };

    Step extend(Walk& walk);
    Step tryPath(Walk& walk);
    bool stopped(Walk& walk) const;
    const std::vector<Candidate>& candidatesFor(X509* cert);
    const std::vector<Candidate>& issuersNamed(const X509_NAME* name);
    static std::string nameKey(const X509_NAME* name);
    bool isAnchor(X509* cert);
    bool signs(Walk& walk, X509* issuer, X509* cert, bool& bounded);
    const Verified& verifyPath(const std::vector<X509*>& path);
    const std::vector<X509*>& storeCertificates(const X509_NAME* name);
    const std::string& digestOf(X509* cert);
    std::string keyOf(const std::vector<X509*>& path);

    X509_STORE* m_store;
    STACK_OF(X509)* m_untrusted;
    X509VerifyParamPtr m_param;
    RuleContext m_context;
    PathSearchBounds m_bounds;
    std::time_t m_at = 0;
    X509StoreCtxPtr m_lookup;       // for the store's lookups by subject name
    std::vector<X509Ptr> m_held;    // what the store's lookups returned, kept for the search's pointers
    std::map<const X509*, std::vector<Candidate>> m_candidates;  // ordered and bounded, per certificate
    std::map<std::string, std::vector<Candidate>> m_named;      // every certificate of one subject name (DER)
    std::map<const X509*, std::size_t> m_candidatesFound;  // before the per-certificate bound
    std::map<const X509*, bool> m_anchors;
    std::map<std::pair<const X509*, const X509*>, bool> m_signatures;
    std::map<std::string, Verified> m_verified;
    std::map<const X509*, std::string> m_digests;
    std::map<std::string, std::vector<X509*>> m_stored;  // the store's certificates by subject name (DER)
};
