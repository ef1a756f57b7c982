#include "trust/trust_directory.h"

#include <cctype>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "net/resource_errors.h"
#include "os/directory_files.h"
#include "os/program_files.h"
#include "velkor/openssl_handles.h"

namespace {

// A certificate file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxCertificateFileBytes = 1024 * 1024;

// "1a2b3c4d.0": the subject hash and a sequence number. CRLs (".r0") are not read.
bool isHashedCertificateName(const std::string& name) {
    std::size_t i = 0;
    for (; i < 8; ++i)
        if (i >= name.size() || !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    if (i + 1 >= name.size() || name[i++] != '.') return false;
    for (; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

std::string programTrustDirectory() {
    // The program does not move while it runs: its path is read once.
    static const std::string directory = [] {
        const std::string data = os::programDataDirectory();
        return data.empty() ? std::string() : data + "/CACERT_CONTENT";
    }();
    return directory;
}

int addHashedDirectory(X509_STORE* store, const std::string& directory, int* shortage) {
    int unused = 0;
    int& resourceError = shortage ? *shortage : unused;
    if (!store || directory.empty()) return 0;
    int added = 0;
    const auto failed = [&](int error) {
        if (isResourceError(error)) resourceError = error;
    };
    os::readRegularFiles(directory, isHashedCertificateName, kMaxCertificateFileBytes, [&](const std::string& bytes) {
        const BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        // Each file holds one certificate, as the library's own directory lookup expects.
        const X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    }, failed);
    ERR_clear_error();
    return added;
}
