#pragma once

// Real servers of the protocols that start TLS on request, each started on
// 127.0.0.1 with a private configuration in a directory of its own and the
// test's certificate, and stopped (with its directory removed) by its
// destructor. A server that does not come up throws with its output: no
// test is skipped because a server is missing.
//
//     testpeers::DovecotServer mail({files.chain, files.leafKey});
//     checker.setStartTls(StartTls::Imap);
//     checker.checkCertificate("localhost", mail.imapPort(), chain);

#include <memory>
#include <string>
#include <vector>

#include "cert_factory.h"
#include "test_peers.h"

namespace testpeers {

/// The certificate chain (leaf first) and key a server presents.
struct ServerCertificate {
    std::string chainFile;
    std::string keyFile;
};

/// Python's aiosmtpd: SMTP with STARTTLS, or without when `tls` is false.
class SmtpServer {
public:
    explicit SmtpServer(const ServerCertificate& certificate, bool tls = true);
    int port() const { return m_port; }

private:
    testpki::TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

/// Dovecot: IMAP, POP3, LMTP and ManageSieve, each with STARTTLS.
class DovecotServer {
public:
    explicit DovecotServer(const ServerCertificate& certificate);
    int imapPort() const { return m_imap; }
    int pop3Port() const { return m_pop3; }
    int lmtpPort() const { return m_lmtp; }
    int sievePort() const { return m_sieve; }

private:
    testpki::TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
    int m_imap = 0, m_pop3 = 0, m_lmtp = 0, m_sieve = 0;
};

/// OpenLDAP's slapd, with no database: StartTLS needs none. Without `tls`
/// it has no certificate and refuses StartTLS.
class LdapServer {
public:
    explicit LdapServer(const ServerCertificate& certificate, bool tls = true);
    int port() const { return m_port; }

private:
    testpki::TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

/// PostgreSQL 15, in a cluster made for the test; `ssl` off answers the SSL request with N.
class PostgresServer {
public:
    explicit PostgresServer(const ServerCertificate& certificate, bool ssl = true);
    int port() const { return m_port; }
    /// Stops the server and starts it again on the same cluster, with TLS on or off.
    void restart(bool ssl);

private:
    testpki::TempDir m_dir;
    ServerCertificate m_files;
    std::vector<std::string> m_asUser;
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

/// MariaDB, with an empty data directory.
class MariaDbServer {
public:
    explicit MariaDbServer(const ServerCertificate& certificate);
    int port() const { return m_port; }

private:
    testpki::TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

/// pyftpdlib's FTP server with AUTH TLS.
class FtpServer {
public:
    explicit FtpServer(const ServerCertificate& certificate);
    int port() const { return m_port; }

private:
    testpki::TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

/// Prosody, for the domain "localhost": client and server streams.
class XmppServer {
public:
    explicit XmppServer(const ServerCertificate& certificate);
    int clientPort() const { return m_c2s; }
    int serverPort() const { return m_s2s; }

private:
    testpki::TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
    int m_c2s = 0, m_s2s = 0;
};

/// xrdp; `securityLayer` is its setting: "tls", "negotiate" or "rdp" (no TLS).
class RdpServer {
public:
    RdpServer(const ServerCertificate& certificate, const std::string& securityLayer = "tls");
    int port() const { return m_port; }

private:
    testpki::TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

}  // namespace testpeers
