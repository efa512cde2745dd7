/*
 * Tests the log line codec: encode_line and the append_*_line functions write Set, Delete, Expire
 * and Persist entries as one JSON object per line, and AofEntryParser reads such a line back into
 * an AofEntry. Writer tests compare output byte for byte, covering key escaping, values written as
 * arrays of byte numbers and times written as integers. Parser tests round-trip written lines,
 * accept the same shape in other layouts and check the exact message for each refusal.
 */
#include "storage/log/log_entry.h"

#include <gtest/gtest.h>
#include <string>

namespace zindo {
namespace {

// Every byte value from 0 to 255 once, in order, so one value checks that no byte is written or
// read specially.
std::string all_bytes() {
  std::string v;
  for (int b = 0; b < 256; ++b) v.push_back(static_cast<char>(b));
  return v;
}

// The array all_bytes() must encode to: the decimal numbers 0 to 255 joined by commas.
std::string all_bytes_json() {
  std::string s = "[";
  for (int b = 0; b < 256; ++b) {
    if (b) s += ",";
    s += std::to_string(b);
  }
  return s + "]";
}

TEST(AofEntryWriteTest, KeysAreEscapedExactly) {
  struct Case {
    std::string key;
    std::string want;  // the JSON string as written
  };
  const Case cases[] = {
      {"user:1", R"("user:1")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a\nb", R"("a\nb")"},
      {"a\tb", R"("a\tb")"},
      {"\b\f\r", R"("\b\f\r")"},
      {"\x01", R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a/b", R"("a/b")"},
      {"", R"("")"},
      // Keys are scanned eight bytes at a time: specials in a whole word,
      // at a word's last byte and in the tail after whole words.
      {"abcdefg\\", R"("abcdefg\\")"},
      {"abcdefgh\"ij", R"("abcdefgh\"ij")"},
      {"0123456789abcdef\x01", R"("0123456789abcdef\u0001")"},
      {"key:\x7f\x1f\x7f\x7f:0123456789", "\"key:\x7f\\u001f\x7f\x7f:0123456789\""},
      {"user:1:caf\xc3\xa9", "\"user:1:caf\xc3\xa9\""},
      {"01234567", R"("01234567")"},
  };
  // Each key goes through both Delete and Set, so the same escaping is checked in both line kinds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(*encode_line(AofEntry::make_delete(c.key)),
              "{\"Delete\":{\"key\":" + c.want + "}}\n");
    EXPECT_EQ(*encode_line(AofEntry::make_set(c.key, "")),
              "{\"Set\":{\"key\":" + c.want + ",\"value\":[]}}\n");
  }
}

TEST(AofEntryWriteTest, LinesAreExactToTheByte) {
  struct Case {
    AofEntry entry;
    std::string want;
  };
  // Expire's at is a plain integer; the largest uint64 comes out as 9223372036854775807, the
  // largest at the parser accepts, since it refuses 9223372036854775808.
  const Case cases[] = {
      {AofEntry::make_set("user:1", "hi"), "{\"Set\":{\"key\":\"user:1\",\"value\":[104,105]}}\n"},
      {AofEntry::make_delete("user:1"), "{\"Delete\":{\"key\":\"user:1\"}}\n"},
      {AofEntry::make_set("a\"b", ""), "{\"Set\":{\"key\":\"a\\\"b\",\"value\":[]}}\n"},
      {AofEntry::make_set("k", all_bytes()),
       "{\"Set\":{\"key\":\"k\",\"value\":" + all_bytes_json() + "}}\n"},
      // Texts of one, two and three digits, in a run longer than four bytes.
      {AofEntry::make_set("k", std::string("\x00\x09\x0a\x63\x64\xff\x07", 7)),
       "{\"Set\":{\"key\":\"k\",\"value\":[0,9,10,99,100,255,7]}}\n"},
      {AofEntry::make_expire("user:1", 1767225600000),
       "{\"Expire\":{\"key\":\"user:1\",\"at\":1767225600000}}\n"},
      {AofEntry::make_expire("a\"b", 0), "{\"Expire\":{\"key\":\"a\\\"b\",\"at\":0}}\n"},
      {AofEntry::make_expire("k", ~uint64_t{0}),
       "{\"Expire\":{\"key\":\"k\",\"at\":9223372036854775807}}\n"},
      {AofEntry::make_persist("user:1"), "{\"Persist\":{\"key\":\"user:1\"}}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*encode_line(c.entry), c.want);
  }
}

TEST(AofEntryWriteTest, KeyThatIsNotUtf8IsRefused) {
  // A refused key must leave the output string exactly as it was, with no partial line appended.
  std::string out = "before";
  Status s = append_set_line(out, "bad\xff", "v");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::internal("Failed to serialize AOF entry: key is not valid UTF-8"));
  EXPECT_EQ(out, "before");
  // The bad byte sits after more than eight valid bytes, beyond the first whole word; \xc3 alone
  // starts a two-byte sequence that never ends, and each line kind must refuse it.
  EXPECT_FALSE(append_set_line(out, "user:1:abcdef\xff", "v").ok());
  EXPECT_FALSE(append_delete_line(out, "\xc3").ok());
  EXPECT_FALSE(append_expire_line(out, "\xc3", 1).ok());
  EXPECT_FALSE(append_persist_line(out, "\xc3").ok());
  EXPECT_EQ(out, "before");
}

TEST(AofEntryParseTest, WrittenLinesReadBack) {
  std::vector<AofEntry> entries = {
      AofEntry::make_set("k", all_bytes()),
      AofEntry::make_set("", ""),
      AofEntry::make_delete("x"),
      AofEntry::make_expire("x", 0),
      AofEntry::make_expire("x", 1767225600123),
      AofEntry::make_expire("x", (uint64_t{1} << 63) - 1),
      AofEntry::make_persist(""),
  };
  // All 128 ASCII characters, control bytes included, plus two-, three- and four-byte UTF-8, so
  // every escape the writer produces is read back.
  std::string every_char;
  for (int c = 0; c < 128; ++c) every_char.push_back(static_cast<char>(c));
  every_char += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  entries.push_back(AofEntry::make_set(every_char, "v"));
  entries.push_back(AofEntry::make_delete(every_char));
  entries.push_back(AofEntry::make_expire(every_char, 42));
  entries.push_back(AofEntry::make_persist(every_char));

  // One parser is reused for every line, so nothing left over from one parse may change the next.
  AofEntryParser parser;
  for (const AofEntry& e : entries) {
    std::string line = *encode_line(e);
    // The parser takes the line without its line feed, as a reader hands it over.
    line.pop_back();  // the line feed
    AofEntry got;
    ASSERT_TRUE(parser.parse(line, got).ok()) << line;
    EXPECT_EQ(got, e);
  }
}

TEST(AofEntryParseTest, AcceptsTheShapeInAnyLayout) {
  struct Case {
    const char* name;
    std::string line;
    AofEntry want;
  };
  // Unknown members are skipped even when they hold nested objects or arrays, a member that
  // belongs to another variant is skipped rather than refused, and escapes in member names and
  // keys are decoded before matching.
  const Case cases[] = {
      {"whitespace between tokens", " { \"Set\" : { \"key\" : \"k\" , \"value\" : [ 1 , 2 ] } } \t",
       AofEntry::make_set("k", "\x01\x02")},
      {"value before key", R"({"Set":{"value":[65],"key":"k"}})", AofEntry::make_set("k", "A")},
      {"unknown members skipped", R"({"Set":{"x":1,"key":"k","y":{"z":[true,null]},"value":[0]}})",
       AofEntry::make_set("k", std::string(1, '\0'))},
      {"value member of Delete skipped", R"({"Delete":{"key":"k","value":[1]}})",
       AofEntry::make_delete("k")},
      {"escaped member name", R"({"Set":{"k\u0065y":"k","value":[]}})",
       AofEntry::make_set("k", "")},
      {"unicode escapes in the key", R"({"Delete":{"key":"\u00e9\ud83d\ude00\/"}})",
       AofEntry::make_delete("\xc3\xa9\xf0\x9f\x98\x80/")},
      {"at before key, with spaces", R"({ "Expire" : { "at" : 12 , "key" : "k" } })",
       AofEntry::make_expire("k", 12)},
      {"value and at where they do not belong", R"({"Persist":{"key":"k","at":5,"value":[1]}})",
       AofEntry::make_persist("k")},
      {"at of Set skipped", R"({"Set":{"key":"k","value":[],"at":5}})",
       AofEntry::make_set("k", "")},
  };
  AofEntryParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AofEntry got;
    Status s = parser.parse(c.line, got);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(got, c.want);
  }
}

