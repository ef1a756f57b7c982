// The encodings the certificate viewer saves and copies.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "certificate_export.h"
#include "velkor/openssl_handles.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Not a certificate: the encoder wraps bytes without parsing them. 200 bytes
// span several 64-column base64 lines and every byte value mod 256.
Bytes sampleBytes() {
    Bytes bytes(200);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    return bytes;
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// DER output must equal the input byte for byte, since the encoder only wraps bytes and never
// parses them.
TEST(CertificateExport, DerIsTheBytesThemselves) {
    EXPECT_EQ(encodeCertificate(sampleBytes(), CertificateFileFormat::Der), sampleBytes());
}

TEST(CertificateExport, PemWrapsTheBytesInACertificateBlock) {
    const std::string pem = certificatePem(sampleBytes());
    std::istringstream lines(pem);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(all.back(), "-----END CERTIFICATE-----");
    EXPECT_EQ(pem.back(), '\n');
    // The 200 bytes give 268 base64 characters, so the body is four full 64-character lines and
    // one line of 12; only the last body line may be short.
    for (std::size_t i = 1; i + 1 < all.size(); ++i) {
        EXPECT_LE(all[i].size(), 64u) << "line " << i;
        if (i + 2 < all.size()) {
            EXPECT_EQ(all[i].size(), 64u) << "line " << i;
        }
    }

    // The block is read back with OpenSSL's own PEM reader, which allocates name, header and data;
    // the owning pointers below free them.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &length), 1);
    OpenSslStringPtr ownedName(name), ownedHeader(header);
    OpenSslBytesPtr ownedData(data);
    EXPECT_STREQ(name, "CERTIFICATE");
    // No encapsulated headers were written, so the reader reports an empty header string.
    EXPECT_STREQ(header, "");
    EXPECT_EQ(Bytes(data, data + length), sampleBytes());

    // The PEM file format is exactly the text certificatePem builds, newline at the end included.
    EXPECT_EQ(encodeCertificate(sampleBytes(), CertificateFileFormat::Pem), Bytes(pem.begin(), pem.end()));
}

TEST(CertificateExport, NothingEncodesToNothing) {
    EXPECT_TRUE(encodeCertificate({}, CertificateFileFormat::Der).empty());
    EXPECT_TRUE(encodeCertificate({}, CertificateFileFormat::Pem).empty());
    EXPECT_TRUE(certificatePem({}).empty());
}

class CertificateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent test runs apart, and the removal clears anything left by
        // an earlier run that had the same id.
        dir = std::filesystem::temp_directory_path() / ("velkor-export-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
};

TEST_F(CertificateFileTest, WritesEachFormatReplacingWhatWasThere) {
    const std::filesystem::path path = dir / "cert";
    {
        std::ofstream old(path, std::ios::binary);
        // 5000 bytes is longer than either encoding, so a write that did not truncate would leave
        // trailing 'x' bytes and fail the comparison.
        old << std::string(5000, 'x');
    }
    // PEM comes first, so the shorter DER write must also replace a longer earlier output.
    for (CertificateFileFormat format : {CertificateFileFormat::Pem, CertificateFileFormat::Der}) {
        ASSERT_TRUE(writeCertificateFile(path.string(), sampleBytes(), format));
        EXPECT_EQ(readFile(path), encodeCertificate(sampleBytes(), format));
    }
}

TEST_F(CertificateFileTest, ReportsWhatCouldNotBeWritten) {
    // The parent folder does not exist, so the write must report failure.
    EXPECT_FALSE(writeCertificateFile((dir / "missing" / "cert.der").string(), sampleBytes(),
                                      CertificateFileFormat::Der));
    // Nothing to write creates no file.
    EXPECT_FALSE(writeCertificateFile((dir / "empty.der").string(), {}, CertificateFileFormat::Der));
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.der"));
}

}  // namespace
