/*
 * Checks the builders of argument-binding error texts against exact expected strings, each builder
 * taking the callable's display name as its first argument. Missing names are joined as an English
 * list, the positional limit is worded from the required and total counts, and the two keyword
 * texts quote the offending name.
 */
#include "support/binding_messages.h"

#include <gtest/gtest.h>

namespace zindo::py {
namespace {

// Covers one to four missing names: one name takes the singular "argument", two are joined by
// "and", and from three on a serial comma precedes the last "and".
TEST(BindingMessagesTest, Missing) {
  struct Case {
    std::vector<std::string> names;
    const char* want;
  };
  const Case cases[] = {
      {{"false_positive_rate"},
       "PyMaplet.__new__() missing 1 required positional argument: 'false_positive_rate'"},
      {{"a", "b"}, "PyMaplet.__new__() missing 2 required positional arguments: 'a' and 'b'"},
      {{"a", "b", "c"},
       "PyMaplet.__new__() missing 3 required positional arguments: 'a', 'b', and 'c'"},
      {{"a", "b", "c", "d"},
       "PyMaplet.__new__() missing 4 required positional arguments: 'a', 'b', 'c', and 'd'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(missing_arguments_message("PyMaplet.__new__()", c.names), c.want);
  }
}

// Equal required and total counts give "takes N", while differing ones give "takes from N to M"; a
// given count of 1 takes "was" and any other takes "were".
TEST(BindingMessagesTest, TooManyPositional) {
  struct Case {
    size_t required, total, given;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, 1, "F() takes 0 positional arguments but 1 was given"},
      {2, 2, 3, "F() takes 2 positional arguments but 3 were given"},
      {2, 3, 4, "F() takes from 2 to 3 positional arguments but 4 were given"},
      {0, 1, 2, "F() takes from 0 to 1 positional arguments but 2 were given"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(too_many_positional_message("F()", c.required, c.total, c.given), c.want);
  }
}

// The name is quoted after the fixed phrase, with nothing else added beyond the display name.
TEST(BindingMessagesTest, Keywords) {
  EXPECT_EQ(unexpected_keyword_message("PyEngine.get()", "nope"),
            "PyEngine.get() got an unexpected keyword argument 'nope'");
  EXPECT_EQ(multiple_values_message("PyEngine.get()", "key"),
            "PyEngine.get() got multiple values for argument 'key'");
}

}  // namespace
}  // namespace zindo::py
