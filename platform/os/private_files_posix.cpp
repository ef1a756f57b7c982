#include "os/private_files.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    /// Closes it now, telling whether that worked (a write may fail only then).
    bool closeNow() {
        const int fd = m_fd;
        m_fd = -1;
        return close(fd) == 0;
    }

private:
    int m_fd;
};

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};

// A folder that exists, is no link, and is the user's.
bool isOwnFolder(const std::string& path) {
    const Fd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    return folder.get() >= 0 && fstat(folder.get(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

// O_NOFOLLOW: a link is refused, not followed. O_NONBLOCK: opening a FIFO
// would otherwise wait for a writer. Only then is the file looked at.
std::optional<std::string> readPlainFile(const std::string& path, std::size_t maxBytes, bool whole) {
    const Fd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (file.get() < 0 || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (whole && size > maxBytes) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size, maxBytes)), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(file.get(), &bytes[done], bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // A file cut short while it was read is not what its size said.
    if (done != bytes.size()) return std::nullopt;
    return bytes;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool ensurePrivateFolder(const std::string& path) {
    if (path.empty()) return false;
    // Missing parents are made too, for the user alone; existing ones are left as they are.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (mkdir(path.c_str(), 0700) != 0) return errno == EEXIST && isOwnFolder(path);
    // Made just now: the umask may have taken the owner's own rights away.
    const Fd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (folder.get() < 0 || fstat(folder.get(), &info) != 0 || info.st_uid != geteuid()) return false;
    return (info.st_mode & 0777) == 0700 || fchmod(folder.get(), 0700) == 0;
}

std::optional<std::string> readPrivateFile(const std::string& path, std::size_t maxBytes) {
    return readPlainFile(path, maxBytes, true);
}

std::optional<std::string> readPrivateFileStart(const std::string& path, std::size_t bytes) {
    return readPlainFile(path, bytes, false);
}

bool replacePrivateFile(const std::string& folder, const std::string& name, const std::vector<std::string_view>& parts) {
    std::random_device random;
    const std::string temporary = folder + "/." + name + ".tmp" + std::to_string(random());
    // O_EXCL with O_NOFOLLOW: a name someone else placed is never written through.
    Fd file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return false;
    bool written = true;
    for (const std::string_view part : parts) written = written && writeAll(file.get(), part);
    written = file.closeNow() && written;
    if (written && rename(temporary.c_str(), (folder + "/" + name).c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

std::vector<FolderEntry> listFolder(const std::string& folder) {
    std::vector<FolderEntry> entries;
    const std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return entries;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (fstatat(dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        FolderEntry found;
        found.name = name;
        found.plainFile = S_ISREG(info.st_mode);
        found.bytes = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
        found.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        entries.push_back(std::move(found));
    }
    return entries;
}

bool removeEntry(const std::string& folder, const std::string& name) {
    // unlink removes a link itself, and refuses a folder.
    return unlink((folder + "/" + name).c_str()) == 0;
}

}  // namespace os
