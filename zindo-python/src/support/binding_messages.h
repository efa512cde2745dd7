// The texts of argument-binding failures, shared by every class of the
// module. Pure string building with no Python dependency, so the exact
// wording is tested on its own. `call` is the class name, a point, the
// function name and "()", e.g. "PyEngine.get()".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zindo::py {

// "CALL missing 1 required positional argument: 'a'", or for several
// "... arguments: 'a' and 'b'" / "'a', 'b', and 'c'". `names` is non-empty.
std::string missing_arguments_message(std::string_view call, const std::vector<std::string>& names);

// "CALL takes N positional arguments but M were given" when every parameter
// is required, else "CALL takes from R to N positional arguments but M were
// given"; "was given" when M is 1.
std::string too_many_positional_message(std::string_view call, size_t required, size_t total,
                                        size_t given);

// "CALL got an unexpected keyword argument 'NAME'"
std::string unexpected_keyword_message(std::string_view call, std::string_view name);

// "CALL got multiple values for argument 'NAME'"
std::string multiple_values_message(std::string_view call, std::string_view name);

}  // namespace zindo::py
