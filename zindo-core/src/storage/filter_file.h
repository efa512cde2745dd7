// The saved-filter file: "zindo.filter" in a data directory, where a backend
// keeps the engine's filter between runs together with the state of the data
// it describes. The filter itself is an opaque byte string here.
//
// Layout, integers as 8 little-endian bytes: the magic "ZNDOFLT2", the data's
// sequence number, its key count, its count of keys with an expiry, the
// filter's length, the filter's bytes, and an XXH3-64 checksum of everything
// before it. The file holds the
// filter's hash key, so it is created with owner-only permissions, like the
// data it describes.
//
// Plain functions on a directory descriptor; thread-safe as far as no two
// callers write the same directory's file at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <zindo/error.h>
#include <zindo/result.h>

#include "storage/filter_home.h"

namespace zindo {

inline constexpr std::string_view kFilterFileName = "zindo.filter";

struct SavedFilter {
  FilterMark mark;  // the data's state when it was saved
  std::string filter;
};

// The file in the directory `dir_fd`: none when there is none; an error
// whose text says what is wrong when it cannot be read or is not whole.
Result<std::optional<SavedFilter>> read_filter_file(int dir_fd);

// Replaces the file: writes a temporary file (mode 0600), forces it to
// stable storage, renames it over the old one and forces the directory.
// Fails with the failed step and the OS's cause; the old file then stays.
Status write_filter_file(int dir_fd, const FilterMark& mark, std::string_view filter);

// Removes the file, durably; no file is fine. Returns 0 or errno.
int remove_filter_file(int dir_fd);

}  // namespace zindo
