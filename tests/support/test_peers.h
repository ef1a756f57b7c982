#pragma once

// Local network peers for tests, all on 127.0.0.1 and all stopped by their
// destructor (so also when a test fails half-way):
//
//   ChildProcess     any program, killed and reaped on destruction
//   TlsServer        a real TLS server: `openssl s_server` or GnuTLS `gnutls-serv`
//   OcspResponder    a real OCSP responder: `openssl ocsp` over an index file
//   HttpFileServer   a real HTTP server (lighttpd) serving the files of a directory,
//                    with conditional requests, and a log of what it served
//   HttpProxy        a real HTTP proxy (tinyproxy), optionally asking for credentials
//   ScriptedServer   an in-process TCP server for what no real server does on
//                    purpose (never answers, answers garbage, closes at once,
//                    answers HTTP with bytes the test chose)
//
//     testpeers::TlsServer server({testpeers::TlsStack::GnuTls, files.chain, files.leafKey});
//     checker.checkCertificate("127.0.0.1", server.port(), chain);

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

namespace testpeers {

using namespace std::chrono_literals;

enum class Loopback { V4, V6 };

/// Reads one HTTP request (headers and a Content-Length body) from a scripted
/// server's connection; what arrived when the client or the server stops.
std::string readHttpRequest(int fd, const std::atomic<bool>& stopping);

/// Sends all of `bytes` unless the peer is gone; false then.
bool sendAll(int fd, const std::string& bytes);

/// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int freePort();

/// 127.0.0.1:port as a socket address.
sockaddr_in loopback(int port);

/// Polls until 127.0.0.1:port (or [::1]:port) accepts a TCP connection; false at the deadline.
bool waitUntilAccepting(int port, std::chrono::milliseconds timeout = 15s, Loopback family = Loopback::V4);

/// A child process with its standard output and error in a file and its
/// standard input on a pipe that stays open (and silent) until destruction.
class ChildProcess {
public:
    /// Starts argv[0] (looked up in PATH). Throws std::runtime_error when it cannot start.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    /// False once the process has ended (it is then reaped).
    bool running();
    /// What the process wrote to standard output and error so far.
    std::string output() const;
    /// Polls output() until it holds `text`; false at the deadline or when the process ended.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 15s);
    /// SIGTERM, then SIGKILL if it lingers; reaps the process. Idempotent.
    void stop();

private:
    pid_t m_pid = -1;
    int m_stdinWrite = -1;
    std::string m_outputFile;
};

enum class TlsStack { OpenSsl, GnuTls };
enum class TlsVersion { Default, Tls12Only, Tls13Only };

struct TlsServerOptions {
    TlsServerOptions(TlsStack stack, std::string chainFile, std::string keyFile,
                     TlsVersion version = TlsVersion::Default, std::vector<std::string> extraArgs = {})
        : stack(stack),
          chainFile(std::move(chainFile)),
          keyFile(std::move(keyFile)),
          version(version),
          extraArgs(std::move(extraArgs)) {}

    TlsStack stack = TlsStack::OpenSsl;
    std::string chainFile;  // leaf first, then the certificates to send with it
    std::string keyFile;
    TlsVersion version = TlsVersion::Default;
    std::vector<std::string> extraArgs;  // appended to the server's command line
    Loopback family = Loopback::V4;      // V6: listens on [::1] (OpenSSL only)
    int port = 0;                        // a chosen port (OpenSSL only); 0: the system picks one
};

/// A real TLS server on 127.0.0.1, ready to accept when the constructor returns.
class TlsServer {
public:
    /// Throws std::runtime_error (with the server's output) when it does not come up.
    explicit TlsServer(const TlsServerOptions& options);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    int port() const { return m_port; }
    std::string output() const { return m_process ? m_process->output() : std::string(); }

private:
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
    std::string m_leafFile;
    std::string m_extraFile;
};

/// An address that never answers a connection attempt, as a host behind a
/// firewall that drops packets: a socket on 127.0.0.1 (or ::1) that listens
/// with a backlog of zero, filled by one connection it never accepts, so that
/// the kernel drops every later SYN. A connect to it neither succeeds nor
/// fails; it waits until the client gives up.
class SilentListener {
public:
    /// Throws std::runtime_error when the port is taken or the address still answers.
    explicit SilentListener(Loopback family = Loopback::V4, int port = 0);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return m_port; }

private:
    int m_listenFd = -1;
    int m_fillerFd = -1;
    int m_port = 0;
};

struct TinyProxyOptions {
    std::string workDirectory;       // where its configuration goes; must exist
    std::vector<int> connectPorts;   // the ports CONNECT may reach; empty: none besides what tinyproxy allows by default
    std::string user;                // with a password: Basic authentication required
    std::string password;
};

