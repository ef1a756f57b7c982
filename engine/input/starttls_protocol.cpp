#include "velkor/starttls_protocol.h"

#include <algorithm>
#include <cctype>

namespace {

struct Known {
    StartTls protocol;
    const char* name;
    const char* display;
    int port;  // the well-known port the protocol starts TLS on; 0 for none
};

// Submission (587) is SMTP; the XMPP server port is its own protocol, since
// the stream it opens differs.
constexpr Known kKnown[] = {
    {StartTls::Auto, "auto", "", 0},
    {StartTls::None, "none", "", 0},
    {StartTls::Smtp, "smtp", "SMTP", 25},
    {StartTls::Lmtp, "lmtp", "LMTP", 24},
    {StartTls::Imap, "imap", "IMAP", 143},
    {StartTls::Pop3, "pop3", "POP3", 110},
    {StartTls::Ftp, "ftp", "FTP", 21},
    {StartTls::Ldap, "ldap", "LDAP", 389},
    {StartTls::Xmpp, "xmpp", "XMPP", 5222},
    {StartTls::XmppServer, "xmpp-server", "XMPP (server to server)", 5269},
    {StartTls::Postgres, "postgres", "PostgreSQL", 5432},
    {StartTls::Mysql, "mysql", "MySQL", 3306},
    {StartTls::Nntp, "nntp", "NNTP", 119},
    {StartTls::Sieve, "sieve", "ManageSieve", 4190},
    {StartTls::Rdp, "rdp", "RDP", 3389},
};

// Names beside the protocols' own: the URL schemes and common spellings.
struct Alias {
    const char* name;
    StartTls protocol;
    int port;
};
constexpr Alias kAliases[] = {
    {"submission", StartTls::Smtp, 587},
    {"postgresql", StartTls::Postgres, 5432},
    {"managesieve", StartTls::Sieve, 4190},
};

// The schemes a URL may select a protocol with.
constexpr const char* kSchemes[] = {"smtp", "submission", "imap", "pop3", "ftp", "ldap", "xmpp",
                                    "postgres", "postgresql", "mysql", "nntp", "sieve", "rdp"};

const Known& known(StartTls protocol) {
    for (const Known& entry : kKnown)
        if (entry.protocol == protocol) return entry;
    return kKnown[0];
}

std::string lowered(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

const char* startTlsName(StartTls protocol) { return known(protocol).name; }

const char* startTlsDisplayName(StartTls protocol) { return known(protocol).display; }

std::optional<StartTls> startTlsFromName(const std::string& name) {
    const std::string wanted = lowered(name);
    for (const Known& entry : kKnown)
        if (wanted == entry.name) return entry.protocol;
    for (const Alias& alias : kAliases)
        if (wanted == alias.name) return alias.protocol;
    return std::nullopt;
}

std::vector<std::string> startTlsNames() {
    std::vector<std::string> names;
    for (const Known& entry : kKnown) names.emplace_back(entry.name);
    for (const Alias& alias : kAliases) names.emplace_back(alias.name);
    return names;
}

StartTls startTlsForPort(int port) {
    if (port == 587) return StartTls::Smtp;
    for (const Known& entry : kKnown)
        if (entry.port != 0 && entry.port == port) return entry.protocol;
    return StartTls::None;
}

StartTls resolveStartTls(StartTls chosen, int port) {
    return chosen == StartTls::Auto ? startTlsForPort(port) : chosen;
}

std::optional<SchemeChoice> startTlsForScheme(const std::string& scheme) {
    const std::string wanted = lowered(scheme);
    if (std::find_if(std::begin(kSchemes), std::end(kSchemes), [&](const char* s) { return wanted == s; }) ==
        std::end(kSchemes))
        return std::nullopt;
    for (const Alias& alias : kAliases)
        if (wanted == alias.name) return SchemeChoice{alias.protocol, alias.port};
    for (const Known& entry : kKnown)
        if (wanted == entry.name) return SchemeChoice{entry.protocol, entry.port};
    return std::nullopt;
}
