// Implements the contract of storage/log/log_entry.h.
#include "storage/log/log_entry.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/utf8_check.h"
#include "base/wall_clock.h"
#include "simdjson.h"

namespace zindo {

static_assert(AofEntryParser::kPadding >= simdjson::SIMDJSON_PADDING);
// The byte texts below are stored as little-endian words.
static_assert(std::endian::native == std::endian::little);

namespace {

// The decimal text of each byte value followed by a comma ("7,", "42,",
// "255,"), padded to four bytes, and how many of those bytes count: a value
// array is written with one four-byte store per byte.
struct ByteTexts {
  std::array<uint32_t, 256> text;
  std::array<uint8_t, 256> len;
};

constexpr ByteTexts make_byte_texts() {
  ByteTexts t{};
  for (unsigned b = 0; b < 256; ++b) {
    std::array<uint32_t, 4> c{};
    unsigned n = 0;
    if (b >= 100) c[n++] = '0' + b / 100;
    if (b >= 10) c[n++] = '0' + b / 10 % 10;
    c[n++] = '0' + b % 10;
    c[n++] = ',';
    // Little-endian: the first character is the lowest byte.
    t.text[b] = c[0] | c[1] << 8 | c[2] << 16 | c[3] << 24;
    t.len[b] = static_cast<uint8_t>(n);
  }
  return t;
}

constexpr ByteTexts kByteTexts = make_byte_texts();

// Writes each byte of `value` as its decimal text and a comma at `p`, which
// must have room for 4 * value.size() bytes; returns the end of the text
// (the last comma included).
char* write_byte_texts(char* p, std::string_view value) {
  const auto* v = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  size_t i = 0;
  // Four at a time: the stores depend on each other only through `p`.
  for (; i + 4 <= n; i += 4) {
    for (size_t j = 0; j < 4; ++j) {
      const unsigned b = v[i + j];
      std::memcpy(p, &kByteTexts.text[b], 4);
      p += kByteTexts.len[b];
    }
  }
  for (; i < n; ++i) {
    const unsigned b = v[i];
    std::memcpy(p, &kByteTexts.text[b], 4);
    p += kByteTexts.len[b];
  }
  return p;
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether one of the eight bytes of `w` is a control character, a quote, a
// backslash or not ASCII. (Each test is exact for the word as a whole, which
// is all that is asked.)
bool any_special(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto any_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | any_zero(w ^ (kOnes * '"')) |
          any_zero(w ^ (kOnes * '\\'))) != 0;
}

// Whether `key` is ASCII with nothing to escape, eight bytes at a time: the
// key of almost every line.
bool is_plain(std::string_view key) {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t w;
  for (; n >= 8; p += 8, n -= 8) {
    std::memcpy(&w, p, 8);
    if (any_special(w)) return false;
  }
  w = 0x2020202020202020;  // spaces, which pass
  std::memcpy(&w, p, n);
  return !any_special(w);
}

// Writes `key` as a JSON string: quote, backslash and the control characters
// escaped, every other byte (DEL and non-ASCII included) unchanged. Returns
// false when a byte is not ASCII, so that the caller checks the key's UTF-8
// only then.
bool append_json_string(std::string& out, std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  unsigned seen = 0;  // every byte OR-ed together
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    seen |= c;
    if (!needs_escape(c)) continue;
    out.append(key.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(key.data() + run, key.size() - run);
  out.push_back('"');
  return seen < 0x80;
}

// Decodes a JSON string written the way append_json_string writes it (or
// with \/ and \u escapes outside the surrogates) starting after its opening
// quote at `p`; returns the position after the closing quote, or null when
// the text is anything else (the general reader then decides).
const char* decode_plain_string(const char* p, const char* end, std::string& out) {
  out.clear();
  const char* run = p;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out.append(run, static_cast<size_t>(p - run));
      return p + 1;
    }
    if (c < 0x20) return nullptr;
    if (c != '\\') {
      ++p;
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    if (end - p < 2) return nullptr;
    switch (p[1]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        if (end - p < 6) return nullptr;
        uint32_t cp = 0;
        for (int i = 2; i < 6; ++i) {
          char h = p[i];
          uint32_t d;
          if (h >= '0' && h <= '9')
            d = static_cast<uint32_t>(h - '0');
          else if (h >= 'a' && h <= 'f')
            d = static_cast<uint32_t>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F')
            d = static_cast<uint32_t>(h - 'A' + 10);
          else
            return nullptr;
          cp = cp << 4 | d;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return nullptr;
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          out.push_back(static_cast<char>(0xC0 | cp >> 6));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | cp >> 12));
          out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        p += 6;
        run = p;
        continue;
      }
      default:
        return nullptr;
    }
    p += 2;
    run = p;
  }
  return nullptr;
}

