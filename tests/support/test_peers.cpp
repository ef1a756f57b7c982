/*
 * Loopback peers for network tests. Small socket helpers probe and wait for ports. ChildProcess
 * runs a program with its output captured in a temporary file, and programs wrap it: TlsServer,
 * TinyProxy, OcspResponder, HttpFileServer and HttpProxy. SilentListener holds a port whose
 * connections hang. ScriptedServer accepts on its own thread and hands each connection, one at a
 * time, to a Handler built by its static factories. Programs that cannot report their port get a
 * probed one from freePort, then retry when waitUntilAccepting fails.
 */
#include "test_peers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp, so children inherit the current environment, including any variables a
// test set.
extern char** environ;

namespace testpeers {

namespace {

// Binds port 0, so the kernel picks a free port; boundPort reads it back.
int listenOnLoopback(Loopback family = Loopback::V4) {
    const bool v6 = family == Loopback::V6;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    const int on = 1;
    // Lets a port just released by freePort be bound again at once, despite connections in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Built for both families; only the IPv4 branch binds it.
    sockaddr_in address4 = loopback(0);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    const bool bound = v6 ? bind(fd, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0
                          : bind(fd, reinterpret_cast<sockaddr*>(&address4), sizeof address4) == 0;
    // On failure the socket is closed before throwing, so no descriptor leaks.
    if (!bound || listen(fd, 16) != 0) {
        close(fd);
        throw std::runtime_error(v6 ? "cannot listen on ::1" : "cannot listen on 127.0.0.1");
    }
    return fd;
}

// Reads the port the kernel assigned. The family in the stored address picks the structure to read
// it from.
int boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Waits for the fd to become readable, up to one slice; true when it is.
bool readableWithin(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    // Both a timeout (0) and a poll error (-1) count as not readable.
    return poll(&entry, 1, milliseconds) > 0;
}

// Reads until the peer closes or the server stops.
void drainUntilClosed(int fd, const std::atomic<bool>& stopping) {
    // Received bytes are discarded. The stop flag is seen within one 50 ms slice.
    char buffer[4096];
    while (!stopping.load()) {
        if (!readableWithin(fd, 50)) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // 0 means an orderly close and a negative value an error; both end the drain.
        if (n <= 0) return;
    }
}

// The port from a line "ACCEPT <address>:<port>" in a child's output, or 0.
int acceptedPort(const std::string& output) {
    // Searches from the first "ACCEPT " only. A bare "ACCEPT" has no space and yields 0.
    const std::size_t line = output.find("ACCEPT ");
    if (line == std::string::npos) return 0;
    const std::size_t end = output.find_first_of(" \r\n", line + 7);
    if (end == std::string::npos) return 0;
    // Example: "ACCEPT [::1]:4433\n" ends at the newline, and the last colon before it leaves
    // "4433". A colon before the ACCEPT line is rejected.
    const std::size_t colon = output.rfind(':', end);
    if (colon == std::string::npos || colon < line) return 0;
    return std::atoi(output.substr(colon + 1, end - colon - 1).c_str());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The PEM certificate blocks of a file, in order.
std::vector<std::string> splitPem(const std::string& text) {
    // Blocks are cut from BEGIN to END and given a trailing newline, in file order. Text outside
    // the blocks is dropped.
    static const std::string kEnd = "-----END CERTIFICATE-----";
    std::vector<std::string> blocks;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(kEnd, start)) != std::string::npos;) {
        const std::size_t begin = text.find("-----BEGIN CERTIFICATE-----", start);
        blocks.push_back(text.substr(begin, end + kEnd.size() - begin) + "\n");
        start = end + kEnd.size();
    }
    return blocks;
}

}  // namespace

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Both port and address are turned into network byte order.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The port is free only when it is read. Another process may take it before a server binds it,
// hence the retries in the callers.
int freePort() {
    const int fd = listenOnLoopback();
    const int port = boundPort(fd);
    close(fd);
    return port;
}

// Each try opens a new socket, connects and closes at once, every 20 ms until the deadline.
// Servers that cannot stand an empty connection must not be probed this way.
bool waitUntilAccepting(int port, std::chrono::milliseconds timeout, Loopback family) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        bool ok = false;
        if (family == Loopback::V6) {
            const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            address.sin6_port = htons(static_cast<uint16_t>(port));
            ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            if (fd >= 0) close(fd);
        } else {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = loopback(port);
            ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            if (fd >= 0) close(fd);
        }
        if (ok) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    // mkstemp replaces the X's in place, so the array holds the real name afterwards.
    char outputTemplate[] = "/tmp/velkor-peer-XXXXXX";
    const int outputFd = mkstemp(outputTemplate);
    if (outputFd < 0) throw std::runtime_error("mkstemp failed");
    m_outputFile = outputTemplate;
    int stdinPipe[2];
    // Both ends are close-on-exec. The dup2 below gives the child a copy at descriptor 0 without
    // that flag, so only its stdin survives exec.
    if (pipe2(stdinPipe, O_CLOEXEC) != 0) {
        close(outputFd);
        throw std::runtime_error("pipe failed");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinPipe[0], 0);
    // Standard output and standard error share one file, so output() shows both, interleaved.
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    std::vector<char*> args;
    // The pointers point into `argv`, which stays alive until posix_spawnp returns.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // posix_spawnp searches PATH for a bare program name. rc is an error number, not a -1/errno
    // pair.
    const int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent keeps only the write end. While it stays open, the child's stdin never reaches
    // end of file.
    close(stdinPipe[0]);
    close(outputFd);
    m_stdinWrite = stdinPipe[1];
    // On failure, nothing is left behind: the pid is cleared, the write end closed and the output
    // file removed.
    if (rc != 0) {
        m_pid = -1;
        close(m_stdinWrite);
        std::remove(m_outputFile.c_str());
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    // stop() goes first, so the file is removed only after the child can no longer write to it.
    stop();
    if (m_stdinWrite >= 0) close(m_stdinWrite);
    std::remove(m_outputFile.c_str());
}

bool ChildProcess::running() {
    // A pid of -1 marks a child that already ended or was never started.
    if (m_pid <= 0) return false;
    int status = 0;
    // WNOHANG reaps an exited child without blocking. Clearing the pid means stop() will not
    // signal a reused number later.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

// Rereads the whole file on each call: the output so far, with no buffering on this side.
std::string ChildProcess::output() const { return readFile(m_outputFile); }

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        // A child that exited may have printed the text just before exiting, so the file is read
        // once more.
        if (!running()) return output().find(text) != std::string::npos;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void ChildProcess::stop() {
    if (m_pid <= 0) return;
    // SIGTERM first, for an orderly shutdown.
    kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    // Polls every 10 ms. After 5 seconds SIGKILL follows, and a blocking wait reaps the child.
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    m_pid = -1;
}

TlsServer::TlsServer(const TlsServerOptions& options) {
    if (options.stack == TlsStack::OpenSsl) {
        // -www answers on its own and never reads standard input.
        // s_server takes the leaf and the certificates sent with it separately.
        const std::vector<std::string> pems = splitPem(readFile(options.chainFile));
        if (pems.empty()) throw std::runtime_error("no certificate in " + options.chainFile);
        m_leafFile = options.chainFile + ".leaf";
        m_extraFile = options.chainFile + ".extra";
        writeText(m_leafFile, pems[0]);
        const bool v6 = options.family == Loopback::V6;
        const std::string accept = (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(options.port);
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", accept, "-www",
                                         "-cert",   m_leafFile, "-key",    options.keyFile};
        // -cert_chain is passed only when the file holds more than the leaf.
        if (pems.size() > 1) {
            std::string extra;
            for (std::size_t i = 1; i < pems.size(); ++i) extra += pems[i];
            writeText(m_extraFile, extra);
            argv.insert(argv.end(), {"-cert_chain", m_extraFile});
        }
        if (options.version == TlsVersion::Tls12Only) argv.push_back("-tls1_2");
        if (options.version == TlsVersion::Tls13Only) argv.push_back("-tls1_3");
        // Extra arguments come last, after every flag built here.
        argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
        m_process = std::make_unique<ChildProcess>(argv);
        // With a chosen port s_server prints a bare "ACCEPT".
        const bool chosen = options.port != 0;
        // m_port is assigned inside the condition. It stays 0 when no port could be parsed, and
        // that too throws.
        if (!m_process->waitForOutput(chosen ? "ACCEPT" : "ACCEPT ") ||
            (m_port = chosen ? options.port : acceptedPort(m_process->output())) == 0 ||
            !waitUntilAccepting(m_port, chosen ? 2s : 15s, options.family))
            throw std::runtime_error("openssl s_server did not start: " + m_process->output());
        return;
    }

    // Example: Tls13Only gives "NORMAL:-VERS-ALL:+VERS-TLS1.3", only TLS 1.3.
    std::string priority = "NORMAL";
    if (options.version == TlsVersion::Tls12Only) priority += ":-VERS-ALL:+VERS-TLS1.2";
    if (options.version == TlsVersion::Tls13Only) priority += ":-VERS-ALL:+VERS-TLS1.3";
    // gnutls-serv cannot report a port it chose, so probe one; another process
    // may take it in between, hence the retries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        std::vector<std::string> argv = {"gnutls-serv",    "--port",          std::to_string(m_port),
                                         "--x509certfile", options.chainFile, "--x509keyfile",
                                         options.keyFile,  "--priority",      priority};
        argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
        // Client certificates are turned off only when the caller gave no arguments of its own.
        if (options.extraArgs.empty()) argv.push_back("--disable-client-cert");
        m_process = std::make_unique<ChildProcess>(argv);
        // "listening" alone does not prove the port: a taken port also ends with the process
        // stopped or not accepting.
        if (m_process->waitForOutput("listening") && m_process->running() && waitUntilAccepting(m_port, 5s))
            return;
    }
    throw std::runtime_error("gnutls-serv did not start: " + m_process->output());
}

