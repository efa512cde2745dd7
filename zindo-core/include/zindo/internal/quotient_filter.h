// QuotientFilter: the membership table
// inside every maplet. It stores 64-bit fingerprints as (home slot,
// remainder) elements in a fixed, circular table of `capacity` slots and
// answers "maybe present" / "certainly absent", reports the slot that holds a
// fingerprint, and deletes one element at a time.
//
// A QuotientFilter is a plain value with no lock of its own: const methods may
// run concurrently with each other; a non-const method needs exclusive access
// (the maplet guards its filter with a reader-writer lock). Movable, not
// copyable. Errors: CapacityExceeded from insert when len() == capacity();
// InvalidCapacity / InvalidErrorRate from create for bad arguments; Internal
// from create when the table cannot be allocated.
//
// Layout (the rank-and-select design of Pandey et al., 2017, made circular):
// slots are grouped in blocks of 64. Each block holds a 64-bit `offset`, a
// bit per slot `occupieds` (some element has this slot as its home), a bit
// per slot `runends` (this slot holds the last element of a run) and the 64
// remainders bit-packed in `remainder_bits` words: remainder_bits + 3 bits
// per slot in all. The elements of one home form a run; runs lie in the
// cyclic order of their homes, each starting at its home or right after the
// previous run. `offset` counts the slots at the start of the block taken by
// runs whose home lies before the block, so any run is found with one rank
// and one select from its block, without scanning its cluster. The table
// wraps around its end, so insertions succeed until len() == capacity().
//
// Sizing: quotient_bits = ceil(log2(capacity)). The `fingerprint_bits`
// argument is read as the slot budget ("remainder plus three metadata
// bits"), plus one bit: remainder_bits =
// max(fingerprint_bits - 2, 1). The extra bit pays for hashed home slots: a
// quotient of ceil(log2(capacity)) bits has only 1-2 values per slot, so
// homes receive a Poisson-uneven share of fingerprints, which raises the
// false-positive rate of a remainder of r bits from load * 2^-r to up to
// 2 * load * 2^-r. With the extra bit the rate stays at or below
// 0.95 * 2^-ceil(-log2(rate)) <= rate up to load 0.95.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <zindo/error.h>
#include <zindo/internal/hash.h>
#include <zindo/result.h>

namespace zindo {

class QuotientFilter {
 public:
  // Checks, in order: capacity 0 -> InvalidCapacity(0); fingerprint_bits
  // outside 1..64 -> InvalidErrorRate(fingerprint_bits). A table that cannot
  // be allocated -> Internal.
  static Result<QuotientFilter> create(uint64_t capacity, uint32_t fingerprint_bits,
                                       SlotHash kind = SlotHash::Xxh64);

  QuotientFilter(QuotientFilter&&) noexcept = default;
  QuotientFilter& operator=(QuotientFilter&&) noexcept = default;
  QuotientFilter(const QuotientFilter&) = delete;
  QuotientFilter& operator=(const QuotientFilter&) = delete;

  // Adds one element for fp (a second insertion of the same fingerprint adds
  // a second element). CapacityExceeded when len() == capacity(); nothing
  // changes then.
  Status insert(uint64_t fp);

  // Adds one element for fp unless one with fp's home and remainder is
  // stored already: true when it added one, false when it changed nothing.
  // The same as contains() and then insert(), with one look at the table.
  // CapacityExceeded (nothing changed) when it would add and len() ==
  // capacity().
  Result<bool> insert_if_absent(uint64_t fp);

  // True when an element with fp's home and remainder is stored: never false
  // for an inserted fingerprint, true for others at about the configured
  // false-positive rate.
  bool contains(uint64_t fp) const;

  // The physical slot (below capacity()) of an element matching fp.
  std::optional<uint64_t> find_slot(uint64_t fp) const;

  // Removes one element matching fp; false when there is none. No error
  // arises in this design; the Result leaves room for one.
  Result<bool> remove(uint64_t fp);

  uint32_t quotient_bits() const { return quotient_bits_; }
  uint32_t remainder_bits() const { return remainder_bits_; }
  uint64_t len() const { return len_; }
  uint64_t capacity() const { return capacity_; }

