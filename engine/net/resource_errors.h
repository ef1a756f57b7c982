#pragma once

// When the system runs short of descriptors, memory or working storage in
// the middle of a library call, the library carries on as if a file were
// absent or a certificate unknown. Such a shortage must fail the operation,
// not turn into an answer about the certificates.

/// Whether `error` (an errno value) says the system ran short: EMFILE,
/// ENFILE, ENOMEM or EIO.
bool isResourceError(int error);

/// The errno of the first shortage on the thread's OpenSSL error queue (a
/// system error above, or the library's out-of-memory reason), or 0. Takes
/// every error off the queue.
int takeQueuedResourceError();
