#pragma once

#include <string>
#include <vector>

#include "velkor/ssl_checker.h"

/// Lets tests seed the lists an SSLChecker keeps from its last check.
struct SSLCheckerTestAccess {
    static std::vector<X509Handle>& certificateHandles(SSLChecker& checker) { return checker.m_certificateHandles; }
    static std::vector<std::string>& sslTrace(SSLChecker& checker) { return checker.m_sslTrace; }
};
