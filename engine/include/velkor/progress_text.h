#pragma once

// What a running check is doing, in words for a progress display.

#include <string>

#include "velkor/ssl_checker.h"

/// One short line for the stage ("Connecting to example.org…", "TLS
/// handshake…", "Asking the OCSP responder…"); a stage without words of its
/// own reads "Checking…". Names only what the user gave (the host), never
/// what a server sent.
std::string progressText(const CheckProgress& progress);
