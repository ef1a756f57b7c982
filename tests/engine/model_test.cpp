// Result records, shared certificate handles and the diagnostic sink.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "log_capture.h"
#include "velkor/certificate_info.h"
#include "velkor/debug_log.h"
#include "velkor/openssl_handles.h"
#include "velkor/ssl_checker.h"

namespace {

// Sets every field to a non-default value, so a copy that drops any field shows up in
// `expectSameInfo`.
CertificateInfo filledInfo() {
    CertificateInfo info;
    info.subject = "CN=leaf";
    info.issuer = "CN=ca";
    info.serialNumber = "03A1FF";
    info.validFrom = "2025-01-01 00:00:00";
    info.validTo = "2026-01-01 00:00:00";
    info.remainingValidity = "17 days";
    info.signatureAlgorithm = "sha256WithRSAEncryption";
    info.publicKeyAlgorithm = "RSA";
    info.publicKeyBits = 2048;
    info.thumbprint = "0a1f";
    info.subjectAltNames = {"a.example", "b.example"};
    info.ocspChecked = true;
    info.ocspStatus = "Good";
    info.ocspResponderUrl = "http://127.0.0.1/ocsp";
    info.ocspResponseTime = "3ms";
    return info;
}

// Compares the fifteen fields one by one, so a failure names the field that differs.
void expectSameInfo(const CertificateInfo& a, const CertificateInfo& b) {
    EXPECT_EQ(a.subject, b.subject);
    EXPECT_EQ(a.issuer, b.issuer);
    EXPECT_EQ(a.serialNumber, b.serialNumber);
    EXPECT_EQ(a.validFrom, b.validFrom);
    EXPECT_EQ(a.validTo, b.validTo);
    EXPECT_EQ(a.remainingValidity, b.remainingValidity);
    EXPECT_EQ(a.signatureAlgorithm, b.signatureAlgorithm);
    EXPECT_EQ(a.publicKeyAlgorithm, b.publicKeyAlgorithm);
    EXPECT_EQ(a.publicKeyBits, b.publicKeyBits);
    EXPECT_EQ(a.thumbprint, b.thumbprint);
    EXPECT_EQ(a.subjectAltNames, b.subjectAltNames);
    EXPECT_EQ(a.ocspChecked, b.ocspChecked);
    EXPECT_EQ(a.ocspStatus, b.ocspStatus);
    EXPECT_EQ(a.ocspResponderUrl, b.ocspResponderUrl);
    EXPECT_EQ(a.ocspResponseTime, b.ocspResponseTime);
}

TEST(ResultRecords, StartEmpty) {
    const CertificateInfo info;
    expectSameInfo(info, CertificateInfo{});
    // Walks pointers to every string field so each one is checked for emptiness in a single loop.
    for (const std::string* text :
         {&info.subject, &info.issuer, &info.serialNumber, &info.validFrom, &info.validTo,
          &info.remainingValidity, &info.signatureAlgorithm, &info.publicKeyAlgorithm, &info.thumbprint,
          &info.ocspStatus, &info.ocspResponderUrl, &info.ocspResponseTime}) {
        EXPECT_TRUE(text->empty());
    }
    EXPECT_TRUE(info.subjectAltNames.empty());
    EXPECT_EQ(info.publicKeyBits, 0);
    EXPECT_FALSE(info.ocspChecked);

    const CertificateChain chain;
    EXPECT_TRUE(chain.certificates.empty());
    EXPECT_FALSE(chain.hasChain);
    EXPECT_FALSE(chain.isTrusted);
}

TEST(ResultRecords, CopiesAreIndependentValues) {
    CertificateChain original;
    original.certificates = {filledInfo(), filledInfo()};
    // Makes the two entries differ, so losing or reordering one in the copy would show.
    original.certificates[1].subject = "CN=ca";
    original.hasChain = true;
    original.isTrusted = true;

    CertificateChain copy = original;
    // Changes the copy's first entry, its length and its flag; the checks below prove the original
    // kept its own vector, names and flag.
    copy.certificates[0].subjectAltNames.push_back("c.example");
    copy.certificates.pop_back();
    copy.isTrusted = false;

    ASSERT_EQ(original.certificates.size(), 2u);
    EXPECT_EQ(original.certificates[0].subjectAltNames.size(), 2u);
    EXPECT_EQ(original.certificates[1].subject, "CN=ca");
    EXPECT_TRUE(original.isTrusted);

    CertificateChain assigned;
    // Copy assignment into an existing record must give the same values as the copy constructor.
    assigned = original;
    ASSERT_EQ(assigned.certificates.size(), 2u);
    expectSameInfo(assigned.certificates[0], filledInfo());
    EXPECT_TRUE(assigned.hasChain);
    EXPECT_TRUE(assigned.isTrusted);

    // Only the moved-to record is checked; the state left in `assigned` is not relied on.
    CertificateChain moved = std::move(assigned);
    ASSERT_EQ(moved.certificates.size(), 2u);
    expectSameInfo(moved.certificates[0], filledInfo());
}

// An otherwise empty certificate with just a common name, enough to tell handles apart.
X509Handle newHandle(const char* commonName) {
    X509Ptr cert(X509_new());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // `release` hands the certificate to the handle, so only X509Deleter frees it.
    return X509Handle(cert.release(), X509Deleter{});
}

std::string commonNameOf(const X509Handle& handle) {
    // Zero-filled, so a name that cannot be read gives an empty string; longer names are cut to
    // fit 64 bytes.
    char buffer[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(handle.get()), NID_commonName, buffer, sizeof buffer);
    return buffer;
}

TEST(CertificateHandles, CopyKeepsCertificateAliveAfterOriginalGoes) {
    X509Handle original = newHandle("kept");
    X509Handle copy = original;
    // After the original lets go, the copy is the only owner (use count 1) and the certificate is
    // still readable.
    original.reset();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy.use_count(), 1);
    EXPECT_EQ(commonNameOf(copy), "kept");
}

