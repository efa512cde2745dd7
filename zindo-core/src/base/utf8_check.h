// UTF-8 validation of byte strings that are meant to be text but come from
// outside the core's own writers (keys read back from the disk database).
// Accepts exactly the well-formed sequences of the Unicode standard: no
// overlong forms, no surrogates, nothing above U+10FFFF.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zindo {

// None when `bytes` is well-formed UTF-8; otherwise a description of the
// first ill-formed sequence and where it starts, e.g.
// "byte 0xff at offset 3 cannot start a character".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace zindo
