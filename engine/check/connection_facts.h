#pragma once

#include <openssl/ssl.h>

#include "net/network_wait.h"
#include "velkor/check_diagnosis.h"

/// Protocol, cipher suite, key exchange group and the server's signature
/// algorithm of an established connection, with the address connected to.
ConnectionFacts describeConnection(SSL* ssl, const netwait::ConnectReport& connected);