TlsServer::~TlsServer() {
    // The server stops before its certificate files are removed.
    m_process.reset();
    if (!m_leafFile.empty()) std::remove(m_leafFile.c_str());
    if (!m_extraFile.empty()) std::remove(m_extraFile.c_str());
}

SilentListener::SilentListener(Loopback family, int port) {
    const bool v6 = family == Loopback::V6;
    m_listenFd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) throw std::runtime_error("socket() failed");
    sockaddr_storage address{};
    // Set in each branch to the size of the family's address structure.
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *a;
    } else {
        *reinterpret_cast<sockaddr_in*>(&address) = loopback(port);
        length = sizeof(sockaddr_in);
    }
    // A backlog of 0 makes a single queued connection fill the accept queue.
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(m_listenFd, 0) != 0) {
        close(m_listenFd);
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
    // With port 0 the kernel picks the port. getsockname then refreshes `address`, so the connects
    // below reach it.
    m_port = boundPort(m_listenFd);
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    // The one connection the backlog holds; from now on every SYN is dropped.
    m_fillerFd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The filler is never accepted. It stays open for the object's lifetime, because closing it
    // would free the backlog slot.
    const bool filled = m_fillerFd >= 0 && connect(m_fillerFd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    // A probe must hang: neither connect nor be refused.
    const int probe = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool silent = false;
    // A non-blocking connect must report EINPROGRESS and then stay unwritable for 300 ms. A
    // refusal or a success would make poll return early.
    if (filled && probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), length) != 0 &&
        errno == EINPROGRESS) {
        pollfd entry{probe, POLLOUT, 0};
        silent = poll(&entry, 1, 300) == 0;
    }
    if (probe >= 0) close(probe);
    // When the system does not drop further SYNs, every descriptor is closed and construction
    // fails.
    if (!silent) {
        if (m_fillerFd >= 0) close(m_fillerFd);
        close(m_listenFd);
        throw std::runtime_error("the full backlog does not silence port " + std::to_string(m_port));
    }
}

