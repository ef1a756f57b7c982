// The operating system layer (platform/os) and the engine's waits on top of
// it, on every system the program is built for: under Wine these run on
// Winsock, CryptoAPI and the Windows file functions.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include "cert_factory.h"
#include "net/address_race.h"
#include "net/network_wait.h"
#include "os/console_io.h"
#include "os/directory_files.h"
#include "os/error_text.h"
#include "os/private_files.h"
#include "os/program_files.h"
#include "os/socket_io.h"
#include "os/system_trust.h"
#include "velkor/openssl_handles.h"

namespace {

using namespace std::chrono_literals;

// What the library's socket functions return for no socket, on every system.
constexpr int kNoSocket = -1;

TEST(SystemErrorText, SocketFailuresReadAsOnEverySystem) {
    const struct {
        int error;
        const char* text;
    } cases[] = {
        {ECONNREFUSED, "Connection refused"},  {ETIMEDOUT, "Connection timed out"},
        {ECONNRESET, "Connection reset by peer"}, {EHOSTUNREACH, "No route to host"},
        {ENETUNREACH, "Network is unreachable"},
    };
    for (const auto& c : cases) EXPECT_EQ(os::systemErrorText(c.error), c.text) << c.error;
    EXPECT_EQ(os::lookupErrorText(EAI_NONAME, 0), "Name or service not known");
    EXPECT_FALSE(os::systemErrorText(ENOENT).empty());
}

// A socket listening on 127.0.0.1 on a port the system picked.
class Listener {
public:
    Listener() {
        if (!open()) {
            close();
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return m_port; }
    int accept() { return BIO_accept_ex(m_socket, nullptr, 0); }
    void close() {
        if (m_socket != kNoSocket) BIO_closesocket(m_socket);
        m_socket = kNoSocket;
    }

private:
    bool open() {
        if (!os::startSockets()) return false;
        m_socket = BIO_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
        if (m_socket == kNoSocket) return false;
        BioAddrPtr any(BIO_ADDR_new());
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        if (!any || BIO_ADDR_rawmake(any.get(), AF_INET, &loopback, sizeof loopback, 0) != 1) return false;
        if (BIO_listen(m_socket, any.get(), 0) != 1) return false;
        BioAddrPtr bound(BIO_ADDR_new());
        union BIO_sock_info_u info;
        info.addr = bound.get();
        if (!bound || BIO_sock_info(m_socket, BIO_SOCK_INFO_ADDRESS, &info) != 1) return false;
        m_port = ntohs(BIO_ADDR_rawport(bound.get()));
        return m_port != 0;
    }

    int m_socket = kNoSocket;
    int m_port = 0;
};

netwait::WaitLimit within(std::chrono::milliseconds timeout) { return {netwait::deadlineAfter(timeout), nullptr}; }

BioPtr connectBio(int port) { return BioPtr(BIO_new_connect(("127.0.0.1:" + std::to_string(port)).c_str())); }

TEST(LoopbackSockets, ClosedPortRefusesTheConnection) {
    int port = 0;
    {
        Listener gone;
        port = gone.port();
    }
    BioPtr bio = connectBio(port);
    netwait::ConnectReport report;
    // Windows itself retries a refused connect for about two seconds.
    EXPECT_EQ(netwait::connectWithin(bio.get(), within(10s), &report), ECONNREFUSED);
    EXPECT_EQ(report.stage, netwait::ConnectReport::Stage::Connect);
    EXPECT_EQ(report.address, "127.0.0.1");
}

TEST(LoopbackSockets, SilentPeerEndsTheWaitAtItsDeadline) {
    Listener listener;
    BioPtr bio = connectBio(listener.port());
    ASSERT_EQ(netwait::connectWithin(bio.get(), within(10s)), 0);
    const int fd = static_cast<int>(BIO_get_fd(bio.get(), nullptr));
    const auto start = netwait::Clock::now();
    EXPECT_EQ(netwait::waitForSocket(fd, false, within(300ms)), ETIMEDOUT);
    // Slack for a shared machine, but no early end.
    EXPECT_GE(netwait::Clock::now() - start, 290ms);
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(netwait::waitForSocket(fd, false, {netwait::deadlineAfter(10s), &cancelled}), ECANCELED);
}

TEST(LoopbackSockets, BytesAndTheEndOfTheStreamArrive) {
    Listener listener;
    BioPtr bio = connectBio(listener.port());
    ASSERT_EQ(netwait::connectWithin(bio.get(), within(10s)), 0);
    const int client = static_cast<int>(BIO_get_fd(bio.get(), nullptr));
    const int server = listener.accept();
    ASSERT_GE(server, 0);
    ASSERT_EQ(os::sendSome(server, "hello", 5), 5);
    ASSERT_EQ(netwait::waitForSocket(client, false, within(10s)), 0);
    char buffer[16];
    EXPECT_EQ(os::receiveSome(client, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    BIO_closesocket(server);
    ASSERT_EQ(netwait::waitForSocket(client, false, within(10s)), 0);
    EXPECT_EQ(os::receiveSome(client, buffer, sizeof buffer), 0);
}

TEST(LoopbackSockets, PeekedBytesStayForTheNextRead) {
    Listener listener;
    BioPtr bio = connectBio(listener.port());
    ASSERT_EQ(netwait::connectWithin(bio.get(), within(10s)), 0);
    const int client = static_cast<int>(BIO_get_fd(bio.get(), nullptr));
    const int server = listener.accept();
    ASSERT_GE(server, 0);
    ASSERT_EQ(os::sendSome(server, "hello", 5), 5);
    ASSERT_EQ(netwait::waitForSocket(client, false, within(10s)), 0);
    char buffer[16];
    EXPECT_EQ(os::peekSome(client, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "hel");
    EXPECT_EQ(os::receiveSome(client, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    BIO_closesocket(server);
    ASSERT_EQ(netwait::waitForSocket(client, false, within(10s)), 0);
    EXPECT_EQ(os::peekSome(client, buffer, sizeof buffer), 0);
}

// Several sockets waited on at once: a refused address hands over to the
// next, which connects; a listener that never accepts still connects (the
// system's backlog), so the third address is abandoned or never started.
TEST(LoopbackSockets, RaceKeepsTheAddressThatAccepts) {
    int closedPort = 0;
    {
        Listener gone;
        closedPort = gone.port();
    }
    Listener listener;
    std::vector<netwait::ResolvedAddress> addresses(3);
    ASSERT_TRUE(netwait::parseNumericAddress("127.0.0.1", closedPort, addresses[0]));
    ASSERT_TRUE(netwait::parseNumericAddress("127.0.0.1", listener.port(), addresses[1]));
    ASSERT_TRUE(netwait::parseNumericAddress("127.0.0.1", listener.port(), addresses[2]));
    std::vector<netwait::Attempt> attempts;
    int error = -1;
    netwait::Socket socket = netwait::raceConnect(addresses, within(20s), attempts, error);
    ASSERT_TRUE(socket.valid());
    EXPECT_EQ(error, 0);
    ASSERT_GE(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].outcome, netwait::Attempt::Outcome::Failed);
    EXPECT_EQ(attempts[0].error, ECONNREFUSED);
    EXPECT_EQ(attempts[0].port, closedPort);
    const auto connected = std::count_if(attempts.begin(), attempts.end(), [](const netwait::Attempt& attempt) {
        return attempt.outcome == netwait::Attempt::Outcome::Connected;
    });
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(attempts[1].port, listener.port());
}

TEST(LoopbackSockets, RaceOfRefusedAddressesReportsTheRefusal) {
    std::vector<netwait::ResolvedAddress> addresses(2);
    for (auto& address : addresses) {
        int port = 0;
        {
            Listener gone;
            port = gone.port();
        }
        ASSERT_TRUE(netwait::parseNumericAddress("127.0.0.1", port, address));
    }
    std::vector<netwait::Attempt> attempts;
    int error = 0;
    netwait::Socket socket = netwait::raceConnect(addresses, within(20s), attempts, error);
    EXPECT_FALSE(socket.valid());
    EXPECT_EQ(error, ECONNREFUSED);
    ASSERT_EQ(attempts.size(), 2u);
    for (const auto& attempt : attempts) EXPECT_EQ(attempt.outcome, netwait::Attempt::Outcome::Failed);
}

TEST(DirectoryFiles, OnlyAcceptedRegularFilesWithinTheCapAreRead) {
    testpki::TempDir dir;
    const auto write = [&dir](const std::string& name, const std::string& bytes) {
        std::ofstream(testpki::fsPath(dir.file(name)), std::ios::binary) << bytes;
    };
    write("a.0", "small");
    write("b.0", std::string(100, 'x'));
    write("note.txt", "not asked for");
    std::filesystem::create_directory(testpki::fsPath(dir.file("c.0")));
    std::vector<std::string> seen;
    os::readRegularFiles(
        dir.path(), [](const std::string& name) { return name.size() > 2 && name.compare(name.size() - 2, 2, ".0") == 0; },
        50, [&seen](const std::string& name, const std::string& bytes) { seen.push_back(name + "=" + bytes); });
    EXPECT_EQ(seen, std::vector<std::string>{"a.0=small"});

    seen.clear();
    os::readRegularFiles(dir.file("missing"), [](const std::string&) { return true; }, 50,
                         [&seen](const std::string&, const std::string& bytes) { seen.push_back(bytes); });
    EXPECT_TRUE(seen.empty());
}

// A user folder or a file named in another script than the system's code
// page: the names come and go as UTF-8, whatever the system.
TEST(DirectoryFiles, NamesInAnyScriptAreReadAndReported) {
    testpki::TempDir dir;
    const std::string folder = dir.file(u8"Zo\u00eb \u0141\u00f3d\u017a \u6771\u4eac");
    ASSERT_TRUE(std::filesystem::create_directory(testpki::fsPath(folder)));
    const std::string name = u8"r\u00f6\u00f6t \u0416.crt";
    std::ofstream(testpki::fsPath(folder + "/" + name), std::ios::binary) << "bytes";
    std::vector<std::string> seen;
    os::readRegularFiles(folder, [](const std::string&) { return true; }, 50,
                         [&seen](const std::string& name, const std::string& bytes) { seen.push_back(name + "=" + bytes); });
    EXPECT_EQ(seen, std::vector<std::string>{name + "=bytes"});
    EXPECT_NE(os::fileSignature(folder + "/" + name), "");
}

TEST(DirectoryFiles, SignatureChangesWithTheFile) {
    testpki::TempDir dir;
    EXPECT_EQ(os::fileSignature(dir.file("anchors.pem")), "");
    std::ofstream(testpki::fsPath(dir.file("anchors.pem"))) << "one";
    const std::string first = os::fileSignature(dir.file("anchors.pem"));
    EXPECT_NE(first, "");
    std::ofstream(testpki::fsPath(dir.file("anchors.pem")), std::ios::app) << " and two";
    EXPECT_NE(os::fileSignature(dir.file("anchors.pem")), first);
}

// The cache folder's files: the folder made with its parents, each file
// written whole, read only within a cap, listed as it is, removed alone.
TEST(PrivateFiles, WrittenWholeReadWithinTheCapListedAndRemoved) {
    testpki::TempDir dir;
    const std::string folder = dir.file("cache/velkor/crl");
    ASSERT_TRUE(os::ensurePrivateFolder(folder));
    EXPECT_TRUE(os::ensurePrivateFolder(folder));  // there already: used as it is
    ASSERT_TRUE(os::replacePrivateFile(folder, "a.crl", {"old ", "bytes"}));
    ASSERT_TRUE(os::replacePrivateFile(folder, "a.crl", {"new ", "bytes!"}));
    EXPECT_EQ(os::readPrivateFile(folder + "/a.crl", 10), std::optional<std::string>("new bytes!"));
    EXPECT_EQ(os::readPrivateFile(folder + "/a.crl", 9), std::nullopt);  // larger than the cap
    EXPECT_EQ(os::readPrivateFileStart(folder + "/a.crl", 3), std::optional<std::string>("new"));
    EXPECT_EQ(os::readPrivateFile(folder + "/missing.crl", 100), std::nullopt);
    EXPECT_EQ(os::readPrivateFile(folder, 100), std::nullopt);  // a folder is no file

    std::filesystem::create_directory(std::filesystem::u8path(folder + "/sub"));
    std::vector<std::string> plain, other;
    for (const os::FolderEntry& entry : os::listFolder(folder)) {
        (entry.plainFile ? plain : other).push_back(entry.name);
        if (entry.plainFile) {
            EXPECT_EQ(entry.bytes, 10u);
        }
        EXPECT_GT(entry.modifiedNs, 0);
    }
    EXPECT_EQ(plain, std::vector<std::string>{"a.crl"});  // no temporary file left behind
    EXPECT_EQ(other, std::vector<std::string>{"sub"});

    EXPECT_FALSE(os::removeEntry(folder, "sub"));  // a folder stays
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(folder + "/sub")));
    EXPECT_TRUE(os::removeEntry(folder, "a.crl"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(folder + "/a.crl")));
    std::ofstream(std::filesystem::u8path(dir.file("a-file"))) << "x";  // a user folder in any script
    EXPECT_FALSE(os::ensurePrivateFolder(dir.file("a-file")));  // a file where the folder should be
}

#ifndef _WIN32
// A link, a FIFO or another user's folder where the cache expects its own:
// never followed, never opened, never changed.
TEST(PrivateFiles, LinksAndFifosAreNeitherFollowedNorOpened) {
    testpki::TempDir dir;
    const std::string folder = dir.file("crl");
    ASSERT_TRUE(os::ensurePrivateFolder(folder));
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);  // made for the user alone

    std::ofstream(dir.file("target")) << "someone else's";
    ASSERT_EQ(symlink(dir.file("target").c_str(), (folder + "/link.crl").c_str()), 0);
    ASSERT_EQ(mkfifo((folder + "/fifo.crl").c_str(), 0600), 0);
    EXPECT_EQ(os::readPrivateFile(folder + "/link.crl", 100), std::nullopt);
    EXPECT_EQ(os::readPrivateFile(folder + "/fifo.crl", 100), std::nullopt);  // at once, with no writer
    for (const os::FolderEntry& entry : os::listFolder(folder)) EXPECT_FALSE(entry.plainFile) << entry.name;
    EXPECT_TRUE(os::removeEntry(folder, "link.crl"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("target")));  // the link went, not what it named

    const std::string linked = dir.file("linked-folder");
    ASSERT_EQ(symlink(folder.c_str(), linked.c_str()), 0);
    EXPECT_FALSE(os::ensurePrivateFolder(linked));
    ASSERT_EQ(chmod(folder.c_str(), 0750), 0);
    EXPECT_TRUE(os::ensurePrivateFolder(folder));
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);  // an existing folder keeps its mode
}
#endif

// A list or certificate file named on the command line, in a folder named
// in another script than the system's code page.
TEST(InputFiles, OpenByTheirUtf8Name) {
    testpki::TempDir dir;
    const std::string folder = dir.file(u8"Zo\u00eb \u0141\u00f3d\u017a");
    ASSERT_TRUE(std::filesystem::create_directory(testpki::fsPath(folder)));
    const std::string path = folder + u8"/h\u00f4sts \u6771\u4eac.txt";
    std::ofstream(testpki::fsPath(path), std::ios::binary) << "example.org\n";

    std::string error;
    const int fd = os::openInputFile(path, error);
    ASSERT_GE(fd, 0) << error;
    char buffer[64];
    const long n = os::readSome(fd, buffer, sizeof buffer);
    os::closeInputFile(fd);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(n, 0L))), "example.org\n");

    const struct {
        std::string path;
        std::string error;
    } refused[] = {
        {folder, "is a directory"},
        {folder + "/missing.txt", os::systemErrorText(ENOENT)},
    };
    for (const auto& c : refused) {
        error.clear();
        EXPECT_EQ(os::openInputFile(c.path, error), -1) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

TEST(ProgramFiles, DataDirectoryIsFoundFromTheProgramItself) {
    const std::string data = os::programDataDirectory();
    ASSERT_FALSE(data.empty());
#ifdef _WIN32
    // Beside the program.
    EXPECT_TRUE(std::filesystem::is_directory(testpki::fsPath(data)));
#else
    const std::string suffix = "/../share/velkor";
    EXPECT_EQ(data.front(), '/');
    ASSERT_GT(data.size(), suffix.size());
    EXPECT_EQ(data.substr(data.size() - suffix.size()), suffix);
#endif
}

TEST(SystemTrust, AnchorsComeFromTheSystemStoreWhereThereIsOne) {
    X509StorePtr store(X509_STORE_new());
    ASSERT_TRUE(store);
    const int added = os::addSystemTrustAnchors(store.get());
#ifdef _WIN32
    // Windows' ROOT store always holds roots of its own.
    EXPECT_GT(added, 0);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), added);
