#include "input_file.h"

#include <algorithm>
#include <cerrno>

#include "os/console_io.h"
#include "os/error_text.h"

std::string systemErrorText(int error) { return os::systemErrorText(error); }

InputFile::InputFile(const std::string& path) {
    if (path == "-") {
        m_fd = os::standardInput(m_error);
    } else {
        m_fd = os::openInputFile(path, m_error);
        m_owned = m_fd >= 0;
    }
}

InputFile::~InputFile() {
    if (m_owned) os::closeInputFile(m_fd);
}

bool InputFile::read(std::string& data, std::size_t limit, bool& complete) {
    complete = false;
    if (!m_error.empty()) return false;
    char buffer[65536];
    while (limit > 0) {
        const long n = os::readSome(m_fd, buffer, std::min(sizeof buffer, limit));
        if (n < 0) {
            m_error = systemErrorText(errno);
            return false;
        }
        if (n == 0) {
            complete = true;
            return true;
        }
        data.append(buffer, static_cast<std::size_t>(n));
        limit -= static_cast<std::size_t>(n);
    }
    return true;
}