SilentListener::~SilentListener() {
    if (m_fillerFd >= 0) close(m_fillerFd);
    if (m_listenFd >= 0) close(m_listenFd);
}

TinyProxy::TinyProxy(const TinyProxyOptions& options) {
    // tinyproxy cannot report a port it chose: probe one, and retry when
    // another process took it in between.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        // Rewritten on each attempt with that attempt's port; a retry overwrites the previous
        // file.
        const std::string config = options.workDirectory + "/tinyproxy.conf";
        {
            std::ofstream out(config);
            out << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
                << "LogLevel Info\n";
            // Each listed port becomes a ConnectPort line; with none listed, no such line is
            // written.
            for (const int allowed : options.connectPorts) out << "ConnectPort " << allowed << "\n";
            // BasicAuth is written only when a user is given; the password is written as given.
            if (!options.user.empty()) out << "BasicAuth " << options.user << " " << options.password << "\n";
        }
        m_process = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", config});
        // Needs the ready text, a live process and the port; any one missing starts the next
        // attempt.
        if (m_process->waitForOutput("listening on") && m_process->running() && waitUntilAccepting(m_port, 5s))
            return;
    }
    throw std::runtime_error("tinyproxy did not start: " + m_process->output());
}

OcspResponder::OcspResponder(const OcspResponderOptions& options) {
    const std::string index = options.workDirectory + "/index.txt";
    {
        std::ofstream out(index);
        for (const OcspIndexEntry& entry : options.entries) {
            // status, expiry, revocation time, serial, file name, subject
            out << (entry.revoked ? "R" : "V") << "\t491231235959Z\t"
                << (entry.revoked ? "240101000000Z" : "") << "\t" << entry.serialHex << "\tunknown\t"
                << entry.subject << "\n";
        }
    }
    // Port 0 lets the responder pick its own port, which is then read from its ACCEPT line.
    m_process = std::make_unique<ChildProcess>(std::vector<std::string>{
        "openssl", "ocsp", "-index", index, "-port", "0", "-CA", options.caCertFile, "-rsigner",
        options.signerCertFile, "-rkey", options.signerKeyFile, "-nmin", "60", "-ignore_err"});
    // It prints ACCEPT once it listens. No probe connection: the responder
    // serves one connection at a time and would stall on an empty one.
    if (!m_process->waitForOutput("ACCEPT ") || (m_port = acceptedPort(m_process->output())) == 0)
        throw std::runtime_error("openssl ocsp did not start: " + m_process->output());
}

