// Error: the one error type of the core library. Every fallible core
// operation returns its value or one Error (see result.h); callers pass
// errors on unchanged. The texts are part of the external interface: the
// Python layer raises them verbatim as exception messages.
//
// An Error is a plain value that owns its payload; it may be copied and
// moved between threads freely.
#pragma once

#include <cstdint>
#include <string>
#include <zindo/result.h>

namespace zindo {

// The eight kinds, in the order of their numeric codes 0..7.
enum class ErrorKind : uint8_t {
  CapacityExceeded = 0,
  InvalidErrorRate = 1,
  InvalidCapacity = 2,
  CollisionLimitExceeded = 3,
  MergeFailed = 4,
  ResizeFailed = 5,
  Serialization = 6,
  Internal = 7,
};

class Error {
 public:
  Error() = default;

  static Error capacity_exceeded();
  static Error invalid_error_rate(double value);
  static Error invalid_capacity(uint64_t value);
  static Error collision_limit_exceeded();
  static Error merge_failed(std::string message);
  static Error resize_failed(std::string message);
  static Error serialization(std::string message);
  static Error internal(std::string message);

  ErrorKind kind() const { return kind_; }

  // The display text, e.g. "Invalid capacity: 0 (must be > 0)". This is the
  // only rendering of an error.
  std::string message() const;

  // The payload of the text kinds (empty for the others).
  const std::string& detail() const { return text_; }

  friend bool operator==(const Error& a, const Error& b);

 private:
  ErrorKind kind_ = ErrorKind::CapacityExceeded;
  double number_ = 0;   // InvalidErrorRate
  uint64_t count_ = 0;  // InvalidCapacity
  std::string text_;    // the text kinds
};

// The shortest decimal text that reads back as `value`, never with an
// exponent and without a trailing ".0": 1.5 -> "1.5", 2 -> "2",
// 1e-7 -> "0.0000001". NaN -> "NaN", infinities -> "inf"/"-inf", -0.0 -> "-0".
std::string format_double(double value);

}  // namespace zindo