bool consume(const char*& p, const char* end, std::string_view text) {
  if (static_cast<size_t>(end - p) < text.size() || std::memcmp(p, text.data(), text.size()) != 0) {
    return false;
  }
  p += text.size();
  return true;
}

// Decodes `[` digits `,` ... `]` with every item a decimal 0..255 without
// leading zeros; returns the position after the bracket, or null.
const char* decode_byte_array(const char* p, const char* end, std::string& out) {
  out.clear();
  if (p == end || *p != '[') return nullptr;
  ++p;
  const char* close = static_cast<const char*>(std::memchr(p, ']', static_cast<size_t>(end - p)));
  if (close == nullptr) return nullptr;
  if (p == close) return close + 1;
  // Items are one more than the commas; anything else in between is caught
  // while decoding.
  out.reserve(static_cast<size_t>(std::count(p, close, ',')) + 1);
  for (;;) {
    unsigned d0 = static_cast<unsigned char>(*p) - '0';
    if (d0 > 9) return nullptr;
    unsigned v = d0;
    ++p;
    if (d0 != 0) {
      for (int i = 0; i < 2; ++i) {
        unsigned d = static_cast<unsigned char>(*p) - '0';
        if (d > 9) break;
        v = v * 10 + d;
        ++p;
      }
      if (v > 255) return nullptr;
    }
    out.push_back(static_cast<char>(v));
    if (*p == ',') {
      ++p;
      continue;
    }
    return p == close ? close + 1 : nullptr;
  }
}

// Decodes the decimal digits of an expiry time (no sign, no leading zero,
// at most kNeverMs); returns the position after them, or null.
const char* decode_time(const char* p, const char* end, uint64_t& out) {
  const char* start = p;
  uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    if (v > (kNeverMs - d) / 10) return nullptr;
    v = v * 10 + d;
    ++p;
  }
  if (p == start || (*start == '0' && p - start > 1)) return nullptr;
  out = v;
  return p;
}

// The lines this codec writes, decoded without a document tree. False when
// the line has any other shape.
bool parse_canonical(std::string_view line, AofEntry& out) {
  const char* p = line.data();
  const char* end = p + line.size();
  AofEntry::Kind kind;
  if (consume(p, end, "{\"Set\":{\"key\":\"")) {
    kind = AofEntry::Kind::Set;
  } else if (consume(p, end, "{\"Delete\":{\"key\":\"")) {
    kind = AofEntry::Kind::Delete;
  } else if (consume(p, end, "{\"Expire\":{\"key\":\"")) {
    kind = AofEntry::Kind::Expire;
  } else if (consume(p, end, "{\"Persist\":{\"key\":\"")) {
    kind = AofEntry::Kind::Persist;
  } else {
    return false;
  }
  p = decode_plain_string(p, end, out.key);
  if (p == nullptr) return false;
  out.value.clear();
  out.at_ms = 0;
  if (kind == AofEntry::Kind::Set) {
    if (!consume(p, end, ",\"value\":")) return false;
    p = decode_byte_array(p, end, out.value);
    if (p == nullptr) return false;
  } else if (kind == AofEntry::Kind::Expire) {
    if (!consume(p, end, ",\"at\":")) return false;
    p = decode_time(p, end, out.at_ms);
    if (p == nullptr) return false;
  }
  if (!consume(p, end, "}}") || p != end) return false;
  out.kind = kind;
  return true;
}

Error key_not_utf8() {
  return Error::internal("Failed to serialize AOF entry: key is not valid UTF-8");
}

Error line_too_long() {
  return Error::internal("Failed to serialize AOF entry: the entry's line could exceed " +
                         std::to_string(kMaxLineBytes) + " bytes, the longest a log replays");
}

