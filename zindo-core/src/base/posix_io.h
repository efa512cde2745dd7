// Small POSIX helpers shared by the file-based backends: the text of an OS
// error, creating the data directory, whole writes, mapping pages ahead of
// use, and the one-line reports that background tasks write to standard
// error.
//
// All functions are thread-safe. Failures come back as the OS error text or
// as a Error of the Internal kind with the caller-facing text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <zindo/error.h>
#include <zindo/result.h>

namespace zindo {

// The system's description of `err` (an errno value), e.g. "No such file or
// directory".
std::string errno_text(int err);

// Creates `path` with all missing parents; an existing directory is fine.
// The parent of each directory it creates is forced to stable storage.
// Fails with "Failed to create data directory: " + cause; when `path` or
// one of its parents exists as something else, the cause is "<that path> is
// not a directory".
Status create_data_dir(const std::string& path);

// Forces the entries of the directory `path` to stable storage. Returns 0 or
// the errno of the failed step.
int sync_dir(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes and EINTR. Returns 0
// or the errno of the failed write.
int write_all(int fd, std::string_view data);

// The same for `fd` opened with O_APPEND, in fewer steps than write_all:
// for the one write of every change in mode aof.
int append_all(int fd, std::string_view data);

// Asks the kernel to map the whole pages within [data, data + size) for
// writing now, in one call, instead of one page fault at a time as they are
// first written. Only a hint: nothing happens where the kernel cannot.
void populate_pages(void* data, size_t size);

// Writes `line` and a line feed to standard error in one write, so that lines
// of concurrent tasks never interleave.
void report_line(std::string_view line);

}  // namespace zindo
