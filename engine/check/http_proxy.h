#pragma once

// A check's proxy setting as the HTTP client takes it, for the fetches a
// check makes (OCSP, CRLs, intermediates, the CT log list).

#include "net/http_client.h"
#include "velkor/ssl_checker.h"

inline http::Proxy httpProxy(const ProxySetting& setting) {
    switch (setting.source) {
    case ProxySetting::Source::None: return http::Proxy{http::Proxy::Source::None, {}};
    case ProxySetting::Source::Explicit: return http::Proxy{http::Proxy::Source::Explicit, setting.url};
    case ProxySetting::Source::Environment: break;
    }
    return http::Proxy{};
}
