// Field extraction of a typical server certificate, measured against the
// library's own full text dump of the same certificate (X509_print_ex). The
// goal is that extraction costs no more than that dump: ratio at most 1.0.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include "cert_factory.h"
#include "velkor/openssl_handles.h"
#include "velkor/ssl_checker.h"

namespace {

// RSA 2048 leaf with ten alternative names and an AIA extension, as many public
// servers present it.
const X509* typicalLeaf() {
    static const testpki::TestPki pki = [] {
        testpki::PkiProfile profile;
        profile.rootKey = testpki::KeyType::Rsa2048;
        profile.intermediateKey = testpki::KeyType::Rsa2048;
        profile.leafKey = testpki::KeyType::Rsa2048;
        profile.leafCommonName = "www.example.test";
        profile.leafSans.clear();
        for (int i = 0; i < 10; ++i)
            profile.leafSans.push_back(testpki::San::dns("host" + std::to_string(i) + ".example.test"));
        profile.leafOcspUrls = {"http://ocsp.example.test/"};
        profile.leafCaIssuerUrls = {"http://ca.example.test/intermediate.der"};
        return testpki::makeTestPki(profile);
    }();
    return pki.leaf.cert.get();
}

void BM_ExtractCertificateInfo(benchmark::State& state) {
    X509* cert = const_cast<X509*>(typicalLeaf());
    for (auto _ : state) {
        CertificateInfo info = SSLChecker::extractCertificateInfo(cert);
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_ExtractCertificateInfo);

void BM_X509PrintEx(benchmark::State& state) {
    X509* cert = const_cast<X509*>(typicalLeaf());
    for (auto _ : state) {
        BioPtr bio(BIO_new(BIO_s_mem()));
        X509_print_ex(bio.get(), cert, XN_FLAG_COMPAT, X509_FLAG_COMPAT);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        std::string text(data, static_cast<std::size_t>(length));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_X509PrintEx);

// Console output as usual, plus the CPU time per iteration of each benchmark.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                cpuTime[run.run_name.function_name] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpuTime;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto extract = reporter.cpuTime.find("BM_ExtractCertificateInfo");
    const auto dump = reporter.cpuTime.find("BM_X509PrintEx");
    if (extract != reporter.cpuTime.end() && dump != reporter.cpuTime.end() && dump->second > 0) {
        const double ratio = extract->second / dump->second;
        std::printf("extraction / X509_print_ex CPU time ratio: %.3f (goal: at most 1.0) %s\n", ratio,
                    ratio <= 1.0 ? "met" : "NOT met");
    }
    return 0;
}
