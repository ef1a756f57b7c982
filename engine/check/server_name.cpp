/*
 * Chooses the server name for a host: an address gets none, and a name loses one trailing dot.
 */
#include "check/server_name.h"

#include "os/socket_io.h"

std::string serverNameFor(const std::string& host) {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    const std::string withoutZone = name.substr(0, name.find('%'));
    unsigned char address[16];
    if (inet_pton(AF_INET, withoutZone.c_str(), address) == 1 || inet_pton(AF_INET6, withoutZone.c_str(), address) == 1)
        return {};
    // Works on the host as given, so a bracketed name that is not an address keeps its brackets.
    if (!host.empty() && host.back() == '.') return host.substr(0, host.size() - 1);
    return host;
}