#else
    // Elsewhere they are the files the library's default paths name.
    EXPECT_EQ(added, 0);
#endif
}

#ifdef _WIN32
// The user's ROOT store, as certutil -user -addstore root would change it.
// (Windows itself asks the user first; Wine, where this runs, does not.)
bool changeUserRoots(X509* root, bool add) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(root, &der);
    if (length <= 0) return false;
    // The user's own ROOT store, as it is kept; Wine's view of all roots
    // together does not pass deletions on to it.
    const HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    PCCERT_CONTEXT context = nullptr;
    bool done = false;
    if (store && add) {
        done = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(length),
                                                CERT_STORE_ADD_NEW, nullptr);
    } else if (store) {
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(length));
        context = wanted ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr)
                         : nullptr;
        // Deleting frees the context found.
        done = context && CertDeleteCertificateFromStore(context);
        if (wanted) CertFreeCertificateContext(wanted);
    }
    if (store) CertCloseStore(store, 0);
    OPENSSL_free(der);
    return done;
}
#endif

// A root added to the system's store while the program runs changes what the
// trust store is made from, so that the next check reads the roots again.
TEST(SystemTrust, SignatureFollowsTheSystemStore) {
    const std::string before = os::systemTrustSignature();
    EXPECT_EQ(os::systemTrustSignature(), before);
#ifdef _WIN32
    const testpki::TestPki pki = testpki::makeTestPki({});
    X509* root = pki.root.cert.get();
    ASSERT_TRUE(changeUserRoots(root, true));
    const std::string added = os::systemTrustSignature();
    EXPECT_NE(added, before);
    X509StorePtr store(X509_STORE_new());
    os::addSystemTrustAnchors(store.get());
    EXPECT_NE(X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store.get()), X509_LU_X509,
                                              X509_get_subject_name(root)),
              nullptr);

    ASSERT_TRUE(changeUserRoots(root, false));
    EXPECT_NE(os::systemTrustSignature(), added);
#else
    // The roots are files, whose own signatures tell.
    EXPECT_EQ(before, "");
#endif
}

}  // namespace
