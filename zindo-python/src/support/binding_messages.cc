// Implements the contract of support/binding_messages.h.
#include "support/binding_messages.h"

namespace zindo::py {

namespace {

// Wraps `s` in single quotes exactly as given; a quote inside `s` is not escaped.
std::string quoted(std::string_view s) {
  std::string out = "'";
  out += s;
  out += "'";
  return out;
}

}  // namespace

std::string missing_arguments_message(std::string_view call,
                                      const std::vector<std::string>& names) {
  std::string out(call);
  // A single name takes the singular wording, e.g. {"key"} gives "CALL missing 1 required
  // positional argument: 'key'".
  if (names.size() == 1) {
    return out + " missing 1 required positional argument: " + quoted(names[0]);
  }
  out += " missing " + std::to_string(names.size()) + " required positional arguments: ";
  // Two names are joined by " and " with no comma, e.g. "'key' and 'value'".
  if (names.size() == 2) {
    return out + quoted(names[0]) + " and " + quoted(names[1]);
  }
  // Three or more names: every name but the last is followed by ", ", then "and " and the last, so
  // {a, b, c} gives "'a', 'b', and 'c'". `names` must be non-empty (the header's precondition).
  for (size_t i = 0; i + 1 < names.size(); ++i) out += quoted(names[i]) + ", ";
  return out + "and " + quoted(names.back());
}

std::string too_many_positional_message(std::string_view call, size_t required, size_t total,
                                        size_t given) {
  std::string out(call);
  out += " takes ";
  // A range is printed only when some parameters are optional, e.g. required 1, total 3, given 4
  // gives "CALL takes from 1 to 3 positional arguments but 4 were given".
  if (required < total) {
    out += "from " + std::to_string(required) + " to ";
  }
  out += std::to_string(total) + " positional arguments but " + std::to_string(given) +
         (given == 1 ? " was given" : " were given");
  return out;
}

std::string unexpected_keyword_message(std::string_view call, std::string_view name) {
  return std::string(call) + " got an unexpected keyword argument " + quoted(name);
}

std::string multiple_values_message(std::string_view call, std::string_view name) {
  return std::string(call) + " got multiple values for argument " + quoted(name);
}

}  // namespace zindo::py
