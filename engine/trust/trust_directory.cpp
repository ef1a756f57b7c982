#include "trust/trust_directory.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "net/resource_errors.h"
#include "os/directory_files.h"
#include "os/program_files.h"
#include "velkor/openssl_handles.h"

namespace {

// A certificate file is a few kilobytes, a bundle of authorities a few
// hundred; anything far larger is not one.
constexpr std::size_t kMaxCertificateFileBytes = 1024 * 1024;
// The files the text names one by one; a folder of thousands is summed up.
constexpr std::size_t kFilesNamed = 20;

// The certificates of one file: PEM blocks, else one DER certificate that
// fills the file.
std::vector<X509Ptr> certificatesIn(const std::string& bytes, std::string& form) {
    std::vector<X509Ptr> found;
    const BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return found;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) found.emplace_back(cert);
    if (!found.empty()) {
        form = "PEM";
        return found;
    }
    const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* cursor = start;
    X509Ptr der(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
    if (der && cursor == start + bytes.size()) {
        form = "DER";
        found.push_back(std::move(der));
    }
    return found;
}

std::string certificatesText(int count) {
    return std::to_string(count) + (count == 1 ? " certificate" : " certificates");
}

}  // namespace

std::string programTrustDirectory() {
    // The program does not move while it runs: its path is read once.
    static const std::string directory = [] {
        const std::string data = os::programDataDirectory();
        return data.empty() ? std::string() : os::pathInside(data, "CACERT_CONTENT");
    }();
    return directory;
}

int addTrustDirectory(X509_STORE* store, const std::string& directory, int* shortage, TrustFolder* read) {
    int unused = 0;
    int& resourceError = shortage ? *shortage : unused;
    if (read) *read = TrustFolder{directory, {}};
    if (!store || directory.empty()) return 0;
    int added = 0;
    const auto failed = [&](int error) {
        if (isResourceError(error)) resourceError = error;
    };
    std::vector<TrustFolderFile> files;
    os::readRegularFiles(
        directory, [](const std::string&) { return true; }, kMaxCertificateFileBytes,
        [&](const std::string& name, const std::string& bytes) {
            TrustFolderFile file{name, {}, 0};
            for (const X509Ptr& cert : certificatesIn(bytes, file.form)) {
                ++file.certificates;
                // One already in the store (from the system's) is no error.
                if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
            }
            files.push_back(std::move(file));
        },
        failed);
    ERR_clear_error();
    std::sort(files.begin(), files.end(),
              [](const TrustFolderFile& a, const TrustFolderFile& b) { return a.name < b.name; });
    if (read) read->files = std::move(files);
    return added;
}

std::string trustFolderText(const TrustFolder& folder) {
    std::string text = folder.path + ": ";
    if (folder.files.empty()) return text + "no files";
    for (std::size_t i = 0; i < folder.files.size() && i < kFilesNamed; ++i) {
        const TrustFolderFile& file = folder.files[i];
        text += (i == 0 ? "" : ", ") + file.name + " (" +
                (file.certificates > 0 ? file.form + ", " + certificatesText(file.certificates) : "no certificate") +
                ")";
    }
    if (folder.files.size() > kFilesNamed)
        text += " and " + std::to_string(folder.files.size() - kFilesNamed) + " more files";
    return text;
}