// Whether a line could be longer than kMaxLineBytes, by a bound: six bytes
// per key byte (\u00XX), four per value byte ("255,"), and the fixed text.
bool set_line_too_long(std::string_view key, std::string_view value) {
  return key.size() > kMaxLineBytes / 6 || value.size() > kMaxLineBytes / 4 ||
         6 * key.size() + 4 * value.size() + 32 > kMaxLineBytes;
}

bool expire_line_too_long(std::string_view key) { return key.size() > (kMaxLineBytes - 48) / 6; }

// Appends `head` and the key as a JSON string. A key that is not valid UTF-8
// could never be read back: `out` is then left as it was, and false
// returned. An ASCII key, the common case, needs no check beyond the pass
// that escapes it.
bool append_head_and_key(std::string& out, std::string_view head, std::string_view key) {
  const size_t start = out.size();
  out.append(head);
  if (is_plain(key)) {
    out.push_back('"');
    out.append(key);
    out.push_back('"');
    return true;
  }
  if (append_json_string(out, key) || is_valid_utf8(key)) return true;
  out.resize(start);
  return false;
}

constexpr std::string_view kVariants = "Set, Delete, Expire or Persist";

Error parse_error(std::string_view description) {
  return Error::internal("Failed to parse AOF entry: " + std::string(description));
}

}  // namespace

Status append_set_line(std::string& out, std::string_view key, std::string_view value) {
  if (set_line_too_long(key, value)) return is_valid_utf8(key) ? line_too_long() : key_not_utf8();
  out.reserve(out.size() + key.size() + 4 * value.size() + 32);
  if (!append_head_and_key(out, "{\"Set\":{\"key\":", key)) return key_not_utf8();
  out.append(",\"value\":[");
  // Room for four bytes per value byte, cut back to what was written.
  const size_t start = out.size();
  out.resize(start + 4 * value.size());
  char* p = write_byte_texts(out.data() + start, value);
  if (!value.empty()) --p;  // no comma after the last byte
  out.resize(static_cast<size_t>(p - out.data()));
  out.append("]}}\n");
  return {};
}

Status append_delete_line(std::string& out, std::string_view key) {
  if (!append_head_and_key(out, "{\"Delete\":{\"key\":", key)) return key_not_utf8();
  out.append("}}\n");
  return {};
}

Status append_expire_line(std::string& out, std::string_view key, uint64_t at_ms) {
  if (expire_line_too_long(key)) return is_valid_utf8(key) ? line_too_long() : key_not_utf8();
  if (!append_head_and_key(out, "{\"Expire\":{\"key\":", key)) return key_not_utf8();
  out.append(",\"at\":");
  out.append(std::to_string(at_ms < kNeverMs ? at_ms : kNeverMs));
  out.append("}}\n");
  return {};
}

Status append_persist_line(std::string& out, std::string_view key) {
  if (!append_head_and_key(out, "{\"Persist\":{\"key\":", key)) return key_not_utf8();
  out.append("}}\n");
  return {};
}

Status check_set_line(std::string_view key, std::string_view value) {
  if (!is_plain(key) && !is_valid_utf8(key)) return key_not_utf8();
  if (set_line_too_long(key, value)) return line_too_long();
  return {};
}

Status check_key_line(std::string_view key) {
  if (!is_plain(key) && !is_valid_utf8(key)) return key_not_utf8();
  return {};
}

Status check_expire_line(std::string_view key) {
  if (!is_plain(key) && !is_valid_utf8(key)) return key_not_utf8();
  if (expire_line_too_long(key)) return line_too_long();
  return {};
}

Result<std::string> encode_line(const AofEntry& entry) {
  std::string out;
  Status s;
  switch (entry.kind) {
    case AofEntry::Kind::Set:
      s = append_set_line(out, entry.key, entry.value);
      break;
    case AofEntry::Kind::Delete:
      s = append_delete_line(out, entry.key);
      break;
    case AofEntry::Kind::Expire:
      s = append_expire_line(out, entry.key, entry.at_ms);
      break;
    case AofEntry::Kind::Persist:
      s = append_persist_line(out, entry.key);
      break;
  }
  if (!s.ok()) return std::move(s).error();
  return out;
}

struct LineBuffer::Kept {
  std::string text;
  bool in_use = false;
};

LineBuffer::LineBuffer() {
  thread_local Kept kept;
  if (kept.in_use) {
    kept_ = nullptr;
    text_ = &own_;
    return;
  }
  kept.in_use = true;
  kept.text.clear();
  kept_ = &kept;
  text_ = &kept.text;
}