HttpFileServer::HttpFileServer(const std::string& directory, const std::string& workDirectory) {
    m_accessLog = workDirectory + "/lighttpd-access.log";
    const std::string config = workDirectory + "/lighttpd.conf";
    // lighttpd cannot report a port it chose: probe one, and retry when
    // another process takes it in between.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        // The port is written into the configuration, so it is rewritten on each attempt.
        writeText(config, "server.document-root = \"" + directory + "\"\n"
                          "server.port = " + std::to_string(m_port) + "\n"
                          "server.bind = \"127.0.0.1\"\n"
                          "server.modules = (\"mod_accesslog\")\n"
                          "accesslog.filename = \"" + m_accessLog + "\"\n"
                          "server.errorlog = \"" + workDirectory + "/lighttpd-error.log\"\n"
                          "server.max-keep-alive-requests = 1000\n"
                          // Files change under it between requests: no stale sizes or tags.
                          "server.stat-cache-engine = \"disable\"\n"
                          "mimetype.assign = (\".crl\" => \"application/pkix-crl\", \"\" => \"application/octet-stream\")\n");
        m_process = std::make_unique<ChildProcess>(std::vector<std::string>{"lighttpd", "-D", "-f", config});
        // No ready text is awaited; the port and the process tell.
        if (waitUntilAccepting(m_port, 5s) && m_process->running()) return;
    }
    // The server's error log is appended to the message, since its details may not be in the
    // captured output.
    throw std::runtime_error("lighttpd did not start: " + m_process->output() + readFile(workDirectory + "/lighttpd-error.log"));
}

