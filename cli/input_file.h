#pragma once

// Opening what the user names as an input: only regular files and pipes, so
// that a directory, a device or a socket gets a message instead of a read
// that never ends.

#include <string>

/// An open file descriptor owned by the object, or why there is none.
class InputFile {
public:
    /// Opens `path` for reading; "-" is standard input (not closed by the object).
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    int fd() const { return m_fd; }
    /// Empty when open; otherwise one line: "No such file or directory", "is a directory", ...
    const std::string& error() const { return m_error; }

    /// Reads up to `limit` bytes into `data` (appending). False on a read error,
    /// with error() set; `complete` tells whether the end of the file was reached.
    bool read(std::string& data, std::size_t limit, bool& complete);

private:
    int m_fd = -1;
    bool m_owned = false;
    std::string m_error;
};

/// The text of an errno value.
std::string systemErrorText(int error);
