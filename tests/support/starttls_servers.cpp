/*
 * Starts real STARTTLS-capable servers as child processes for tests. Each constructor copies the
 * certificate into the object's TempDir, writes any configuration there, and starts the program
 * through startOnFreePorts. That helper probes free loopback ports, launches, waits for a ready
 * line and a listening port, and retries when another process took a probed port. Ports are read
 * only after a successful start. m_dir is declared before m_process, so destruction stops the
 * process before its directory goes.
 */
#include "starttls_servers.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testpeers {

namespace {

using namespace std::chrono_literals;

// The Debian interpreter: the packages' modules are not on another python3 in PATH.
constexpr const char* kPython = "/usr/bin/python3";
// Ends with a slash: program names such as initdb and postgres are appended to it.
constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin/";
// Servers that make their files first (a database) take a while on a busy machine.
constexpr auto kStartup = 60s;
// Number of port sets tried before didNotStart throws with the last process's output.
constexpr int kPortAttempts = 5;

// A missing or unreadable file gives an empty string, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Copies the certificate into the server's directory, where its user can read it.
ServerCertificate copyInto(const testpki::TempDir& dir, const ServerCertificate& certificate) {
    // Fixed names, so a second copyInto into the same directory overwrites the first.
    ServerCertificate copy{dir.file("chain.pem"), dir.file("key.pem")};
    testpki::writeFile(copy.chainFile, readAll(certificate.chainFile));
    testpki::writeFile(copy.keyFile, readAll(certificate.keyFile));
    // Only the key is narrowed to its owner; the chain keeps default permissions.
    chmod(copy.keyFile.c_str(), 0600);
    return copy;
}

// Servers that drop privileges need to reach their files.
void openToOthers(const testpki::TempDir& dir) { chmod(dir.path().c_str(), 0755); }

// A null process is reported as "(no output)".
[[noreturn]] void didNotStart(const std::string& what, const ChildProcess* process) {
    throw std::runtime_error(what + " did not start: " + (process ? process->output() : std::string("(no output)")));
}

// Starts `launch` on free ports until the server prints `ready` (when given)
// and accepts on the first port: another process may take a probed port
// meanwhile.
std::unique_ptr<ChildProcess> startOnFreePorts(
    const std::string& what, int portCount,
    const std::function<std::unique_ptr<ChildProcess>(const std::vector<int>& ports)>& launch,
    const std::string& ready, std::vector<int>& ports) {
    // Holds the last attempt's process, so didNotStart can show its output after every attempt
    // failed.
    std::unique_ptr<ChildProcess> process;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        // A fresh set of probed ports on each attempt; `ports` is left holding the set that
        // worked.
        ports.clear();
        for (int i = 0; i < portCount; ++i) ports.push_back(freePort());
        process = launch(ports);
        // An empty `ready` skips the text wait, and the port wait below then gets the whole
        // kStartup. Otherwise the port gets 10 seconds after the text appears.
        const bool printed = ready.empty() || process->waitForOutput(ready, kStartup);
        // running() is checked on both sides of the port wait: a process that exits after binding
        // must not pass as started.
        if (printed && process->running() && waitUntilAccepting(ports[0], ready.empty() ? kStartup : 10s) &&
            process->running())
            return process;
        // A port taken by someone else shows as an error in the output; try others.
        process->stop();
    }
    // Reached only when all kPortAttempts attempts failed.
    didNotStart(what, process.get());
}

// Effective user id, the one that decides what the child may do.
bool runningAsRoot() { return geteuid() == 0; }

}  // namespace

SmtpServer::SmtpServer(const ServerCertificate& certificate, bool tls) {
    const ServerCertificate files = copyInto(m_dir, certificate);
    std::vector<int> ports;
    m_process = startOnFreePorts(
        "aiosmtpd", 1,
        [&](const std::vector<int>& p) {
            // The listen address carries the probed port.
            std::vector<std::string> argv = {kPython, "-m", "aiosmtpd", "-n", "-d", "-l",
                                             "127.0.0.1:" + std::to_string(p[0])};
            // Without `tls` no certificate is passed, so the server has nothing to start TLS with.
            if (tls) argv.insert(argv.end(), {"--tlscert", files.chainFile, "--tlskey", files.keyFile});
            return std::make_unique<ChildProcess>(argv);
        },
        "Server is listening", ports);
    // Read only after a successful start, so it matches the port the server listens on.
    m_port = ports[0];
}

