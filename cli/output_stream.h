#pragma once

// Standard output and standard error of velkor-cli. Output is written whole
// and goes quiet once its reader has gone (`velkor-cli ... | head`); error
// lines and the progress line never cut into each other.

#include <mutex>
#include <string>

class Console {
public:
    /// Writes all of `text` to standard output. False once the reader has
    /// gone or writing failed; nothing more is written then.
    bool out(const std::string& text);
    /// The errno of the write that failed (EPIPE once the reader has gone), 0 while none did.
    int outError();
    /// One line on standard error; the line break is added. Safe from any thread.
    void err(const std::string& line);
    /// Shows `text` as the progress line on standard error, replacing the last one.
    void progress(const std::string& text);
    /// Removes the progress line, if one is shown.
    void clearProgress();

private:
    void clearProgressLocked();

    std::mutex m_mutex;
    bool m_progressShown = false;
    bool m_outClosed = false;
    int m_outError = 0;
};
