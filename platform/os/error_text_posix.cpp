#include "os/error_text.h"

#include <cstring>

#include <netdb.h>

namespace os {

namespace {

// strerror_r comes in two shapes: the XSI one fills the buffer and returns
// an int, the GNU one returns the text (not always in the buffer).
[[maybe_unused]] const char* strerrorText(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* strerrorText(const char* text, const char*) { return text; }

}  // namespace

std::string systemErrorText(int error) {
    char buffer[256] = "";
    return strerrorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

std::string lookupErrorText(int code, int systemError) {
    if (code == EAI_SYSTEM) return systemErrorText(systemError);
    return gai_strerror(code);
}

}  // namespace os
