#pragma once

// The program's own hashed CA directory, CACERT_CONTENT, which adds trust
// anchors to the system's. It lives in the program's data directory, found
// from where the program itself is, never from the working directory: a
// folder planted where the program happens to be started must add no trust.

#include <string>

#include <openssl/x509.h>

/// CACERT_CONTENT in the program's data directory (on Windows beside the
/// program, elsewhere <directory of the program>/../share/velkor), or empty
/// when the program's own path cannot be read.
std::string programTrustDirectory();

/// Adds the certificates of a hashed CA directory to `store`: the files named
/// as `openssl rehash` names them (8 hex digits, a dot, a number) that are
/// regular files, or links to one. Nothing else is opened for reading, so a
/// FIFO or a device there can make no check wait. Returns how many were added.
/// When the directory or a file in it could not be opened for want of
/// descriptors or memory, `shortage` (when given) gets the errno.
int addHashedDirectory(X509_STORE* store, const std::string& directory, int* shortage = nullptr);