/// A real HTTP proxy (tinyproxy) on 127.0.0.1 that accepts clients from
/// 127.0.0.1 only and tunnels CONNECT to the allowed ports; ready when the
/// constructor returns.
class TinyProxy {
public:
    explicit TinyProxy(const TinyProxyOptions& options);
    int port() const { return m_port; }
    /// http://127.0.0.1:PORT
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string output() const { return m_process ? m_process->output() : std::string(); }

private:
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

/// One line of an `openssl ocsp` index: a certificate the responder knows.
struct OcspIndexEntry {
    std::string serialHex;  // upper-case hex as BN_bn2hex writes it, e.g. "1000"
    bool revoked = false;
    std::string subject = "/CN=unused";
};

struct OcspResponderOptions {
    std::string caCertFile;      // the issuer whose certificates it answers for
    std::string signerCertFile;  // the issuer itself or a delegated responder
    std::string signerKeyFile;
    std::vector<OcspIndexEntry> entries;  // serials not listed are answered "unknown"
    std::string workDirectory;            // where the index file is written; must exist
};

/// A real OCSP responder (`openssl ocsp`), reachable at url() when the constructor returns.
class OcspResponder {
public:
    explicit OcspResponder(const OcspResponderOptions& options);
    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

/// A real HTTP server (lighttpd) on 127.0.0.1 serving the files of
/// `directory`: ETag and Last-Modified on every file, 304 for a conditional
/// request about an unchanged one. Ready when the constructor returns.
class HttpFileServer {
public:
    /// `workDirectory` (which must exist) takes its configuration and logs.
    HttpFileServer(const std::string& directory, const std::string& workDirectory);
    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    /// How many GET requests for `path` it answered with `status` (200, 304, ...),
    /// once the log holds every request made before (it takes about a second).
    int served(const std::string& path, int status) const;
    /// Its access log, one line per request.
    std::string accessLog() const;

private:
    std::unique_ptr<ChildProcess> m_process;
    std::string m_accessLog;
    int m_port = 0;
};

/// A real HTTP proxy (tinyproxy) on 127.0.0.1 for clients on 127.0.0.1.
/// With a user name it asks for those credentials (Basic).
class HttpProxy {
public:
    HttpProxy(const std::string& workDirectory, const std::string& user = {}, const std::string& password = {});
    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    /// The request lines it passed on ("GET http://... HTTP/1.1"), from its log.
    std::vector<std::string> requests() const;

private:
    std::unique_ptr<ChildProcess> m_process;
    std::string m_log;
    int m_port = 0;
};

/// An in-process TCP server on 127.0.0.1:0 (or [::1]:0). One thread accepts connections one
/// after the other and hands each to the handler, which must return soon after
/// `stopping` turns true. Listening when the constructor returns.
class ScriptedServer {
public:
    using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

    explicit ScriptedServer(Handler handler, Loopback family = Loopback::V4);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return m_port; }
    /// "127.0.0.1" or "[::1]".
    const std::string& host() const { return m_host; }
    std::string url(const std::string& path = "/") const {
        return "http://" + m_host + ":" + std::to_string(m_port) + path;
    }
    /// Connections accepted so far.
    int connections() const { return m_connections.load(); }
    /// Polls until a connection has been accepted; false at the deadline.
    bool waitForConnection(std::chrono::milliseconds timeout = 15s) const;

    // Ready-made handlers.
    /// Reads whatever comes and never answers.
    static Handler silent();
    /// Closes the connection as soon as it is accepted.
    static Handler closeAtOnce();
    /// Sends `bytes` at once, then waits until the client goes away.
    static Handler sendBytes(std::string bytes);
    /// Passes bytes between the client and 127.0.0.1:backendPort, ending the
    /// connection when `cut` says so: it is shown each chunk the backend sends
    /// and how many it sent before; true closes (or, with `reset`, resets) both sides.
    static Handler forwardTo(int backendPort, std::function<bool(const std::string& chunk, int chunksBefore)> cut,
                             bool reset = false);
    /// Reads one HTTP request and sends back what `respond` makes of it.
    static Handler httpRespond(std::function<std::string(const std::string& request)> respond);
    /// Reads one HTTP request (kept in *received when given) and answers "200 OK"
    /// with this body and content type.
    static Handler httpAnswer(std::string body, std::string contentType = "application/ocsp-response",
                              std::shared_ptr<std::string> received = nullptr);

private:
    void run();

    Handler m_handler;
    std::string m_host;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

}  // namespace testpeers