DovecotServer::DovecotServer(const ServerCertificate& certificate) {
    // Called before copyInto, so the directory Dovecot's own users must traverse is open by the
    // time the files land in it.
    openToOthers(m_dir);
    const ServerCertificate files = copyInto(m_dir, certificate);
    const std::string root = m_dir.path();
    std::vector<int> ports;
    m_process = startOnFreePorts(
        "dovecot", 4,
        [&](const std::vector<int>& p) {
            // As root, mail is owned by root. Otherwise the current user's name is used, so the
            // static userdb names an account that exists.
            const std::string user = runningAsRoot() ? "root" : getpwuid(geteuid())->pw_name;
            // Its login processes run as the package's own users, as on any system.
            std::ostringstream conf;
            // Rewritten on each attempt with that attempt's four ports: p[0] IMAP, p[1] POP3, p[2]
            // LMTP, p[3] ManageSieve. The "<" before a path makes Dovecot read the file's
            // contents.
            conf << "protocols = imap pop3 lmtp sieve\n"
                 << "base_dir = " << root << "/run\n"
                 << "state_dir = " << root << "/state\n"
                 << "log_path = /dev/stderr\n"
                 << "listen = 127.0.0.1\n"
                 << "ssl = yes\nssl_cert = <" << files.chainFile << "\nssl_key = <" << files.keyFile << "\n"
                 << "mail_location = mbox:" << root << "/mail\n"
                 << "passdb {\n  driver = static\n  args = password=none\n}\n"
                 << "userdb {\n  driver = static\n  args = uid=" << user << " gid=" << user << " home=" << root
                 << "/home\n}\n"
                 << "service imap-login {\n  inet_listener imap {\n    port = " << p[0]
                 << "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
                 << "service pop3-login {\n  inet_listener pop3 {\n    port = " << p[1]
                 << "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n}\n"
                 << "service lmtp {\n  inet_listener lmtp {\n    port = " << p[2]
                 << "\n  }\n  unix_listener lmtp {\n    mode = 0600\n  }\n}\n"
                 << "service managesieve-login {\n  inet_listener sieve {\n    port = " << p[3] << "\n  }\n}\n";
            // The same file name each attempt; a retry overwrites the configuration of the failed
            // one.
            testpki::writeFile(root + "/dovecot.conf", conf.str());
            return std::make_unique<ChildProcess>(
                std::vector<std::string>{"dovecot", "-F", "-c", root + "/dovecot.conf"});
        },
        "starting up", ports);
    // startOnFreePorts waits only for the first port, so the other three listeners are checked
    // here before they are handed out.
    for (const int port : ports)
        if (!waitUntilAccepting(port, 10s)) didNotStart("dovecot", m_process.get());
    m_imap = ports[0];
    m_pop3 = ports[1];
    m_lmtp = ports[2];
    m_sieve = ports[3];
}

LdapServer::LdapServer(const ServerCertificate& certificate, bool tls) {
    const ServerCertificate files = copyInto(m_dir, certificate);
    // Written once, before the port loop: the port goes on the command line, not into this file.
    const std::string conf = m_dir.file("slapd.conf");
    std::string settings = "pidfile " + m_dir.file("slapd.pid") + "\nargsfile " + m_dir.file("slapd.args") + "\n";
    // Without `tls` the file has no TLS lines, so slapd has no certificate to offer.
    if (tls) settings += "TLSCertificateFile " + files.chainFile + "\nTLSCertificateKeyFile " + files.keyFile + "\n";
    testpki::writeFile(conf, settings);
    std::vector<int> ports;
    // -d keeps it in the foreground; "slapd starting" is its debug line once it listens.
    m_process = startOnFreePorts(
        "slapd", 1,
        [&](const std::vector<int>& p) {
            // The port is in the -h URL, so each attempt rebuilds only the command line.
            return std::make_unique<ChildProcess>(std::vector<std::string>{
                "slapd", "-d", "conns", "-f", conf, "-h", "ldap://127.0.0.1:" + std::to_string(p[0]) + "/"});
        },
        "slapd starting", ports);
    m_port = ports[0];
}

