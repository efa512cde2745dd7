// QuotientFilter against a reference model: random sequences of insert,
// insert_if_absent, delete, contains and find_slot on filters of capacities 1, 7, 64, 1000 and
// 65537. The model is a multiset of the (home, remainder) elements the filter
// is meant to hold, so every answer can be checked exactly: no false
// negative, no phantom element, len exact, capacity refused exactly at
// len == capacity, and the decoded runs equal the model.
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <vector>
#include <zindo/internal/quotient_filter.h>

namespace zindo {
namespace {

using Element = std::pair<uint64_t, uint64_t>;  // (home, remainder)

struct Params {
  uint64_t capacity;
  uint32_t fingerprint_bits;
  SlotHash kind;
  uint64_t quotient_pool;  // 0: any quotient; else this many distinct ones
  uint64_t high_pool;      // 0: any high bits; else this many distinct values
  int operations;
};

class Harness {
 public:
  Harness(const Params& p, uint64_t seed)
      : p_(p),
        rng_(seed),
        f_(QuotientFilter::create(p.capacity, p.fingerprint_bits, p.kind).value()) {
    for (uint64_t i = 0; i < p.quotient_pool; ++i) quotients_.push_back(rng_());
  }

  uint64_t random_fp() {
    uint64_t q = p_.quotient_pool ? quotients_[rng_() % quotients_.size()] : rng_();
    q &= f_.quotient_bits() >= 64 ? ~0ULL : (1ULL << f_.quotient_bits()) - 1;
    uint64_t high = p_.high_pool ? rng_() % p_.high_pool : rng_();
    return f_.quotient_bits() >= 64 ? q : (high << f_.quotient_bits()) | q;
  }

  Element element(uint64_t fp) const { return {f_.home(fp), f_.remainder(fp)}; }

  void insert(uint64_t fp) {
    const bool full = model_.size() == p_.capacity;
    Status s = f_.insert(fp);
    ASSERT_EQ(s.ok(), !full) << "len " << model_.size();
    if (full) {
      ASSERT_EQ(s.error().kind(), ErrorKind::CapacityExceeded);
    } else {
      model_.insert(element(fp));
      inserted_.push_back(fp);
    }
  }

  // Adds exactly when the model lacks the element; refused only then, and
  // only when full.
  void insert_if_absent(uint64_t fp) {
    const bool present = model_.count(element(fp)) > 0;
    const bool full = model_.size() == p_.capacity;
    Result<bool> r = f_.insert_if_absent(fp);
    if (!present && full) {
      ASSERT_FALSE(r.ok());
      ASSERT_EQ(r.error().kind(), ErrorKind::CapacityExceeded);
      return;
    }
    ASSERT_TRUE(r.ok()) << "len " << model_.size();
    ASSERT_EQ(r.value(), !present);
    if (!present) {
      model_.insert(element(fp));
      inserted_.push_back(fp);
    }
  }

  void remove(uint64_t fp) {
    auto it = model_.find(element(fp));
    Result<bool> r = f_.remove(fp);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value(), it != model_.end());
    if (it != model_.end()) model_.erase(it);
  }

  void check_lookup(uint64_t fp) {
    const bool want = model_.count(element(fp)) > 0;
    ASSERT_EQ(f_.contains(fp), want);
    auto slot = f_.find_slot(fp);
    ASSERT_EQ(slot.has_value(), want);
    if (slot) {
      ASSERT_LT(*slot, p_.capacity);
    }
  }

  void check_all() {
    ASSERT_EQ(f_.len(), model_.size());
    for (uint64_t fp : inserted_) {
      if (model_.count(element(fp))) {
        ASSERT_TRUE(f_.contains(fp));
      }
    }
    // Decoded runs equal the model, home by home.
    std::multiset<Element> decoded;
    uint64_t total = 0;
    for (const auto& [home, rems] : f_.debug_runs()) {
      ASSERT_FALSE(rems.empty());
      for (uint64_t r : rems) decoded.insert({home, r});
      total += rems.size();
    }
    ASSERT_EQ(total, model_.size());
    ASSERT_TRUE(decoded == model_);
    ASSERT_EQ(f_.debug_empty_slots(), p_.capacity - model_.size());
  }

