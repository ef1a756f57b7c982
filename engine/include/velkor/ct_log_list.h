#pragma once

// The Certificate Transparency log list that checks judge SCTs against:
// read from a file, or downloaded (from where Chrome publishes it, or from
// another address) through the engine's HTTP client, with a disk cache. Its
// signature is checked only with a key the user names: no key is built in,
// since a key shipped with the program could not be replaced when the
// publisher changes it or it is compromised.

#include <chrono>
#include <memory>
#include <string>

#include "velkor/ssl_checker.h"

class CtLogList;

/// Where Chrome publishes its log list in the v3 format; the signature is beside it, ending in .sig.
constexpr const char* kPublishedCtLogListUrl = "https://www.gstatic.com/ct/log_list/v3/log_list.json";

/// Where the list comes from, and how to check it.
struct CtLogListRequest {
    std::string fileName;        // the list was read from this file...
    std::string fileBytes;       // ...and holds these bytes
    std::string url;             // or: download it from here (http or https)
    std::string signatureName;   // the signature was read from this file...
    std::string signatureBytes;  // ...and holds these bytes
    std::string signatureUrl;    // or: download it from here; empty with a download: the list's URL ending in .sig
    std::string keyName;         // the public key's file...
    std::string keyPem;          // ...and its PEM text; empty: the signature is not checked
    std::string cacheDirectory;  // a download is kept here between runs; empty: not kept
    std::chrono::milliseconds timeout = SSLChecker::kDefaultNetworkTimeout;  // bounds the download
    ProxySetting proxy;          // how the download reaches its server
};

/// The list to give the checks, or why there is none.
struct LoadedCtLogList {
    std::shared_ptr<const CtLogList> list;  // null when none can be used
    std::string problem;  // why not, one line; empty with a list
    std::string warning;  // what the user should know of the list used ("the download failed: ...; using the copy kept on disk")
};

/// Reads or downloads the list, and checks its signature when a key is given:
/// a list whose signature does not verify is not used. A download that fails
/// falls back on the copy kept on disk, checked again.
LoadedCtLogList loadCtLogList(const CtLogListRequest& request);