PostgresServer::PostgresServer(const ServerCertificate& certificate, bool ssl) {
    // Opened before copyInto; the server may run as the postgres user and must reach these files.
    openToOthers(m_dir);
    m_files = copyInto(m_dir, certificate);
    // PostgreSQL refuses to run as root: as root it runs as the package's user.
    if (runningAsRoot()) {
        // The user must exist on the machine, or no server can be started as root.
        const passwd* postgres = getpwnam("postgres");
        if (!postgres) throw std::runtime_error("PostgreSQL: the user postgres does not exist");
        // The directory, chain and key are handed over. Files made later by initdb belong to
        // postgres already.
        for (const std::string& path : {m_dir.path(), m_files.chainFile, m_files.keyFile})
            if (chown(path.c_str(), postgres->pw_uid, postgres->pw_gid) != 0)
                throw std::runtime_error("PostgreSQL: cannot hand " + path + " to the user postgres");
        // Stored in a member because restart prefixes the server command with the same words.
        m_asUser = {"runuser", "-u", "postgres", "--"};
    }
    std::vector<std::string> argv = m_asUser;
    const std::vector<std::string> initdb = {std::string(kPostgresBin) + "initdb", "-D", m_dir.file("data"), "-A",
                                             "trust", "-U", "postgres", "--no-sync"};
    argv.insert(argv.end(), initdb.begin(), initdb.end());
    {
        // The block ends this ChildProcess, and with it its output file, before the server starts.
        ChildProcess making(argv);
        const auto deadline = std::chrono::steady_clock::now() + kStartup;
        while (making.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        // Success needs both an exit and the word "Success" in the output; a run still going at
        // the deadline counts as a failure.
        if (making.running() || making.output().find("Success") == std::string::npos)
            throw std::runtime_error("initdb failed: " + making.output());
    }
    // Starts the server, also used by tests to switch TLS on the same data.
    restart(ssl);
}

void PostgresServer::restart(bool ssl) {
    // Stops any running server on this cluster first, so the new one finds the data directory
    // free.
    m_process.reset();
    std::vector<int> ports;
    // A new port is probed on every restart, so callers must read port() again afterwards.
    m_process = startOnFreePorts(
        "PostgreSQL", 1,
        [&](const std::vector<int>& p) {
            std::vector<std::string> argv = m_asUser;
            const std::vector<std::string> server = {std::string(kPostgresBin) + "postgres",
                                                     "-D", m_dir.file("data"),
                                                     "-p", std::to_string(p[0]),
                                                     "-c", "listen_addresses=127.0.0.1",
                                                     "-c", "unix_socket_directories=" + m_dir.path(),
                                                     "-c", std::string("ssl=") + (ssl ? "on" : "off"),
                                                     "-c", "ssl_cert_file=" + m_files.chainFile,
                                                     "-c", "ssl_key_file=" + m_files.keyFile,
                                                     "-c", "fsync=off"};
            argv.insert(argv.end(), server.begin(), server.end());
            return std::make_unique<ChildProcess>(argv);
        },
        "ready to accept connections", ports);
    // Updated only once the restarted server accepts.
    m_port = ports[0];
}

MariaDbServer::MariaDbServer(const ServerCertificate& certificate) {
    const ServerCertificate files = copyInto(m_dir, certificate);
    const std::string data = m_dir.file("data");
    // The data directory is made empty and private; the server creates nothing else in it before
    // it greets clients.
    mkdir(data.c_str(), 0700);
    std::vector<int> ports;
    // No system tables are needed to greet a client: none are made.
    m_process = startOnFreePorts(
        "MariaDB", 1,
        [&](const std::vector<int>& p) {
            std::vector<std::string> argv = {"mariadbd", "--no-defaults", "--datadir=" + data,
                                             "--bind-address=127.0.0.1", "--port=" + std::to_string(p[0]),
                                             "--socket=" + m_dir.file("mysqld.sock"),
                                             "--pid-file=" + m_dir.file("mysqld.pid"), "--skip-grant-tables",
                                             "--skip-log-bin", "--innodb-buffer-pool-size=8M",
                                             "--ssl-cert=" + files.chainFile, "--ssl-key=" + files.keyFile};
            // As root the server must be told to stay root.
            if (runningAsRoot()) argv.push_back("--user=root");
            return std::make_unique<ChildProcess>(argv);
        },
        "ready for connections", ports);
    // Read only after a successful start, so it matches the port the server listens on.
    m_port = ports[0];
}

FtpServer::FtpServer(const ServerCertificate& certificate) {
    const ServerCertificate files = copyInto(m_dir, certificate);
    // Only the server's settings: the protocol is pyftpdlib's.
    const std::string script = m_dir.file("ftp_server.py");
    // The port line is printed with flush before serve_forever, so it is already in the output
    // once the server reports its start.
    testpki::writeFile(script,
                       "import sys\n"
                       "from pyftpdlib.authorizers import DummyAuthorizer\n"
                       "from pyftpdlib.handlers import TLS_FTPHandler\n"
                       "from pyftpdlib.servers import FTPServer\n"
                       "TLS_FTPHandler.certfile = sys.argv[1]\n"
                       "TLS_FTPHandler.keyfile = sys.argv[2]\n"
                       "TLS_FTPHandler.authorizer = DummyAuthorizer()\n"
                       "server = FTPServer(('127.0.0.1', 0), TLS_FTPHandler)\n"
                       "print('listening on port', server.address[1], flush=True)\n"
                       "server.serve_forever()\n");
    m_process = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPython, script, files.chainFile, files.keyFile});
    // Waits for the library's own start line, then parses the port.
    if (!m_process->waitForOutput("starting FTP+SSL server", kStartup)) didNotStart("pyftpdlib", m_process.get());
    const std::string output = m_process->output();
    const std::size_t at = output.find("listening on port ");
    // 18 is the length of "listening on port ", so atoi begins at the digits.
    if (at != std::string::npos) m_port = std::atoi(output.c_str() + at + 18);
    // m_port stays 0 when the line was not found; both that and a silent port end the start.
    if (m_port == 0 || !waitUntilAccepting(m_port, 10s)) didNotStart("pyftpdlib", m_process.get());
}