TEST(CertificateHandles, DeleterIgnoresNull) {
    // Calling the deleter on null directly, and holding a null handle, must both work without a
    // crash.
    X509Deleter{}(nullptr);
    X509Handle empty(nullptr, X509Deleter{});
    EXPECT_FALSE(empty);
}

TEST(CertificateHandles, NewEngineHoldsNothing) {
    SSLChecker checker;
    EXPECT_TRUE(checker.certificateHandles().empty());
    EXPECT_TRUE(checker.sslTrace().empty());
}

TEST(DebugLog, DiscardsWithoutSink) {
    // An empty sink discards lines; the capture made afterwards proves the line was not kept for a
    // later sink.
    setDebugLogSink({});
    debugLog("nobody listens");  // must simply return
    LogCapture capture;
    EXPECT_TRUE(capture.lines().empty());
}

TEST(DebugLog, RedirectedSinkSeesEveryLineFromEveryThread) {
    LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // 4 threads writing 250 lines each give 1000 lines, 250 per thread name, with none
            // lost or merged.
            for (int i = 0; i < kLinesPerThread; ++i) debugLog("thread " + std::to_string(t));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(capture.count("thread " + std::to_string(t)), kLinesPerThread);
    EXPECT_EQ(capture.lines().size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
}

TEST(DebugLog, CaptureRestoresPreviousSink) {
    LogCapture outer;
    {
        // The inner capture takes over while it lives and on leaving scope gives the sink back to
        // `outer`, which therefore sees "outer" but never "inner".
        LogCapture inner;
        debugLog("inner");
        EXPECT_EQ(inner.count("inner"), 1u);
    }
    debugLog("outer");
    EXPECT_EQ(outer.count("outer"), 1u);
    EXPECT_EQ(outer.count("inner"), 0u);
}

}  // namespace
