#include "trust/trust_directory.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "net/resource_errors.h"
#include "velkor/openssl_handles.h"

namespace {

// A certificate file is a few kilobytes; anything far larger is not one.
constexpr off_t kMaxCertificateFileBytes = 1024 * 1024;

// "1a2b3c4d.0": the subject hash and a sequence number. CRLs (".r0") are not read.
bool isHashedCertificateName(const char* name) {
    int i = 0;
    for (; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    if (name[i++] != '.' || !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    for (; name[i]; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

// The bytes of a regular file, read without blocking on anything that is not
// one. A file that cannot be opened for want of resources sets `shortage`.
bool readRegularFile(int directoryFd, const char* name, std::string& bytes, int& shortage) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const FdCloser file{openat(directoryFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0 && isResourceError(errno)) shortage = errno;
    struct stat info {};
    if (file.fd < 0 || fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxCertificateFileBytes)
        return false;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(file.fd, &bytes[done], bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return true;
}

}  // namespace

std::string programTrustDirectory() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    std::string program(path, static_cast<std::size_t>(length));
    const std::size_t slash = program.rfind('/');
    if (slash == std::string::npos) return {};
    return program.substr(0, slash) + "/../share/velkor/CACERT_CONTENT";
}

int addHashedDirectory(X509_STORE* store, const std::string& directory, int* shortage) {
    int unused = 0;
    int& resourceError = shortage ? *shortage : unused;
    if (!store || directory.empty()) return 0;
    const std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
    if (!dir && isResourceError(errno)) resourceError = errno;
    if (!dir) return 0;
    int added = 0;
    while (const dirent* entry = readdir(dir.get())) {
        if (!isHashedCertificateName(entry->d_name)) continue;
        std::string bytes;
        if (!readRegularFile(dirfd(dir.get()), entry->d_name, bytes, resourceError)) continue;
        const BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        // Each file holds one certificate, as the library's own directory lookup expects.
        const X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    }
    ERR_clear_error();
    return added;
}