XmppServer::XmppServer(const ServerCertificate& certificate) {
    const ServerCertificate files = copyInto(m_dir, certificate);
    const std::string root = m_dir.path();
    // Prosody's data and certificate directories must exist before it starts.
    mkdir((root + "/data").c_str(), 0700);
    mkdir((root + "/certs").c_str(), 0700);
    std::vector<int> ports;
    m_process = startOnFreePorts(
        "prosody", 2,
        [&](const std::vector<int>& p) {
            std::ostringstream conf;
            // Rebuilt each attempt: p[0] for client streams, p[1] for server-to-server. Every
            // other listener list is empty.
            conf << "run_as_root = true\ndaemonize = false\n"
                 << "pidfile = \"" << root << "/prosody.pid\"\n"
                 << "data_path = \"" << root << "/data\"\n"
                 << "certificates = \"" << root << "/certs\"\n"
                 << "log = { { levels = { min = \"info\" }, to = \"console\" } }\n"
                 << "interfaces = { \"127.0.0.1\" }\n"
                 << "c2s_ports = { " << p[0] << " }\ns2s_ports = { " << p[1] << " }\n"
                 << "c2s_direct_tls_ports = {}\ns2s_direct_tls_ports = {}\nhttp_ports = {}\nhttps_ports = {}\n"
                 << "modules_enabled = { \"tls\", \"saslauth\", \"dialback\" }\n"
                 << "modules_disabled = { \"posix\", \"s2s_bidi\" }\n"
                 << "c2s_require_encryption = true\ns2s_require_encryption = true\n"
                 << "ssl = { certificate = \"" << files.chainFile << "\", key = \"" << files.keyFile << "\" }\n"
                 << "VirtualHost \"localhost\"\n";
            // The same file name each attempt; a retry overwrites the previous configuration.
            testpki::writeFile(root + "/prosody.cfg.lua", conf.str());
            return std::make_unique<ChildProcess>(
                std::vector<std::string>{"prosody", "--config", root + "/prosody.cfg.lua"});
        },
        "Activated service 's2s'", ports);
    // Only the client port is checked by startOnFreePorts; the server-to-server port is checked
    // here.
    if (!waitUntilAccepting(ports[1], 10s)) didNotStart("prosody", m_process.get());
    m_c2s = ports[0];
    m_s2s = ports[1];
}

RdpServer::RdpServer(const ServerCertificate& certificate, const std::string& securityLayer) {
    const ServerCertificate files = copyInto(m_dir, certificate);
    const std::string ini = m_dir.file("xrdp.ini");
    std::vector<int> ports;
    m_process = startOnFreePorts(
        "xrdp", 1,
        [&](const std::vector<int>& p) {
            // Rewritten each attempt because the port lives in the ini file. securityLayer is
            // written as given.
            testpki::writeFile(ini, "[Globals]\nini_version=1\nport=tcp://127.0.0.1:" + std::to_string(p[0]) +
                                        "\nsecurity_layer=" + securityLayer + "\ncertificate=" + files.chainFile +
                                        "\nkey_file=" + files.keyFile +
                                        "\nssl_protocols=TLSv1.2, TLSv1.3\ncrypt_level=high\n"
                                        "[Logging]\nLogFile=" + m_dir.file("xrdp.log") +
                                        "\nLogLevel=INFO\nEnableSyslog=false\nEnableConsole=true\nConsoleLevel=INFO\n"
                                        "[Channels]\n");
            return std::make_unique<ChildProcess>(std::vector<std::string>{"xrdp", "--nodaemon", "--config", ini});
        },
        // Its console lines reach the file only when it ends: the port tells.
        "", ports);
    // Read only after a successful start, so it matches the port the server listens on.
    m_port = ports[0];
}

}  // namespace testpeers
