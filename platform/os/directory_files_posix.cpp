/*
 * Implements directory reading with POSIX calls. readRegularFiles opens the directory once and
 * passes each accepted entry name, relative to the directory's descriptor, to readRegularFile.
 * That function opens the entry without blocking, checks through the open descriptor that it is a
 * regular file within the size limit, then reads it. fileSignature stats a path and joins its
 * inode, size and modification time.
 */
#include "os/directory_files.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

// The bytes of a regular file, read without blocking on anything that is not one.
bool readRegularFile(int directoryFd, const char* name, std::size_t maxBytes, std::string& bytes,
                     const std::function<void(int error)>& failed) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const FdCloser file{openat(directoryFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0 && failed) failed(errno);
    struct stat info {};
    // The type and size come from the opened descriptor, so they describe the file that will be
    // read; a special file is opened but never read.
    if (file.fd < 0 || fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::size_t>(info.st_size) > maxBytes)
        return false;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(file.fd, &bytes[done], bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // A read that fails or ends early still counts: the string shrinks to what was read and the
    // caller still gets true.
    bytes.resize(done);
    return true;
}

}  // namespace

void readRegularFiles(const std::string& directory, const std::function<bool(const std::string& name)>& accept,
                      std::size_t maxBytes,
                      const std::function<void(const std::string& name, const std::string& bytes)>& visit,
                      const std::function<void(int error)>& failed) {
    if (directory.empty()) return;
    const std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
    if (!dir && failed && errno != ENOENT) failed(errno);
    if (!dir) return;
    // "." and ".." reach accept too; if taken, they open as directories and the S_ISREG test drops
    // them.
    while (const dirent* entry = readdir(dir.get())) {
        if (!accept(entry->d_name)) continue;
        std::string bytes;
        if (readRegularFile(dirfd(dir.get()), entry->d_name, maxBytes, bytes, failed)) visit(entry->d_name, bytes);
    }
}

std::string fileSignature(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {};
    // For inode 12, 300 bytes and a modification at 5 s and 7 ns this gives "12:300:5.7"; the
    // nanoseconds are not zero-padded.
    return std::to_string(info.st_ino) + ':' + std::to_string(info.st_size) + ':' +
           std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec);
}

}  // namespace os
