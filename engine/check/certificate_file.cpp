/*
 * Reads certificates from PEM, DER or PKCS#7 bytes and explains why a file yielded fewer
 * certificates than it appears to hold. When asked to, it also judges the chain that the first
 * certificate builds. inspectCertificateFile parses the bytes, gets a problem text from
 * certificateFileProblem and turns each certificate into display info. It then hands the
 * certificates to diagnoseChain, which verifies them against the configured anchors or the shared
 * program store, compares the chain in the file with the chain that was built, and runs the
 * profile judgement. trustAnchorsFrom uses the same parsing and problem text to build an X509
 * store, and returns null whenever a problem is found.
 */
#include "velkor/certificate_file.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "trust/chain_judgement.h"
#include "trust/trust_directory.h"
#include "trust/trust_store.h"
#include "velkor/certificate_parsing.h"
#include "velkor/openssl_handles.h"
#include "x509/certificate_fields.h"
#include "x509/chain_analysis.h"
#include "x509/validity_period.h"

namespace {

using Pkcs7Ptr = std::unique_ptr<PKCS7, ossl::Deleter<PKCS7_free>>;

std::string certificates(std::size_t count) {
    // Exactly one takes the singular: "1 certificate", "2 certificates".
    return std::to_string(count) + (count == 1 ? " certificate" : " certificates");
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // Matches never overlap, because each search resumes after the previous match; e.g. "aaaa"
    // holds "aa" twice, not three times.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Why PEM text gave fewer certificates than it holds: the reader stops at
// the first block it cannot read.
std::string pemProblem(const std::string& bytes, std::size_t parsed) {
    // More BEGIN than END markers means a block was cut off; e.g. three BEGINs, two ENDs and two
    // parsed certificates give "breaks off after 2 certificates".
    if (occurrences(bytes, "-----BEGIN ") > occurrences(bytes, "-----END "))
        return "breaks off after " + certificates(parsed) + ": a PEM block has no END line (truncated?)";
    // Only these three certificate headers count as blocks; keys and other PEM blocks play no part
    // in the comparison.
    const std::size_t blocks = occurrences(bytes, "-----BEGIN CERTIFICATE-----") +
                               occurrences(bytes, "-----BEGIN X509 CERTIFICATE-----") +
                               occurrences(bytes, "-----BEGIN TRUSTED CERTIFICATE-----");
    // A PKCS#7 block holds any number of certificates: nothing to count against.
    if (occurrences(bytes, "-----BEGIN PKCS7-----") == 0 && parsed < blocks)
        return "only " + std::to_string(parsed) + " of its " + std::to_string(blocks) +
               " certificate blocks could be read (damaged or truncated)";
    // Empty means there is nothing to report; a file with no certificate at all is caught by the
    // caller.
    return {};
}

// Whether DER bytes were read to their end: certificates back to back must
// fill the file, unless it is one PKCS#7 bundle.
bool derComplete(const std::string& bytes, const std::vector<X509Ptr>& parsed) {
    std::size_t consumed = 0;
    // Each certificate's encoded length is summed, and a failed encoding (a negative length)
    // counts as zero; a sum equal to the file size means the certificates sat back to back and
    // filled it.
    for (const X509Ptr& cert : parsed) consumed += static_cast<std::size_t>(std::max(0, i2d_X509(cert.get(), nullptr)));
    if (consumed == bytes.size()) return true;
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* cursor = begin;
    // Otherwise the whole file must parse as one PKCS#7 structure ending exactly at its last byte;
    // any trailing bytes make it incomplete.
    const Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &cursor, static_cast<long>(bytes.size())));
    // A failed PKCS#7 parse leaves errors on the queue, which are cleared so they do not show up
    // in later output.
    ERR_clear_error();
    return bundle && cursor == begin + bytes.size();
}

// The chain built from the first certificate, as a client would build a
// server's from what the server sent and what it trusts, judged as a
// server's chain is.
void diagnoseChain(const std::vector<X509Handle>& certificates, const std::string& host,
                   const TrustSettings& settings, CheckDiagnosis& d) {
    // The stack takes its own reference to each certificate; if the stack could not be allocated,
    // the adds are skipped and the check fails below.
    X509StackPtr inFile(sk_X509_new_null());
    for (const X509Handle& cert : certificates)
        if (inFile) X509_add_cert(inFile.get(), cert.get(), X509_ADD_FLAG_UP_REF);
    X509StorePtr store;
    // Given anchors are shared by taking a reference that the store handle later releases; if that
    // reference cannot be taken, store stays empty and the check fails instead of falling back to
    // the program's store.
    if (settings.anchors && X509_STORE_up_ref(settings.anchors.get()) == 1)
        store.reset(settings.anchors.get());
    else if (!settings.anchors)
        store = sharedTrustStore(programTrustDirectory());
    if (!inFile || !store) {
        d.failure = CheckFailure{FailureStage::Internal, "Failed to load system certificates"};
        return;
    }
    // Which program trust folder the store came from is recorded for the report.
    d.trustFolder = trustFolderOf(store.get());
    // The settings' depth and optional as-of time are copied into the verification parameters.
    const X509VerifyParamPtr param = verificationParameters(settings);
    if (!param) {
        d.failure = CheckFailure{FailureStage::Internal, "Out of memory"};
        return;
    }
    // at is 0 when no time was given; atGiven below tells the judgement which of the two cases
    // applies.
    const std::time_t at = settings.at.value_or(0);
    // The first certificate is the leaf; the caller only gets here after making sure the list is
    // not empty.
    X509* leaf = certificates.front().get();
    ChainVerification verified = verifyAsServerCertificate(store.get(), leaf, inFile.get(), param.get());
    d.trust.code = verified.code;
    d.trust.text = X509_verify_cert_error_string(verified.code);
    d.trust.trusted = verified.code == X509_V_OK;
    d.trust.errorDepth = verified.errorDepth;

    d.chain = analyseChains(inFile.get(), verified.chain.get(), nullptr, at);
    // When verification stopped for lack of an issuer, the top of the partial chain is the
    // certificate whose issuer is missing; a self-signed top is a root that is simply not trusted,
    // so it is not reported as a missing intermediate.
    const bool issuerMissing = verified.code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                               verified.code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
    if (issuerMissing && verified.chain && sk_X509_num(verified.chain.get()) > 0) {
        X509* top = sk_X509_value(verified.chain.get(), sk_X509_num(verified.chain.get()) - 1);
        if (X509_self_signed(top, 0) != 1) {
            d.chain.missingIssuerOf = certfields::x509NameToString(X509_get_subject_name(top));
            d.chain.missingIntermediate = true;
        }
        // Clears whatever the self-signed check left on the error queue.
        ERR_clear_error();
    }
    d.validity = summariseValidity(d.chain);
    // Without a host the name is not checked: the file's chain alone is judged.
    if (!host.empty()) d.hostName = checkHostName(leaf, host);

    ChainJudgementInput input;
    input.presented = inFile.get();
    input.store = store.get();
    input.param = param.get();
    // The judgement gets the library's own path, code and depth beside the presented certificates,
    // so the profiles can compare their answers with it.
    input.library = LibraryPath{verified.chain.get(), verified.code, verified.errorDepth};
    input.context = RuleContext{d.hostName.checkedName, at, settings.maxDepth};
    input.selected = settings.profile;
    input.atGiven = settings.at.has_value();
    // Only the judgement is kept; the rest of what judgeChain returns is dropped.
    d.judgement = judgeChain(input).judgement;
}

}  // namespace

