#include "trust/trust_store.h"

#include <cstdlib>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "os/directory_files.h"
#include "os/system_trust.h"
#include "trust/trust_directory.h"

namespace {

// What a loaded store was made from: the locations, and their state on disk.
std::string sourcesOf(const std::string& trustDirectory) {
    const char* fileVariable = std::getenv(X509_get_default_cert_file_env());
    const char* dirVariable = std::getenv(X509_get_default_cert_dir_env());
    const std::string file = fileVariable ? fileVariable : X509_get_default_cert_file();
    const std::string dir = dirVariable ? dirVariable : X509_get_default_cert_dir();
    std::string key;
    for (const std::string* path : {&file, &dir, &trustDirectory})
        key += *path + '\n' + os::fileSignature(*path) + '\n';
    return key;
}

}  // namespace

X509StorePtr sharedTrustStore(const std::string& trustDirectory) {
    static std::mutex mutex;
    static std::string loadedFrom;
    static X509StorePtr loaded;

    const std::string sources = sourcesOf(trustDirectory);
    std::lock_guard<std::mutex> lock(mutex);
    if (!loaded || sources != loadedFrom) {
        X509StorePtr store(X509_STORE_new());
        if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
            ERR_clear_error();
            return nullptr;
        }
        // A missing default file or directory is no error: the store is just smaller.
        ERR_clear_error();
        os::addSystemTrustAnchors(store.get());
        addHashedDirectory(store.get(), trustDirectory);
        loaded = std::move(store);
        loadedFrom = sources;
    }
    X509_STORE_up_ref(loaded.get());
    return X509StorePtr(loaded.get());
}
