/*
 * Builds the About page text from the product constants and from OpenSSL's version and build
 * strings, each converted from UTF-8.
 */
#include "about_text.h"

#include <openssl/crypto.h>

#include "velkor/product_info.h"

wxString buildAboutText() {
    wxString text;
    text << velkor::kProductName << "\n";
    text << "Version " << velkor::kVersion << "\n\n";
    text << "Website " << velkor::kWebsite << "\n\n";
    text << "OpenSSL Version Information:\n";
    text << "OpenSSL Version: " << wxString(OpenSSL_version(OPENSSL_VERSION), wxConvUTF8) << "\n";
    text << "OpenSSL Built On: " << wxString(OpenSSL_version(OPENSSL_BUILT_ON), wxConvUTF8) << "\n\n";
    text << velkor::kCopyright;
    return text;
}