LineBuffer::~LineBuffer() {
  if (kept_ == nullptr) return;
  if (kept_->text.capacity() > kKeepBytes) std::string().swap(kept_->text);
  kept_->in_use = false;
}

struct AofEntryParser::Impl {
  simdjson::dom::parser parser;
  std::string copy;  // padded copy of a line that cannot be read in place
};

AofEntryParser::AofEntryParser() : impl_(std::make_unique<Impl>()) {}
AofEntryParser::~AofEntryParser() = default;

Status AofEntryParser::parse(std::string_view line, AofEntry& out, size_t readable) {
  out_of_memory_ = false;
  if (parse_canonical(line, out)) return {};
  const char* buf = line.data();
  if (readable < line.size() + simdjson::SIMDJSON_PADDING) {
    impl_->copy.assign(line);
    impl_->copy.resize(line.size() + simdjson::SIMDJSON_PADDING, ' ');
    buf = impl_->copy.data();
  }

  simdjson::dom::element root;
  if (auto err = impl_->parser.parse(buf, line.size(), false).get(root)) {
    out_of_memory_ = err == simdjson::MEMALLOC || err == simdjson::CAPACITY;
    return parse_error(simdjson::error_message(err));
  }
  simdjson::dom::object outer;
  if (root.get_object().get(outer) || outer.size() != 1) {
    return parse_error("expected an object with exactly one member, " + std::string(kVariants));
  }
  const simdjson::dom::key_value_pair variant = *outer.begin();
  AofEntry::Kind kind;
  if (variant.key == "Set") {
    kind = AofEntry::Kind::Set;
  } else if (variant.key == "Delete") {
    kind = AofEntry::Kind::Delete;
  } else if (variant.key == "Expire") {
    kind = AofEntry::Kind::Expire;
  } else if (variant.key == "Persist") {
    kind = AofEntry::Kind::Persist;
  } else {
    return parse_error("unknown variant \"" + std::string(variant.key) + "\", expected " +
                       std::string(kVariants));
  }
  const bool is_set = kind == AofEntry::Kind::Set;
  const bool is_expire = kind == AofEntry::Kind::Expire;
  simdjson::dom::object inner;
  if (variant.value.get_object().get(inner)) {
    return parse_error("the value of " + std::string(variant.key) + " must be an object");
  }

  bool seen_key = false;
  bool seen_value = false;
  bool seen_at = false;
  out.value.clear();
  out.at_ms = 0;
  for (simdjson::dom::key_value_pair member : inner) {
    if (member.key == "key") {
      if (seen_key) return parse_error("duplicate member \"key\"");
      seen_key = true;
      std::string_view k;
      if (member.value.get_string().get(k)) {
        return parse_error("member \"key\" must be a string");
      }
      out.key.assign(k);
    } else if (member.key == "value" && is_set) {
      if (seen_value) return parse_error("duplicate member \"value\"");
      seen_value = true;
      simdjson::dom::array bytes;
      if (member.value.get_array().get(bytes)) {
        return parse_error("member \"value\" must be an array of bytes");
      }
      out.value.reserve(bytes.size());
      size_t index = 0;
      for (simdjson::dom::element b : bytes) {
        int64_t n;
        if (b.get_int64().get(n) || n < 0 || n > 255) {
          return parse_error("item " + std::to_string(index) +
                             " of \"value\" is not an integer from 0 to 255");
        }
        out.value.push_back(static_cast<char>(n));
        ++index;
      }
    } else if (member.key == "at" && is_expire) {
      if (seen_at) return parse_error("duplicate member \"at\"");
      seen_at = true;
      // An integer token only: 1e3 and 1.0 are doubles to the reader.
      uint64_t at;
      if (member.value.get_uint64().get(at) || at > kNeverMs) {
        return parse_error("member \"at\" must be a time in milliseconds");
      }
      out.at_ms = at;
    }
    // Any other member is skipped.
  }
  if (!seen_key) return parse_error("missing member \"key\"");
  if (is_set && !seen_value) return parse_error("missing member \"value\"");
  if (is_expire && !seen_at) return parse_error("missing member \"at\"");
  out.kind = kind;
  return {};
}

}  // namespace zindo
