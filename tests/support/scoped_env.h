#pragma once

// Scoped changes to process state that tests need: an environment variable,
// the working directory. Both are restored on destruction.

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

/// Sets (or, with nullopt, removes) an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
        if (const char* old = std::getenv(m_name.c_str())) m_previous = old;
        if (value) {
            setenv(m_name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }
    ~ScopedEnv() {
        if (m_previous) {
            setenv(m_name.c_str(), m_previous->c_str(), 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

/// Changes the working directory for its lifetime.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& directory) {
        char buffer[4096];
        if (!getcwd(buffer, sizeof buffer)) throw std::runtime_error("getcwd failed");
        m_previous = buffer;
        if (chdir(directory.c_str()) != 0) throw std::runtime_error("chdir failed: " + directory);
    }
    ~ScopedWorkingDirectory() {
        if (chdir(m_previous.c_str()) != 0) std::abort();  // later tests would run in the wrong place
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::string m_previous;
};
