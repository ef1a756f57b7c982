#include "os/system_trust.h"

namespace os {

// The system's anchors are the files that the library's default paths name.
int addSystemTrustAnchors(X509_STORE*) { return 0; }

void tlsLibraryReadsUtf8Environment() {}

std::string systemTrustSignature() { return {}; }

}  // namespace os
