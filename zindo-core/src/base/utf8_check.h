// UTF-8 validation of byte strings that are meant to be text: keys before
// they are logged, log lines as they are replayed, keys read back from the
// disk database. The one check of the core; it runs on simdjson's validator
// (SIMD, many times the speed of a byte loop). Accepts exactly the
// well-formed sequences of the Unicode standard: no overlong forms, no
// surrogates, nothing above U+10FFFF.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zindo {

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// None when `bytes` is well-formed UTF-8 (is_valid_utf8); otherwise a
// description of the first ill-formed sequence and where it starts, e.g.
// "byte 0xff at offset 3 cannot start a character".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace zindo
