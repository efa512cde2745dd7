// Merge operators: the stateless rules a maplet uses to combine
// the value it holds for a fingerprint with a newly inserted one. Each
// operator fixes the value type of its maplet.
//
// An operator provides:
//   using Value;
//   static Result<Value> merge(Value stored, Value incoming);
//       the combined value, stored first; both are handed over.
//   static Status merge_into(Value& stored, Value&& incoming);
//       the same in place; on an error `stored` is left unchanged (the
//       maplet uses this form so that a refused merge keeps the old value).
//   static bool equal(const Value&, const Value&);
//       value equality for deletion: integers by value, byte strings byte by
//       byte, vectors element by element with equal lengths (NaN never
//       matches).
// Only VectorOperator fails: Internal "Vector length mismatch: m != n" with
// the stored length first. All members are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include <zindo/error.h>
#include <zindo/result.h>

namespace zindo {

// Saturating sum.
struct CounterOperator {
  using Value = uint64_t;
  static Status merge_into(Value& stored, Value&& incoming) {
    Value sum;
    stored = __builtin_add_overflow(stored, incoming, &sum) ? ~Value{0} : sum;
    return {};
  }
  static Result<Value> merge(Value stored, Value incoming) {
    (void)merge_into(stored, std::move(incoming));
    return stored;
  }
  static bool equal(const Value& a, const Value& b) { return a == b; }
};

// The larger; an equal new value keeps the stored one.
struct MaxOperator {
  using Value = uint64_t;
  static Status merge_into(Value& stored, Value&& incoming) {
    if (incoming > stored) stored = incoming;
    return {};
  }
  static Result<Value> merge(Value stored, Value incoming) {
    (void)merge_into(stored, std::move(incoming));
    return stored;
  }
  static bool equal(const Value& a, const Value& b) { return a == b; }
};

// The smaller; an equal new value keeps the stored one.
struct MinOperator {
  using Value = uint64_t;
  static Status merge_into(Value& stored, Value&& incoming) {
    if (incoming < stored) stored = incoming;
    return {};
  }
  static Result<Value> merge(Value stored, Value incoming) {
    (void)merge_into(stored, std::move(incoming));
    return stored;
  }
  static bool equal(const Value& a, const Value& b) { return a == b; }
};

// Element-wise sum of equally long vectors.
struct VectorOperator {
  using Value = std::vector<double>;
  static Status merge_into(Value& stored, Value&& incoming) {
    if (stored.size() != incoming.size()) {
      return Error::internal("Vector length mismatch: " + std::to_string(stored.size()) +
                             " != " + std::to_string(incoming.size()));
    }
    for (size_t i = 0; i < stored.size(); ++i) stored[i] += incoming[i];
    return {};
  }
  static Result<Value> merge(Value stored, Value incoming) {
    Status s = merge_into(stored, std::move(incoming));
    if (!s.ok()) return make_err(std::move(s).error());
    return stored;
  }
  static bool equal(const Value& a, const Value& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;  // NaN never matches
    }
    return true;
  }
};

// The new value replaces the stored one.
struct ReplaceOperator {
  using Value = std::string;  // a byte string
  static Status merge_into(Value& stored, Value&& incoming) {
    stored = std::move(incoming);
    return {};
  }
  static Result<Value> merge(Value stored, Value incoming) {
    (void)stored;
    return incoming;
  }
  static bool equal(const Value& a, const Value& b) { return a == b; }
};

// No value at all: a maplet of this operator records only which keys may
// be present (the engine's filter), at the cost of its fingerprints alone.
struct Presence {
  friend bool operator==(Presence, Presence) = default;
};
struct PresenceOperator {
  using Value = Presence;
  static Status merge_into(Value&, Value&&) { return {}; }
  static Result<Value> merge(Value stored, Value) { return stored; }
  static bool equal(const Value&, const Value&) { return true; }
};

}  // namespace zindo
