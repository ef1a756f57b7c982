#pragma once

// What a running check is doing, in words for a progress display.

#include <string>

#include "velkor/ssl_checker.h"

/// One short line for the stage ("Connecting to example.org…", "TLS
/// handshake…", "Asking the OCSP responder…"); a stage without words of its
/// own reads "Checking…". Names the address being connected to and the proxy
/// tunnelled through, never what a server sent; control bytes read as '?'.
std::string progressText(const CheckProgress& progress);
