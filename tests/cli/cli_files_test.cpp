// velkor-cli --file: certificates from local files, with no network, in
// every form they are kept in; and every kind of bad file named in one line
// while the other files are still read.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cli_process.h"
#include "cli_sites.h"
#include "velkor/certificate_parsing.h"
#include "velkor/page_text.h"
#include "velkor/ssl_checker.h"

namespace {

using clitest::runCli;
using nlohmann::json;
using testpki::sha256Hex;
using testpki::toDerString;
using testpki::toPkcs7;

class CertificateFiles : public ::testing::Test {
protected:
    CertificateFiles() {
        testpki::PkiProfile profile;
        profile.intermediates = 2;
        pki = testpki::makeTestPki(profile);
        all = {pki.leaf.cert.get(), pki.intermediates[1].cert.get(), pki.intermediates[0].cert.get(),
               pki.root.cert.get()};
    }

    std::string write(const std::string& name, const std::string& bytes) {
        testpki::writeFile(dir.file(name), bytes);
        return dir.file(name);
    }
    std::string pemOf(const std::vector<const X509*>& certs) {
        std::string text;
        for (const X509* cert : certs) text += testpki::toPem(cert);
        return text;
    }

    testpki::TempDir dir;
    testpki::TestPki pki;
    std::vector<const X509*> all;  // leaf to root
};

TEST_F(CertificateFiles, PemDerAndPkcs7GiveEveryCertificateInOrder) {
    const struct {
        const char* name;
        std::string bytes;
        std::vector<const X509*> expected;
    } files[] = {
        // Keys and other blocks between the certificates are passed over.
        {"bundle.pem",
         "a comment\n" + pemOf({all[0], all[1]}) + testpki::keyToPem(pki.leaf.key.get()) + pemOf({all[2], all[3]}),
         all},
        {"leaf.der", toDerString(all[0]), {all[0]}},
        {"chain.der", toDerString(all[0]) + toDerString(all[1]) + toDerString(all[2]),
         {all[0], all[1], all[2]}},
        {"bundle.p7b", toPkcs7(all, false), all},
        {"bundle.p7c", toPkcs7({all[3], all[0]}, true), {all[3], all[0]}},
    };
    std::vector<std::string> args{"--json", "--file"};
    for (const auto& file : files) args.push_back(write(file.name, file.bytes));

    const clitest::CliRun run = runCli(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const json results = json::parse(run.out).at("results");
    ASSERT_EQ(results.size(), std::size(files));
    for (std::size_t f = 0; f < std::size(files); ++f) {
        const json& result = results[f];
        EXPECT_EQ(result.at("file"), dir.file(files[f].name));
        EXPECT_EQ(result.at("ok"), true) << result.dump();
        EXPECT_TRUE(result.at("error").is_null());
        const json& certificates = result.at("certificates");
        ASSERT_EQ(certificates.size(), files[f].expected.size()) << files[f].name;
        for (std::size_t i = 0; i < certificates.size(); ++i) {
            X509* cert = const_cast<X509*>(files[f].expected[i]);
            const CertificateInfo info = SSLChecker::extractCertificateInfo(cert);
            EXPECT_EQ(certificates[i].at("sha256"), sha256Hex(cert)) << files[f].name << " " << i;
            EXPECT_EQ(certificates[i].at("subject"), info.subject);
            EXPECT_EQ(certificates[i].at("serialNumber"), info.serialNumber);
            EXPECT_EQ(certificates[i].at("thumbprint"), info.thumbprint);
            EXPECT_EQ(certificates[i].at("ocspChecked"), false);
        }
    }

    // As text: each certificate's details page, then the chain table.
    const clitest::CliRun text = runCli({"--file", dir.file("bundle.pem")});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    std::size_t at = 0;
    for (const X509* cert : all) {
        const std::string details = certificateDetailsText(SSLChecker::extractCertificateInfo(const_cast<X509*>(cert))).text;
        at = text.out.find(details, at);
        ASSERT_NE(at, std::string::npos) << text.out;
    }
    EXPECT_NE(text.out.find("Position", at), std::string::npos);
    EXPECT_EQ(text.out.rfind("=== " + dir.file("bundle.pem") + " ===\n", 0), 0u);

    // Standard input as a file; PEM out of DER, and back to the same fingerprints.
    clitest::CliOptions input;
    input.input = toDerString(all[0]) + toDerString(all[1]);
    const clitest::CliRun pem = runCli({"--pem", "--file", "-"}, input);
    ASSERT_EQ(pem.exitCode, 0) << pem.err;
    EXPECT_EQ(pem.out, pemOf({all[0], all[1]}));
}

TEST_F(CertificateFiles, EveryBadFileGetsOneLineAndTheOthersAreRead) {
    const std::string pem = pemOf({all[0], all[1], all[2]});
    const std::string secondBlock = "-----BEGIN CERTIFICATE-----\n";
    const std::size_t second = pem.find(secondBlock, 1);
    std::string damaged = pem;
    damaged[second + secondBlock.size() + 10] = '*';  // not base64
    const std::string der = toDerString(all[0]) + toDerString(all[1]);

    struct BadFile {
        std::string path;
        std::string reason;
    };
    std::vector<BadFile> bad = {
        {write("empty.pem", ""), "is empty"},
        {write("garbage.bin", std::string("\x01\x02garbage\xff\xfe\n\0\x80", 14)),
         "holds no certificate (neither PEM, DER nor PKCS#7)"},
        {write("key.pem", testpki::keyToPem(pki.leaf.key.get())),
         "holds no certificate (its PEM blocks are something else)"},
        {write("truncated.pem", pem.substr(0, second + 200)),
         "breaks off after 1 certificate: a PEM block has no END line (truncated?)"},
        {write("damaged.pem", damaged), "only 1 of its 3 certificate blocks could be read (damaged or truncated)"},
        {write("truncated.der", der.substr(0, der.size() - 20)),
         "breaks off after 1 certificate: the rest is not a certificate (damaged or truncated)"},
        {dir.path(), "is a directory"},
        {dir.file("missing.pem"), "No such file or directory"},
        {"/dev/zero", "is not a regular file or a pipe"},
    };
    // A socket cannot be read even by root.
    const int socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.file("socket");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    bad.push_back({socketPath, "is not a regular file or a pipe"});
    if (geteuid() != 0) {
        const std::string locked = write("locked.pem", pem);
        chmod(locked.c_str(), 0);
        bad.push_back({locked, "Permission denied"});
    }

    const std::string good = write("good.pem", pem);
    std::vector<std::string> args{"--file"};
    for (const BadFile& file : bad) args.push_back(file.path);
    args.push_back(good);

    const clitest::CliRun run = runCli(args);
    close(socketFd);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(run.signaled);
    for (const BadFile& file : bad) EXPECT_NE(run.out.find(file.path + ": " + file.reason + "\n"), std::string::npos) << file.reason << "\n" << run.out;
    // What came before a break is still shown; the good file after the bad ones is read whole.
    EXPECT_NE(run.out.find("=== " + dir.file("truncated.pem") + " ==="), std::string::npos);
    EXPECT_NE(run.out.find("=== " + good + " ==="), std::string::npos);

    // In JSON each bad file is a result with its error, and the error is also told on standard error.
    args.insert(args.begin(), "--json");
    const clitest::CliRun json = runCli(args);
    EXPECT_EQ(json.exitCode, 1);
    const nlohmann::json results = nlohmann::json::parse(json.out).at("results");
    ASSERT_EQ(results.size(), bad.size() + 1);
    for (std::size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(results[i].at("ok"), false);
        EXPECT_EQ(results[i].at("error"), bad[i].reason);
        EXPECT_NE(json.err.find(bad[i].path + ": " + bad[i].reason), std::string::npos);
    }
    EXPECT_EQ(results[3].at("certificates").size(), 1u);  // the truncated PEM's first certificate
    EXPECT_EQ(results.back().at("certificates").size(), 3u);
}

TEST_F(CertificateFiles, TenThousandCertificatesInOneBundle) {
    // A hundred different certificates, each a hundred times: signing ten
    // thousand would take the test longer than reading them takes the program.
    constexpr std::size_t kDifferent = 100;
    constexpr std::size_t kCount = 10000;
    EvpPkeyPtr key = testpki::sharedKey(testpki::KeyType::EcP256, 300);
    std::vector<std::string> pems;
    std::vector<std::string> fingerprints;
    for (std::size_t i = 0; i < kDifferent; ++i) {
        testpki::CertProfile profile;
        profile.subject = testpki::dn({{"CN", "host" + std::to_string(i) + ".example.test"}});
        profile.serial = testpki::Serial::of(i + 1);
        const X509Ptr cert = testpki::makeCertificate(profile, key.get(), pki.root.cert.get(), pki.root.key.get());
        pems.push_back(testpki::toPem(cert.get()));
        fingerprints.push_back(sha256Hex(cert.get()));
    }
    std::string bundle;
    for (std::size_t i = 0; i < kCount; ++i) bundle += pems[(i * 7) % kDifferent];
    const std::string path = write("many.pem", bundle);

    const clitest::CliRun run = runCli({"--jsonl", "--file", path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = clitest::lines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    const json certificates = json::parse(lines[0]).at("certificates");
    ASSERT_EQ(certificates.size(), kCount);
    // In the bundle's order.
    for (std::size_t i = 0; i < kCount; ++i) {
        const std::size_t which = (i * 7) % kDifferent;
        ASSERT_EQ(certificates[i].at("sha256"), fingerprints[which]) << i;
        ASSERT_EQ(certificates[i].at("subject"), "CN=host" + std::to_string(which) + ".example.test") << i;
    }
}

// The sanitizers' own bookkeeping takes memory in proportion to what the
// program allocates: peak memory says nothing about the program there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// A bundle of many certificates is read one certificate at a time: however
// many it holds, the program needs little more memory than the file's size.
TEST_F(CertificateFiles, ABigBundleTakesLittleMoreMemoryThanItsSize) {
    constexpr std::size_t kCount = 10000;
    std::vector<const X509*> certs(kCount, pki.leaf.cert.get());
    for (std::size_t i = 0; i < kCount; i += 2) certs[i] = pki.intermediates[0].cert.get();
    const std::string bundle = toPkcs7(certs, false);
    const std::string path = write("big.p7b", bundle);
    const long fileKb = static_cast<long>(bundle.size() / 1024);
    // Beyond the file: the program itself, the library, output in pieces.
    constexpr long kFixedKb = 48 * 1024;

    for (const std::vector<std::string>& format :
         {std::vector<std::string>{}, {"--json"}, {"--jsonl"}, {"--pem"}}) {
        std::vector<std::string> args = format;
        args.insert(args.end(), {"--file", path});
        clitest::CliOptions options;
        options.outputFile = "/dev/null";
        options.measureMemory = true;
        const clitest::CliRun run = runCli(args, options);
        const std::string name = format.empty() ? "text" : format.front();
        EXPECT_EQ(run.exitCode, 0) << name << "\n" << run.err;
        if (kMemoryIsMeasurable) {
            EXPECT_LT(run.maxResidentKb, fileKb + kFixedKb) << name << ": the file is " << fileKb << " kB";
        }
    }
    // Every certificate, in the bundle's order.
    const clitest::CliRun pem = runCli({"--pem", "--file", path});
    ASSERT_EQ(pem.exitCode, 0) << pem.err;
    std::size_t found = 0;
    for (std::size_t at = pem.out.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = pem.out.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++found;
    EXPECT_EQ(found, kCount);
    EXPECT_EQ(pem.out.rfind(testpki::toPem(certs[0]) + testpki::toPem(certs[1]), 0), 0u);
    EXPECT_EQ(pem.out.substr(pem.out.size() - testpki::toPem(certs.back()).size()), testpki::toPem(certs.back()));
}

// A file larger than the program reads is refused by its size, before a
// byte of it is read: the message names the limit.
TEST_F(CertificateFiles, AnOversizedFileIsRefusedByItsSize) {
    const std::string path = dir.file("huge.pem");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 300L << 20), 0);  // sparse: no disk is used
    close(fd);
    clitest::CliOptions options;
    options.measureMemory = true;
    const clitest::CliRun run = runCli({"--file", path}, options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, path + ": larger than 256 MiB, the most --file reads\n");
    if (kMemoryIsMeasurable) {
        EXPECT_LT(run.maxResidentKb, 64 * 1024);
    }
}

}  // namespace