  // The element fp maps to.
  uint64_t home(uint64_t fp) const { return hasher_.index(fp & quotient_mask_); }
  uint64_t remainder(uint64_t fp) const {
    return quotient_bits_ >= 64 ? 0 : (fp >> quotient_bits_) & remainder_mask_;
  }

  // Asks the CPU to fetch the table lines that an operation on fp reads
  // first; no effect on the filter's contents.
  void prefetch(uint64_t fp) const;

  // Bytes held by the slot table.
  uint64_t table_bytes() const { return words_count_ * sizeof(uint64_t); }

  // The slot table as stored, table_bytes() long: what restore() takes back.
  const uint64_t* words() const { return words_.get(); }
  uint64_t word_count() const { return words_count_; }

  // A filter with the given sizing (as for create) whose table is a copy of
  // the `size` bytes at `table` (any alignment), saved from a filter of that
  // sizing holding `len` elements.
  // Refuses, with Internal "damaged filter table", a table of the wrong size
  // or whose metadata disagrees with itself in ways a cheap pass can see
  // (bits past the last slot, runs without a run end, offsets past the
  // table): such a table could send a lookup around the table for ever.
  static Result<QuotientFilter> restore(uint64_t capacity, uint32_t fingerprint_bits, SlotHash kind,
                                        uint64_t len, const void* table, uint64_t size);

  // For tests: every run decoded from the metadata, as (home, remainders in
  // slot order), in order of home; and the number of slots the metadata says
  // are empty. Costs a full pass over the table.
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> debug_runs() const;
  uint64_t debug_empty_slots() const;

 private:
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };

  // A run located from its home, in unwrapped positions (h <= start <
  // h + capacity; position y is physical slot y mod capacity). For an
  // unoccupied home, start is where its run would begin and end = start - 1.
  struct Run {
    uint64_t start;
    uint64_t end;
    bool occupied;
  };

  QuotientFilter(uint64_t capacity, uint32_t quotient_bits, uint32_t remainder_bits, SlotHash kind);

  uint64_t* block(uint64_t b) { return words_.get() + b * stride_; }
  const uint64_t* block(uint64_t b) const { return words_.get() + b * stride_; }
  uint64_t wrap(uint64_t y) const {
    while (y >= capacity_) y -= capacity_;
    return y;
  }

  Run locate(uint64_t h) const;
  // The physical slot of the run's element with remainder `rem`, if any.
  std::optional<uint64_t> slot_in_run(const Run& run, uint64_t rem) const;
  // Adds an element of home h and remainder rem at the end of h's run,
  // located already; len() < capacity().
  void insert_located(uint64_t h, uint64_t rem, const Run& run);
  uint64_t select_runend(uint64_t from, uint64_t k) const;
  uint64_t unfinished_runs(uint64_t slot, bool include_slot) const;
  uint64_t first_empty(uint64_t from) const;

  uint64_t get_remainder(uint64_t slot) const;
  void set_remainder(uint64_t slot, uint64_t value);
  bool get_runend(uint64_t slot) const;
  void set_runend(uint64_t slot, bool value);
  void move_slots_up(uint64_t b, unsigned lo, unsigned hi);
  void move_slots_down(uint64_t b, unsigned lo, unsigned hi);
  void copy_slot(uint64_t dst, uint64_t src);
  void shift_up(uint64_t from, uint64_t to);
  void shift_down(uint64_t from, uint64_t to);
  void add_to_offsets(uint64_t home, uint64_t last, int64_t delta);

  std::unique_ptr<uint64_t[], Free> words_;
  uint64_t words_count_ = 0;
  uint64_t stride_ = 0;  // words per block: offset, occupieds, runends, remainders
  uint64_t nblocks_ = 0;
  SlotHasher hasher_;
  uint64_t capacity_ = 0;
  uint64_t quotient_mask_ = 0;
  uint64_t remainder_mask_ = 0;
  uint64_t len_ = 0;
  uint32_t quotient_bits_ = 0;
  uint32_t remainder_bits_ = 0;
};

// ceil(log2(capacity)) computed in double precision and clamped to 32 bits,
// as the filter sizes its quotient (1 -> 0, 100 -> 7, 1000 -> 10, 1025 -> 11).
uint32_t quotient_bits_for(uint64_t capacity);

}  // namespace zindo
