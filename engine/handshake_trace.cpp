/*
 * An info callback that ignores all three arguments and does nothing.
 */
#include "ssl_checker.h"

void sslInfoCallback(const SSL* ssl, int where, int ret) {
    (void)ssl;
    (void)where;
    (void)ret;
}
