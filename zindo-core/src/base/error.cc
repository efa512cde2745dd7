// Implements the contract of <zindo/error.h>.
#include <charconv>
#include <cmath>
#include <cstring>
#include <zindo/error.h>

namespace zindo {

// Kinds without a detail leave the number, count and text at their defaults, so operator== (which
// compares text_ for them) treats any two of the same kind as equal.
Error Error::capacity_exceeded() {
  Error e;
  e.kind_ = ErrorKind::CapacityExceeded;
  return e;
}

// The rate is stored as given, NaN and infinities included; message() prints it through
// format_double.
Error Error::invalid_error_rate(double value) {
  Error e;
  e.kind_ = ErrorKind::InvalidErrorRate;
  e.number_ = value;
  return e;
}

Error Error::invalid_capacity(uint64_t value) {
  Error e;
  e.kind_ = ErrorKind::InvalidCapacity;
  e.count_ = value;
  return e;
}

Error Error::collision_limit_exceeded() {
  Error e;
  e.kind_ = ErrorKind::CollisionLimitExceeded;
  return e;
}

// Each expansion defines a factory for a kind whose only detail is free text, which message()
// appends after that kind's fixed prefix.
#define ZINDO_TEXT_KIND(fn, K)           \
  Error Error::fn(std::string message) { \
    Error e;                             \
    e.kind_ = ErrorKind::K;              \
    e.text_ = std::move(message);        \
    return e;                            \
  }
ZINDO_TEXT_KIND(merge_failed, MergeFailed)
ZINDO_TEXT_KIND(resize_failed, ResizeFailed)
ZINDO_TEXT_KIND(serialization, Serialization)
ZINDO_TEXT_KIND(internal, Internal)
#undef ZINDO_TEXT_KIND

std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::CapacityExceeded:
      return "Maplet is at capacity";
    case ErrorKind::InvalidErrorRate:
      return "Invalid false-positive rate: " + format_double(number_) +
             " (must be between 0 and 1)";
    case ErrorKind::InvalidCapacity:
      return "Invalid capacity: " + std::to_string(count_) + " (must be > 0)";
    case ErrorKind::CollisionLimitExceeded:
      return "Hash collision limit exceeded";
    case ErrorKind::MergeFailed:
      return "Merge operation failed: " + text_;
    case ErrorKind::ResizeFailed:
      return "Resize operation failed: " + text_;
    case ErrorKind::Serialization:
      return "Serialization error: " + text_;
    case ErrorKind::Internal:
      return "Internal error: " + text_;
  }
  // Reached only for a kind_ value outside the listed enumerators, since each listed case returns.
  return "Internal error: unknown error kind";
}

bool operator==(const Error& a, const Error& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ErrorKind::InvalidErrorRate:
      // Rates compare bit for bit, so two NaNs with the same bits are equal while 0 and -0 are
      // not.
      return std::memcmp(&a.number_, &b.number_, sizeof a.number_) == 0;
    case ErrorKind::InvalidCapacity:
      return a.count_ == b.count_;
    default:
      return a.text_ == b.text_;
  }
}

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";

  // Shortest round-trip digits in scientific form, then laid out as a plain
  // decimal: "d.ddde±x" -> digits and a decimal exponent.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  bool negative = s[0] == '-';
  if (negative) s.erase(0, 1);
  auto e_pos = s.find('e');
  // The exponent keeps its sign, as in "+03" or "-03", which stoi reads.
  int exponent = std::stoi(s.substr(e_pos + 1));
  std::string digits;
  for (size_t i = 0; i < e_pos; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  // value = 0.digits * 10^(exponent + 1)
  int point = exponent + 1;
  std::string out;
  // For 1.5e-3, digits is "15" and point is -2, giving "0." plus two zeros plus "15", which is
  // "0.0015".
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // For 1.5e3, point is 4, so two zeros pad "15" to "1500".
    out = digits + std::string(point - digits.size(), '0');
  } else {
    // For 12.5, digits "125" split at point 2 into "12.5".
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  return negative ? "-" + out : out;
}

}  // namespace zindo
