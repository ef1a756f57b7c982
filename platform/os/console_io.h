#pragma once

// Standard streams and input files, for a command-line program.

#include <cstddef>
#include <string>
#include <vector>

namespace os {

/// The program's arguments, `argv[0]` first, as UTF-8: on Windows read again
/// from the wide command line, which names a file in any script where the
/// ANSI code page would not.
std::vector<std::string> commandLineArguments(int argc, char** argv);

/// True when `fd` (0, 1 or 2) is a terminal.
bool isTerminal(int fd);

/// Writes all of `size` bytes to `fd`: 0, or the errno value of the write
/// the file refused (EPIPE once the reader has gone, ENOSPC, EIO...). The
/// bytes are UTF-8; a Windows console is handed them as the characters they
/// are, whatever its code page.
int writeAll(int fd, const char* data, std::size_t size);

/// Reads up to `size` bytes; the count, 0 at the end, or -1 with errno set.
long readSome(int fd, char* buffer, std::size_t size);

/// Opens a file named on the command line (UTF-8) for reading: a regular file or a
/// pipe, never a directory or a device (with `standardInput`, "-" means the
/// standard input, which may also be a terminal). Returns the descriptor,
/// or -1 with the reason in `error`. Opening never waits for a writer.
int openInputFile(const std::string& path, std::string& error);

/// Closes a descriptor from openInputFile.
void closeInputFile(int fd);

/// The descriptor of the standard input, ready for reading bytes as they
/// come; -1 with the reason in `error` when it is not a file, pipe or
/// terminal (another device, /dev/zero, would be read forever).
int standardInput(std::string& error);
/// The size of the regular file open as `fd`; -1 for a pipe or terminal.
long long regularFileSize(int fd);
/// Raises the limit of files the process may open towards `wanted` where
/// the system has one; returns the limit then, or -1 when there is none.
long long raiseOpenFileLimit(long long wanted);

}  // namespace os
