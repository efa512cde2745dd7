// Implements the contract of base/utf8_check.h.
#include "base/utf8_check.h"

#include <cstdint>
#include <cstdio>

#include "simdjson.h"

namespace zindo {
namespace {

std::string hex_byte(uint8_t b) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::nullopt;
  // Ill-formed: find and describe the first fault.
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in;
    // the narrowed ranges after E0, ED, F0 and F4 exclude overlong forms,
    // surrogates and code points above U+10FFFF.
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      len = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      len = 3;
      if (lead == 0xe0) lo = 0xa0;
      if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      len = 4;
      if (lead == 0xf0) lo = 0x90;
      if (lead == 0xf4) hi = 0x8f;
    } else {
      return "byte " + hex_byte(lead) + " at offset " + std::to_string(i) +
             " cannot start a character";
    }
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= n) {
        return "sequence at offset " + std::to_string(i) + " is cut short by the end of the text";
      }
      const uint8_t b = p[i + k];
      const uint8_t min = k == 1 ? lo : 0x80;
      const uint8_t max = k == 1 ? hi : 0xbf;
      if (b < min || b > max) {
        return "byte " + hex_byte(b) + " at offset " + std::to_string(i + k) +
               " is not valid in the sequence starting at offset " + std::to_string(i);
      }
    }
    i += len;
  }
  return "ill-formed UTF-8";  // not reached: the two agree on every input
}

}  // namespace zindo