// Returns a null handle when allocation fails; callers report that as out of memory.
X509VerifyParamPtr verificationParameters(const TrustSettings& settings) {
    X509VerifyParamPtr param(X509_VERIFY_PARAM_new());
    if (!param) return param;
    X509_VERIFY_PARAM_set_depth(param.get(), settings.maxDepth);
    if (settings.at) X509_VERIFY_PARAM_set_time(param.get(), *settings.at);
    return param;
}

TrustAnchors trustAnchorsFrom(const std::string& bytes, std::string& problem) {
    ERR_clear_error();
    std::vector<X509Ptr> parsed = parseCertificates(bytes);
    // Any BEGIN marker makes the bytes count as PEM, and PEM completeness is judged by marker
    // counts, so derComplete only runs for non-PEM bytes that gave at least one certificate.
    const bool pem = bytes.find("-----BEGIN ") != std::string::npos;
    problem = certificateFileProblem(bytes, pem, parsed.size(), pem || parsed.empty() || derComplete(bytes, parsed));
    if (parsed.empty()) return nullptr;
    TrustAnchors anchors(X509_STORE_new(), X509_STORE_free);
    for (const X509Ptr& cert : parsed)
        if (anchors && X509_STORE_add_cert(anchors.get(), cert.get()) != 1) ERR_clear_error();  // a duplicate
    if (!anchors) problem = "Out of memory";
    // Anchors come back only when there is no problem, so a partly readable file gives null with
    // the problem set.
    return problem.empty() ? anchors : nullptr;
}

std::string certificateFileProblem(const std::string& bytes, bool pem, std::size_t parsed, bool complete) {
    // Checks run in a fixed order (empty bytes, then PEM marker counts or DER completeness, then
    // no certificate at all), and the first that applies gives the text.
    if (bytes.empty()) return "is empty";
    if (pem) {
        if (std::string problem = pemProblem(bytes, parsed); !problem.empty()) return problem;
    } else if (parsed > 0 && !complete) {
        return "breaks off after " + certificates(parsed) + ": the rest is not a certificate (damaged or truncated)";
    }
    if (parsed == 0)
        return pem ? "holds no certificate (its PEM blocks are something else)"
                   : "holds no certificate (neither PEM, DER nor PKCS#7)";
    return {};
}

CertificateFileContents inspectCertificateFile(const std::string& name, const std::string& bytes, bool diagnose,
                                               const std::string& host, const TrustSettings& settings) {
    ERR_clear_error();
    CertificateFileContents contents;
    contents.diagnosis.file = name;
    std::vector<X509Ptr> parsed = parseCertificates(bytes);
    const bool pem = bytes.find("-----BEGIN ") != std::string::npos;
    contents.problem =
        certificateFileProblem(bytes, pem, parsed.size(), pem || parsed.empty() || derComplete(bytes, parsed));

    contents.certificates.reserve(parsed.size());
    contents.chain.certificates.reserve(parsed.size());
    for (X509Ptr& cert : parsed) {
        contents.chain.certificates.push_back(certfields::extractCertificateInfo(cert.get()));
        // Each certificate's ownership moves into the handle list, so parsed holds only nulls
        // after the loop.
        contents.certificates.emplace_back(cert.release(), X509Deleter{});
    }
    // With no certificate the problem becomes the failure; a file that gave some certificates goes
    // on to diagnosis even with a problem, which stays in contents.problem.
    if (contents.certificates.empty()) {
        contents.diagnosis.failure = CheckFailure{FailureStage::Input, contents.problem};
        return contents;
    }
    contents.chain.hasChain = true;
    if (diagnose) diagnoseChain(contents.certificates, host, settings, contents.diagnosis);
    // Without diagnosis nothing was judged, so isTrusted falls back to the default library
    // verdict.
    contents.chain.isTrusted = isTrusted(contents.diagnosis);
    ERR_clear_error();
    return contents;
}