int HttpFileServer::served(const std::string& path, int status) const {
    // lighttpd writes its access log out about once a second, in request
    // order: once a request of ours made now is in it, so is every earlier one.
    static std::atomic<int> marks{0};
    // The counter is shared by every server in the process, so each mark path is unique.
    const std::string mark = "/velkor-log-mark-" + std::to_string(++marks);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(m_port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        sendAll(fd, "GET " + mark + " HTTP/1.0\r\n\r\n")) {
        const std::atomic<bool> never{false};
        drainUntilClosed(fd, never);
    }
    if (fd >= 0) close(fd);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Waits up to 15 s for the mark. After that, whatever the log holds is counted.
    while (accessLog().find("GET " + mark + " ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // Only HTTP/1.1 requests match, so the marks themselves never count. Example: path "/ca.crl"
    // and status 200 match "\"GET /ca.crl HTTP/1.1\" 200 ".
    const std::string needle = "\"GET " + path + " HTTP/1.1\" " + std::to_string(status) + " ";
    const std::string log = accessLog();
    int count = 0;
    // Counts occurrences that do not overlap, resuming after each match.
    for (std::size_t at = 0; (at = log.find(needle, at)) != std::string::npos; at += needle.size()) ++count;
    return count;
}

std::string HttpFileServer::accessLog() const { return readFile(m_accessLog); }

HttpProxy::HttpProxy(const std::string& workDirectory, const std::string& user, const std::string& password) {
    m_log = workDirectory + "/tinyproxy.log";
    const std::string config = workDirectory + "/tinyproxy.conf";
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        // Rewritten each attempt with the probed port. Requests are logged to m_log, which
        // requests() parses.
        std::string text = "Port " + std::to_string(m_port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + m_log +
                           "\"\nLogLevel Info\nMaxClients 64\nAllow 127.0.0.1\n";
        // BasicAuth is written only when a user is given.
        if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
        writeText(config, text);
        m_process = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", config});
        // No ready text is awaited; the port and the process tell.
        if (waitUntilAccepting(m_port, 5s) && m_process->running()) return;
    }
    throw std::runtime_error("tinyproxy did not start: " + m_process->output() + readFile(m_log));
}

std::vector<std::string> HttpProxy::requests() const {
    std::vector<std::string> lines;
    std::istringstream log(readFile(m_log));
    for (std::string line; std::getline(log, line);) {
        // Example: "...]: Request (file descriptor 7): CONNECT host:443 HTTP/1.1" yields "CONNECT
        // host:443 HTTP/1.1". Other lines are skipped.
        const std::size_t at = line.find("]: Request (file descriptor ");
        if (at == std::string::npos) continue;
        const std::size_t start = line.find("): ", at);
        if (start != std::string::npos) lines.push_back(line.substr(start + 3));
    }
    return lines;
}

ScriptedServer::ScriptedServer(Handler handler, Loopback family)
    : m_handler(std::move(handler)), m_host(family == Loopback::V6 ? "[::1]" : "127.0.0.1") {
    m_listenFd = listenOnLoopback(family);
    m_port = boundPort(m_listenFd);
    // Started last, so the thread sees the handler, the listening socket and the port already set.
    m_thread = std::thread([this] { run(); });
}

bool ScriptedServer::waitForConnection(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 10 ms; it counts accepted connections, even ones whose handler is still running.
    while (connections() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

ScriptedServer::~ScriptedServer() {
    m_stopping.store(true);
    // The thread uses m_listenFd, so it is joined before the socket closes. Join waits for the
    // current handler to notice the flag.
    m_thread.join();
    close(m_listenFd);
}

void ScriptedServer::run() {
    while (!m_stopping.load()) {
        // The listening socket is polled in 50 ms slices, so the stop flag is seen even with no
        // client.
        if (!readableWithin(m_listenFd, 50)) continue;
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is ignored, and the loop goes on.
        if (fd < 0) continue;
        ++m_connections;
        // One connection at a time: others wait in the backlog until the handler returns. The
        // handler must not close fd; run closes it.
        m_handler(fd, m_stopping);
        close(fd);
    }
}

ScriptedServer::Handler ScriptedServer::silent() {
    // Keeps the connection open and says nothing until the client closes or the server stops.
    return [](int fd, const std::atomic<bool>& stopping) { drainUntilClosed(fd, stopping); };
}

ScriptedServer::Handler ScriptedServer::closeAtOnce() {
    // Does nothing, so run closes the connection right after accepting it.
    return [](int, const std::atomic<bool>&) {};
}

ScriptedServer::Handler ScriptedServer::sendBytes(std::string bytes) {
    // The bytes are copied into the handler. After sending, the connection stays open until the
    // client closes.
    return [bytes](int fd, const std::atomic<bool>& stopping) {
        sendAll(fd, bytes);
        drainUntilClosed(fd, stopping);
    };
}

ScriptedServer::Handler ScriptedServer::forwardTo(int backendPort,
                                                  std::function<bool(const std::string&, int)> cut, bool reset) {
    return [backendPort, cut, reset](int client, const std::atomic<bool>& stopping) {
        const int backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(backendPort);
        // If the backend cannot be reached, the handler returns, and run closes the client.
        if (backend < 0 || connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (backend >= 0) close(backend);
            return;
        }
        int chunks = 0;
        char buffer[16384];
        bool open = true;
        // Relays both ways in 50 ms poll slices until either side closes or errs, or the server
        // stops.
        while (open && !stopping.load()) {
            pollfd both[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            if (poll(both, 2, 50) <= 0) continue;
            if (both[0].revents) {
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                open = n > 0;
                if (open) sendAll(backend, std::string(buffer, static_cast<std::size_t>(n)));
            }
            if (open && both[1].revents) {
                const ssize_t n = recv(backend, buffer, sizeof buffer, 0);
                open = n > 0;
                // A closed backend gives an empty chunk, and cut is not called for it.
                const std::string chunk(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
                // cut sees each backend chunk with its index from 0. Example: returning true at
                // index 1 forwards chunks 0 and 1, then stops relaying.
                if (open && cut(chunk, chunks++)) {
                    sendAll(client, chunk);
                    open = false;
                } else if (open) {
                    sendAll(client, chunk);
                }
            }
        }
        if (reset) {
            // Linger on with a zero timeout makes run's close send a reset instead of a FIN.
            const linger hard{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
            // An orderly end: closing with the client's bytes unread would reset instead.
            shutdown(client, SHUT_WR);
            // Reads until the client closes, so the final close finds nothing unread.
            drainUntilClosed(client, stopping);
        }
        close(backend);
    };
}

std::string readHttpRequest(int fd, const std::atomic<bool>& stopping) {
    std::string request;
    char buffer[4096];
    // Headers, then as many body bytes as Content-Length announces.
    while (!stopping.load()) {
        const std::size_t headerEnd = request.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
            const std::size_t field = request.find("Content-Length:");
            const std::size_t length =
                field == std::string::npos ? 0 : std::strtoul(request.c_str() + field + 15, nullptr, 10);
            // Without Content-Length, the request ends at the blank line after the headers.
            if (request.size() >= headerEnd + 4 + length) break;
        }
        if (!readableWithin(fd, 50)) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // A close or error ends the read; the request so far is returned, possibly incomplete.
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. The loop
        // resends after partial sends.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

ScriptedServer::Handler ScriptedServer::httpRespond(std::function<std::string(const std::string& request)> respond) {
    return [respond](int fd, const std::atomic<bool>& stopping) {
        const std::string request = readHttpRequest(fd, stopping);
        // Answers once, unless the server is stopping. run then closes the connection.
        if (!stopping.load()) sendAll(fd, respond(request));
    };
}

ScriptedServer::Handler ScriptedServer::httpAnswer(std::string body, std::string contentType,
                                                   std::shared_ptr<std::string> received) {
    return httpRespond([body, contentType, received](const std::string& request) {
        // The raw request is stored from the server thread, before the answer is sent.
        if (received) *received = request;
        // Content-Length is the body's size in bytes.
        return "HTTP/1.0 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    });
}

}  // namespace testpeers
