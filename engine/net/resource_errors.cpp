/*
 * Tells a shortage of descriptors, memory or storage apart from an ordinary failure, both for a
 * plain errno and for the reasons queued by OpenSSL.
 */
#include "net/resource_errors.h"

#include <cerrno>

#include <openssl/err.h>

bool isResourceError(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO; }

int takeQueuedResourceError() {
    int found = 0;
    while (const unsigned long code = ERR_get_error()) {
        // Once a shortage is found the loop keeps draining, so no later error is left on the
        // thread's queue.
        if (found != 0) continue;
        if (ERR_SYSTEM_ERROR(code) && isResourceError(ERR_GET_REASON(code)))
            found = ERR_GET_REASON(code);
        else if (!ERR_SYSTEM_ERROR(code) && ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE)
            found = ENOMEM;
    }
    return found;
}
