/*
 * Loads the Certificate Transparency log list for a check, from a file or from a URL, and reports
 * the list with its origin, a warning or a problem. A file named in the request is used alone and
 * never falls back to a download. With a URL, fetchLogList may return a fresh copy and a copy kept
 * on disk. The fresh copy is tried first and is cached only when it was downloaded and passed.
 * Otherwise the kept copy is tried, and if neither passes, the download's failure is reported.
 * accepted does the signature check and parsing for every source, and its callers catch
 * CtLogListError from it.
 */
#include "velkor/ct_log_list.h"

#include <openssl/err.h>

#include "check/http_proxy.h"
#include "ct/log_list.h"
#include "ct/log_list_download.h"
#include "net/http_client.h"
#include "net/network_wait.h"

namespace {

// The list of these bytes, checked against the request's key when it names one.
std::shared_ptr<CtLogList> accepted(const CtLogListRequest& request, const std::string& list,
                                    const std::string& signature, const std::string& source,
                                    const std::string& obtained) {
    // A key in the request makes the signature mandatory. A missing or failing signature throws
    // before any parsing, so no list is returned unverified when a key was given.
    const bool checked = !request.keyPem.empty();
    if (checked) {
        if (signature.empty()) throw CtLogListError("there is no signature to check it with " + request.keyName);
        std::string problem;
        if (!verifyLogListSignature(list, signature, request.keyPem, problem))
            throw CtLogListError(problem + " (" + request.keyName + ")");
    }
    std::shared_ptr<CtLogList> parsed = CtLogList::parse(list);
    // The origin records the source, how the list was obtained, and whether it was verified, for
    // example "verified with " followed by the key name.
    parsed->setOrigin(source, obtained,
                      checked ? "verified with " + request.keyName : "not checked (no key given)");
    return parsed;
}

}  // namespace

LoadedCtLogList loadCtLogList(const CtLogListRequest& request) {
    // Clears errors left on the library's queue by earlier work before this load starts.
    ERR_clear_error();
    LoadedCtLogList loaded;
    // A file name takes precedence over a URL. Its problem is reported without trying any
    // download.
    if (!request.fileName.empty()) {
        try {
            loaded.list = accepted(request, request.fileBytes, request.signatureBytes, request.fileName,
                                   "read from the file");
        } catch (const CtLogListError& e) {
            loaded.problem = "the log list " + request.fileName + " cannot be used: " + e.what();
        }
        return loaded;
    }
    // With neither a file nor a URL, the result has no list, no warning and no problem.
    if (request.url.empty()) return loaded;

    LogListFetch fetch;
    fetch.url = request.url;
    // The signature is fetched only when a key asks for one and none came with the request. With
    // no signatureUrl given, the one derived from the list URL is used.
    if (!request.keyPem.empty() && request.signatureBytes.empty())
        fetch.signatureUrl = request.signatureUrl.empty() ? signatureUrlFor(request.url) : request.signatureUrl;
    fetch.cacheDirectory = request.cacheDirectory;
    // The timeout becomes one deadline computed now, covering the whole fetch.
    fetch.limit = netwait::WaitLimit{netwait::deadlineAfter(request.timeout), nullptr};
    fetch.proxy = httpProxy(request.proxy);
    LogListCopies copies = fetchLogList(fetch);
    // A signature from a file stands beside whatever list was downloaded.
    if (!request.signatureBytes.empty() && copies.fresh) copies.fresh->signature = request.signatureBytes;

    std::string refused;
    if (copies.fresh) {
        try {
            loaded.list = accepted(request, copies.fresh->list, copies.fresh->signature, request.url,
                                   copies.fresh->obtained);
            // Only a list that passed is kept for the next run.
            if (copies.fresh->obtained == "downloaded") keepLogList(request.cacheDirectory, request.url, *copies.fresh);
            return loaded;
        } catch (const CtLogListError& e) {
            refused = std::string("the downloaded list cannot be used: ") + e.what();
        }
    }
    const std::string failure = refused.empty() ? "the download failed: " + copies.downloadProblem : refused;
    // The kept copy is tried only when there is no fresh copy or the fresh one was itself
    // downloaded. A fresh copy obtained some other way that was refused is not replaced by the
    // disk copy.
    if (copies.kept && !(copies.fresh && copies.fresh->obtained != "downloaded")) {
        try {
            loaded.list = accepted(request, copies.kept->list, copies.kept->signature, request.url,
                                   "from the disk cache, as " + failure.substr(0, failure.find(':')));
            loaded.warning = "the log list " + request.url + ": " + failure + "; using the copy kept on disk";
            return loaded;
        } catch (const CtLogListError&) {
            // The kept copy is no better: say what went wrong with the download.
        }
    }
    // Reached when nothing passed, or the kept copy was also refused. The problem names the
    // download's failure, not the kept copy's.
    loaded.problem = "the log list " + request.url + " cannot be used: " + failure;
    return loaded;
}
