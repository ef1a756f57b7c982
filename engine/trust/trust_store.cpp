#include "trust/trust_store.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "net/resource_errors.h"
#include "os/directory_files.h"
#include "os/program_files.h"
#include "os/system_trust.h"
#include "trust/trust_directory.h"
#include "velkor/debug_log.h"

namespace {

// What a loaded store was made from: the locations, and their state on disk.
std::string sourcesOf(const std::string& trustDirectory) {
    const std::string file =
        os::environmentVariable(X509_get_default_cert_file_env()).value_or(X509_get_default_cert_file());
    const std::string dir = os::environmentVariable(X509_get_default_cert_dir_env()).value_or(X509_get_default_cert_dir());
    std::string key;
    for (const std::string* path : {&file, &dir, &trustDirectory})
        key += *path + '\n' + os::fileSignature(*path) + '\n';
    // A root added to the system's own store while the program runs counts
    // from the next check on.
    return key + os::systemTrustSignature();
}

// The library's default locations as X509_STORE_set_default_paths adds them,
// and the program's directory. A missing file or directory is no error (the
// store is just smaller); one that could not be read for want of descriptors
// or memory is, where the library would take it for an empty one.
X509StorePtr loadStore(const std::string& trustDirectory, int& shortage, TrustFolder& folder) {
    os::tlsLibraryReadsUtf8Environment();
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
    const int systemRoots = os::addSystemTrustAnchors(store.get());
    ERR_clear_error();
    addTrustDirectory(store.get(), trustDirectory, &shortage, &folder);
    if (shortage != 0) return nullptr;
    if (systemRoots > 0) debugLog("TrustStore: " + std::to_string(systemRoots) + " roots from the system's store");
    // An empty or missing folder, the usual case, is not worth a line.
    if (!trustDirectory.empty() && !folder.files.empty())
        debugLog("TrustStore: the program's CA folder " + trustFolderText(folder));
    return store;
}

// The store shared by the checks, with what it was made from.
struct SharedStore {
    std::mutex mutex;
    std::string loadedFrom;
    X509StorePtr loaded;
    TrustFolder folder;
};

SharedStore& shared() {
    // Never destroyed: the library cleans itself up at exit, before or after
    // the program's statics depending on which was set up first, and a store
    // freed after that would free what the library already freed.
    static SharedStore& store = *new SharedStore;
    return store;
}

}  // namespace

X509StorePtr sharedTrustStore(const std::string& trustDirectory, int* resourceError) {
    SharedStore& s = shared();
    const std::string sources = sourcesOf(trustDirectory);
    std::lock_guard<std::mutex> lock(s.mutex);
    X509StorePtr& loaded = s.loaded;
    if (!loaded || sources != s.loadedFrom) {
        if (loaded) debugLog("TrustStore: the trust anchors changed; reading them again");
        int shortage = 0;
        TrustFolder folder;
        X509StorePtr store = loadStore(trustDirectory, shortage, folder);
        if (!store) {
            // Nothing is kept: the next check loads again.
            if (resourceError) *resourceError = shortage;
            return nullptr;
        }
        loaded = std::move(store);
        s.loadedFrom = sources;
        s.folder = std::move(folder);
    }
    X509_STORE_up_ref(loaded.get());
    return X509StorePtr(loaded.get());
}

TrustFolder trustFolderOf(const X509_STORE* store) {
    SharedStore& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return store && store == s.loaded.get() ? s.folder : TrustFolder{};
}
