#include "base/utf8_check.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace zindo {
namespace {

TEST(Utf8CheckTest, AcceptsWellFormedAndDescribesTheFirstFault) {
  struct Case {
    std::string input;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii \x01\x7f", std::nullopt},
      {std::string("nul\0inside", 10), std::nullopt},
      // The smallest and largest character of each length.
      {"\xc2\x80 \xdf\xbf", std::nullopt},
      {"\xe0\xa0\x80 \xef\xbf\xbf", std::nullopt},
      {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", std::nullopt},
      {"\xed\x9f\xbf", std::nullopt},  // U+D7FF, just below the surrogates
      // Bytes that never start a character.
      {"ab\x80", "byte 0x80 at offset 2 cannot start a character"},
      {"\xc0\xaf", "byte 0xc0 at offset 0 cannot start a character"},
      {"\xc1\xbf", "byte 0xc1 at offset 0 cannot start a character"},
      {"\xf5\x80\x80\x80", "byte 0xf5 at offset 0 cannot start a character"},
      {"\xff", "byte 0xff at offset 0 cannot start a character"},
      // Overlong forms, surrogates and code points above U+10FFFF.
      {"\xe0\x9f\xbf", "byte 0x9f at offset 1 is not valid in the sequence starting at offset 0"},
      {"\xf0\x8f\xbf\xbf",
       "byte 0x8f at offset 1 is not valid in the sequence starting at offset 0"},
      {"x\xed\xa0\x80", "byte 0xa0 at offset 2 is not valid in the sequence starting at offset 1"},
      {"\xf4\x90\x80\x80",
       "byte 0x90 at offset 1 is not valid in the sequence starting at offset 0"},
      // A continuation byte missing in the middle or at the end.
      {"\xe2\x82x", "byte 0x78 at offset 2 is not valid in the sequence starting at offset 0"},
      {"ok\xe2\x82", "sequence at offset 2 is cut short by the end of the text"},
      {"\xf0\x9f\x98", "sequence at offset 0 is cut short by the end of the text"},
      // Only the first fault is reported.
      {"\xc3\xa9\xff\xfe", "byte 0xff at offset 2 cannot start a character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(utf8_error(c.input), c.want);
    EXPECT_EQ(is_valid_utf8(c.input), !c.want.has_value());
  }
}

}  // namespace
}  // namespace zindo