TEST(AofEntryParseTest, RejectsEverythingElse) {
  struct Case {
    std::string line;
    std::string want;  // the description after the prefix; "" = the reader's own
  };
  const std::string one_member =
      "expected an object with exactly one member, Set, Delete, Expire or Persist";
  const std::string bad_at = "member \"at\" must be a time in milliseconds";
  // Variant names are case-sensitive; at must be an unsigned integer with no fraction or exponent
  // that fits below 2^63; each value item must be an integer 0 to 255 written the same way; a
  // known member given twice is refused.
  const Case cases[] = {
      {"1", one_member},
      {"[]", one_member},
      {"{}", one_member},
      {R"({"Set":{"key":"k","value":[]},"Delete":{"key":"k"}})", one_member},
      {R"({"Put":{"key":"k"}})",
       "unknown variant \"Put\", expected Set, Delete, Expire or Persist"},
      {R"({"set":{"key":"k","value":[]}})",
       "unknown variant \"set\", expected Set, Delete, Expire or Persist"},
      {R"({"Expire":5})", "the value of Expire must be an object"},
      {R"({"Persist":{}})", "missing member \"key\""},
      {R"({"Expire":{"key":"k"}})", "missing member \"at\""},
      {R"({"Expire":{"key":"k","at":1,"at":2}})", "duplicate member \"at\""},
      {R"({"Expire":{"key":"k","at":-1}})", bad_at},
      {R"({"Expire":{"key":"k","at":1.5}})", bad_at},
      {R"({"Expire":{"key":"k","at":1e3}})", bad_at},
      {R"({"Expire":{"key":"k","at":"5"}})", bad_at},
      {R"({"Expire":{"key":"k","at":9223372036854775808}})", bad_at},
      {R"({"Set":[1]})", "the value of Set must be an object"},
      {R"({"Delete":"k"})", "the value of Delete must be an object"},
      {R"({"Set":{"value":[]}})", "missing member \"key\""},
      {R"({"Delete":{}})", "missing member \"key\""},
      {R"({"Set":{"key":"k"}})", "missing member \"value\""},
      {R"({"Set":{"key":"k","key":"j","value":[]}})", "duplicate member \"key\""},
      {R"({"Set":{"key":"k","value":[],"value":[]}})", "duplicate member \"value\""},
      {R"({"Set":{"key":1,"value":[]}})", "member \"key\" must be a string"},
      {R"({"Set":{"key":"k","value":"ab"}})", "member \"value\" must be an array of bytes"},
      {R"({"Set":{"key":"k","value":[1,256]}})",
       "item 1 of \"value\" is not an integer from 0 to 255"},
      {R"({"Set":{"key":"k","value":[-1]}})",
       "item 0 of \"value\" is not an integer from 0 to 255"},
      {R"({"Set":{"key":"k","value":[1.0]}})",
       "item 0 of \"value\" is not an integer from 0 to 255"},
      {R"({"Set":{"key":"k","value":[1e2]}})",
       "item 0 of \"value\" is not an integer from 0 to 255"},
      {R"({"Set":{"key":"k","value":[18446744073709551615]}})",
       "item 0 of \"value\" is not an integer from 0 to 255"},
      {R"({"Set":{"key":"k","value":["1"]}})",
       "item 0 of \"value\" is not an integer from 0 to 255"},
      {R"({"Set":{"key":"k","value":[null]}})",
       "item 0 of \"value\" is not an integer from 0 to 255"},
      // Malformed JSON: the reader's own description.
      {R"({"Delete":{"key":"k"}} x)", ""},
      {R"({"Delete":{"key":"k"}}{"Delete":{"key":"k"}})", ""},
      {R"({"Delete":{"key":"k"})", ""},
      {R"({"Set":{"key":"k","value":[],"x":tru}})", ""},
      {R"({"Expire":{"key":"k","at":01}})", ""},
      {R"({"Delete":{"key":"k\x"}})", ""},
      {"", ""},
  };
  // Every refusal is an Internal error starting with the prefix; an empty want means the JSON
  // reader's own message, checked only to be nonempty.
  AofEntryParser parser;
  const std::string prefix = "Failed to parse AOF entry: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    AofEntry got;
    Status s = parser.parse(c.line, got);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Internal);
    const std::string& text = s.error().detail();
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    if (c.want.empty()) {
      EXPECT_GT(text.size(), prefix.size()) << "no description";
    } else {
      EXPECT_EQ(text, prefix + c.want);
    }
  }
}

// A line read in place must not be confused by the bytes that follow it.
TEST(AofEntryParseTest, ReadsInPlaceIgnoringWhatFollows) {
  // The line is followed by text that is not JSON and then a run of closing braces, kPadding plus
  // 40 bytes beyond the line's length.
  std::string buf = R"({"Delete":{"key":"a"}})";
  const size_t len = buf.size();
  buf += "garbage that is not JSON {{{{";
  buf.resize(len + AofEntryParser::kPadding + 40, '}');
  AofEntryParser parser;
  AofEntry got;
  // The view covers only the object while the buffer's full size goes in the third argument; the
  // parse must end at len and yield the Delete untouched by the bytes after it.
  ASSERT_TRUE(parser.parse(std::string_view(buf.data(), len), got, buf.size()).ok());
  EXPECT_EQ(got, AofEntry::make_delete("a"));
}

}  // namespace
}  // namespace zindo