  void run() {
    const int check_every = std::max<int>(1, static_cast<int>(p_.capacity / 4));
    // Fill up: every insertion succeeds until len == capacity, the next one
    // is refused.
    for (uint64_t i = 0; i < p_.capacity; ++i) {
      insert(random_fp());
      if (::testing::Test::HasFatalFailure()) return;
      if (i % check_every == 0) {
        check_all();
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    ASSERT_EQ(f_.len(), p_.capacity);
    insert(random_fp());  // refused, checked by insert()
    if (::testing::Test::HasFatalFailure()) return;
    check_all();
    if (::testing::Test::HasFatalFailure()) return;
    // Churn: the load drifts down from full and stays high.
    for (int i = 0; i < p_.operations; ++i) {
      const unsigned roll = rng_() % 100;
      if (roll < 30) {
        insert(random_fp());
      } else if (roll < 45) {
        insert_if_absent(!inserted_.empty() && rng_() % 2 ? inserted_[rng_() % inserted_.size()]
                                                          : random_fp());
      } else if (roll < 75) {
        if (!inserted_.empty() && rng_() % 4 != 0) {
          remove(inserted_[rng_() % inserted_.size()]);
        } else {
          remove(random_fp());
        }
      } else {
        uint64_t fp =
            !inserted_.empty() && rng_() % 2 ? inserted_[rng_() % inserted_.size()] : random_fp();
        check_lookup(fp);
      }
      if (::testing::Test::HasFatalFailure()) return;
      if (i % check_every == 0) {
        check_all();
        if (::testing::Test::HasFatalFailure()) return;
      }
      if (inserted_.size() > 4 * p_.capacity + 64) compact();
    }
    check_all();
    if (::testing::Test::HasFatalFailure()) return;
    // Drain completely: every element comes out exactly once.
    std::vector<uint64_t> rest;
    for (uint64_t fp : inserted_) rest.push_back(fp);
    for (uint64_t fp : rest) {
      if (model_.count(element(fp))) remove(fp);
      if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_EQ(f_.len(), 0u);
    ASSERT_TRUE(model_.empty());
    ASSERT_EQ(f_.debug_empty_slots(), p_.capacity);
  }

 private:
  // Forgets fingerprints whose element is gone, keeping the list short.
  void compact() {
    std::multiset<Element> left = model_;
    std::vector<uint64_t> kept;
    for (auto it = inserted_.rbegin(); it != inserted_.rend(); ++it) {
      auto m = left.find(element(*it));
      if (m != left.end()) {
        left.erase(m);
        kept.push_back(*it);
      }
    }
    inserted_.assign(kept.rbegin(), kept.rend());
  }

  Params p_;
  std::mt19937_64 rng_;
  QuotientFilter f_;
  std::multiset<Element> model_;
  std::vector<uint64_t> quotients_;
  std::vector<uint64_t> inserted_;
};

class QuotientFilterProperty : public ::testing::TestWithParam<Params> {};

TEST_P(QuotientFilterProperty, AgreesWithMultisetModel) {
  const uint64_t seeds = 3;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    Harness h(GetParam(), seed * 7919 + GetParam().capacity);
    h.run();
    if (HasFatalFailure()) {
      ADD_FAILURE() << "seed " << seed;
      return;
    }
  }
}

std::vector<Params> all_params() {
  std::vector<Params> out;
  for (uint64_t cap : {1ULL, 7ULL, 64ULL, 1000ULL, 65537ULL}) {
    const int ops = cap >= 65537 ? 60000 : cap >= 1000 ? 20000 : 3000;
    for (SlotHash kind : {SlotHash::Xxh64, SlotHash::SipHash13, SlotHash::FoldedMultiply}) {
      // Random fingerprints, a realistic width.
      out.push_back({cap, 12, kind, 0, 0, ops});
    }
    // Narrow remainders: many equal elements.
    out.push_back({cap, 4, SlotHash::Xxh64, 0, 4, ops});
    // Few homes: long runs, clusters around the whole table.
    out.push_back({cap, 30, SlotHash::Xxh64, 3, 1000, ops});
    out.push_back({cap, 64, SlotHash::Xxh64, std::max<uint64_t>(1, cap / 8), 0, ops});
  }
  return out;
}

std::string name(const ::testing::TestParamInfo<Params>& info) {
  const Params& p = info.param;
  return "cap" + std::to_string(p.capacity) + "_bits" + std::to_string(p.fingerprint_bits) +
         "_kind" + std::to_string(static_cast<int>(p.kind)) + "_q" +
         std::to_string(p.quotient_pool) + "_h" + std::to_string(p.high_pool);
}

INSTANTIATE_TEST_SUITE_P(Capacities, QuotientFilterProperty, ::testing::ValuesIn(all_params()),
                         name);

}  // namespace
}  // namespace zindo
