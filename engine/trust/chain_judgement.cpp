/*
 * Judges one presented chain under the library, browser and strict profiles, then picks the path
 * that revocation checks and that findings are read from. judgeChain puts the presented and
 * fetched certificates into one untrusted pool and gives it to a PathSearch. It asks that search
 * for the three answers in turn. The selected profile decides the revocation path: its own path,
 * anchored, when it is trusted, else the library's path, not anchored. Findings are checked on the
 * path relied on when the selected profile is trusted, else on the presented chain.
 */
#include "trust/chain_judgement.h"

#include "x509/certificate_fields.h"

namespace {

// A null stack gives an empty vector. The pointers are borrowed from the stack, and no reference
// is taken on them.
std::vector<X509*> asVector(STACK_OF(X509)* stack) {
    std::vector<X509*> certs;
    for (int i = 0; stack && i < sk_X509_num(stack); ++i) certs.push_back(sk_X509_value(stack, i));
    return certs;
}

// Each certificate is added with X509_ADD_FLAG_UP_REF, so the copy holds its own references. If
// sk_X509_new_null fails, a null handle comes back and nothing is added.
X509StackPtr copyOf(STACK_OF(X509)* stack) {
    X509StackPtr copy(sk_X509_new_null());
    for (X509* cert : asVector(stack))
        if (copy) X509_add_cert(copy.get(), cert, X509_ADD_FLAG_UP_REF);
    return copy;
}

}  // namespace

ChainJudgement judgeChain(const ChainJudgementInput& input) {
    ChainJudgement result;
    TrustJudgement& j = result.judgement;
    j.selected = input.selected;
    X509* leaf = input.presented && sk_X509_num(input.presented) > 0 ? sk_X509_value(input.presented, 0) : nullptr;
    // With no leaf there is nothing to judge, so the result carries only the selected profile and
    // default answers.
    if (!leaf) return result;

    // The search takes its issuers from everything the server sent and everything fetched.
    X509StackPtr untrusted = copyOf(input.presented);
    for (X509* cert : asVector(input.fetched))
        if (untrusted) X509_add_cert(untrusted.get(), cert, X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP);
    PathSearch search(input.store, untrusted.get(), input.param, input.context, input.bounds);
    if (input.atGiven) j.at = certfields::asn1TimeToString(Asn1TimePtr(ASN1_TIME_set(nullptr, search.at())).get());

    X509StackPtr libraryPath;
    X509StackPtr browserPath;
    X509StackPtr strictPath;
    bool browserAnchored = false;
    bool strictAnchored = false;
    j.library = search.answer(TrustProfile::Library, leaf, input.library, &libraryPath);
    j.browser = search.answer(TrustProfile::Browser, leaf, input.library, &browserPath, &browserAnchored);
    j.strict = search.answer(TrustProfile::Strict, leaf, input.library, &strictPath, &strictAnchored);

    // The library path is the default, so any profile other than Browser or Strict reads it.
    X509StackPtr* selectedPath = &libraryPath;
    if (input.selected == TrustProfile::Browser) selectedPath = &browserPath;
    if (input.selected == TrustProfile::Strict) selectedPath = &strictPath;
    const bool selectedTrusted = j.selectedAnswer().trusted;
    if (selectedTrusted) {
        result.revocationPath = copyOf(selectedPath->get());
        result.revocationAnchored = true;
    } else {
        result.revocationPath = copyOf(input.library.path);
        result.revocationAnchored = false;
    }

    // What matters to an administrator, on the path relied on, else on what was presented.
    RuleContext context = input.context;
    // Rules judge at the same moment the search used, so a given time governs both.
    context.at = search.at();
    j.findings = selectedTrusted ? checkFindings(asVector(selectedPath->get()), true, context)
                                 : checkFindings(asVector(input.presented), false, context);
    return result;
}
