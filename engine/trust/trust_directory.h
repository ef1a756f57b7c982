#pragma once

// The program's own CA folder, CACERT_CONTENT, which adds trust anchors to
// the system's. It lives in the program's data directory, found from where
// the program itself is, never from the working directory: a folder planted
// where the program happens to be started must add no trust.

#include <string>

#include <openssl/x509.h>

#include "velkor/check_diagnosis.h"

/// CACERT_CONTENT in the program's data directory (on Windows beside the
/// program, elsewhere <directory of the program>/../share/velkor), or empty
/// when the program's own path cannot be read.
std::string programTrustDirectory();

/// Adds the certificates of a CA folder to `store`: every regular file (or
/// link to one) under any name, PEM (one or more certificates) or DER (one),
/// as `openssl rehash` leaves them or as a user copies them in. Nothing but
/// regular files is opened for reading, so a FIFO or a device there can make
/// no check wait. Returns how many certificates were added. `read`, when
/// given, gets the folder and each file with what it held, by name. When the
/// folder or a file in it could not be opened for want of descriptors or
/// memory, `shortage` (when given) gets the errno.
int addTrustDirectory(X509_STORE* store, const std::string& directory, int* shortage = nullptr,
                      TrustFolder* read = nullptr);

/// What was read, for the diagnosis and the debug log: "<folder>: root.crt
/// (PEM, 1 certificate), corp.cer (DER, 1 certificate), notes.txt (no
/// certificate)", or "<folder>: no files".
std::string trustFolderText(const TrustFolder& folder);
