#include "trust/trust_store.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "net/resource_errors.h"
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

// The library's default locations as X509_STORE_set_default_paths adds them,
// and the program's directory. A missing file or directory is no error (the
// store is just smaller); one that could not be read for want of descriptors
// or memory is, where the library would take it for an empty one.
X509StorePtr loadStore(const std::string& trustDirectory, int& shortage) {
    ERR_clear_error();
    X509StorePtr store(X509_STORE_new());
    X509_LOOKUP* file = store ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_file()) : nullptr;
    X509_LOOKUP* directory = file ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()) : nullptr;
    X509_LOOKUP* uri = directory ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_store()) : nullptr;
    if (!uri) {
        shortage = takeQueuedResourceError();
        if (shortage == 0) shortage = ENOMEM;  // adding a lookup fails only when memory runs out
        return nullptr;
    }
    X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
    X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
    X509_LOOKUP_add_store(uri, nullptr);
    shortage = takeQueuedResourceError();
    if (shortage != 0) return nullptr;
    os::addSystemTrustAnchors(store.get());
    ERR_clear_error();
    addHashedDirectory(store.get(), trustDirectory, &shortage);
    return shortage == 0 ? std::move(store) : nullptr;
}

}  // namespace

X509StorePtr sharedTrustStore(const std::string& trustDirectory, int* resourceError) {
    static std::mutex mutex;
    static std::string loadedFrom;
    // Never destroyed: the library cleans itself up at exit, before or after
    // the program's statics depending on which was set up first, and a store
    // freed after that would free what the library already freed.
    static X509StorePtr& loaded = *new X509StorePtr;

    const std::string sources = sourcesOf(trustDirectory);
    std::lock_guard<std::mutex> lock(mutex);
    if (!loaded || sources != loadedFrom) {
        int shortage = 0;
        X509StorePtr store = loadStore(trustDirectory, shortage);
        if (!store) {
            // Nothing is kept: the next check loads again.
            if (resourceError) *resourceError = shortage;
            return nullptr;
        }
        loaded = std::move(store);
        loadedFrom = sources;
    }
    X509_STORE_up_ref(loaded.get());
    return X509StorePtr(loaded.get());
}
