// Implements the contract of <zindo/internal/quotient_filter.h>.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <zindo/internal/quotient_filter.h>

#include "maplet/bit_ops.h"

namespace zindo {
namespace {

constexpr uint64_t kOffset = 0;      // word index of a block's offset
constexpr uint64_t kOccupieds = 1;   // ... its occupieds bits
constexpr uint64_t kRunends = 2;     // ... its runends bits
constexpr uint64_t kRemainders = 3;  // first word of its packed remainders

#define ZINDO_HOT [[gnu::always_inline]] inline

[[noreturn]] void corrupted(const char* where) {
  std::fprintf(stderr, "zindo: quotient filter metadata inconsistent in %s\n", where);
  std::abort();
}

}  // namespace

uint32_t quotient_bits_for(uint64_t capacity) {
  double q = std::ceil(std::log2(static_cast<double>(capacity)));
  if (!(q > 0.0)) return 0;
  if (q >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(q);
}

Result<QuotientFilter> QuotientFilter::create(uint64_t capacity, uint32_t fingerprint_bits,
                                              SlotHash kind) {
  if (capacity == 0) return Error::invalid_capacity(0);
  if (fingerprint_bits < 1 || fingerprint_bits > 64) {
    return Error::invalid_error_rate(static_cast<double>(fingerprint_bits));
  }
  const uint32_t qbits = quotient_bits_for(capacity);
  const uint32_t rbits = fingerprint_bits > 3 ? fingerprint_bits - 2 : 1;

  QuotientFilter f(capacity, qbits, rbits, kind);
  const uint64_t nblocks = capacity / 64 + (capacity % 64 != 0);
  uint64_t words = 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(nblocks, f.stride_, &words) ||
      __builtin_mul_overflow(words, uint64_t{sizeof(uint64_t)}, &bytes)) {
    return Error::internal("Cannot allocate a quotient filter of " + std::to_string(capacity) +
                           " slots");
  }
  auto* mem = static_cast<uint64_t*>(std::calloc(words, sizeof(uint64_t)));
  if (mem == nullptr) {
    return Error::internal("Cannot allocate a quotient filter of " + std::to_string(capacity) +
                           " slots");
  }
  f.words_.reset(mem);
  f.words_count_ = words;
  f.nblocks_ = nblocks;
  return f;
}

Result<QuotientFilter> QuotientFilter::restore(uint64_t capacity, uint32_t fingerprint_bits,
                                               SlotHash kind, uint64_t len, const void* table,
                                               uint64_t size) {
  auto made = create(capacity, fingerprint_bits, kind);
  if (!made.ok()) return made;
  QuotientFilter& f = *made;
  const Error damaged = Error::internal("damaged filter table");
  if (size != f.table_bytes() || len > capacity) return damaged;
  std::memcpy(f.words_.get(), table, size);
  uint64_t runs = 0;
  uint64_t ends = 0;
  for (uint64_t b = 0; b < f.nblocks_; ++b) {
    const uint64_t* blk = f.block(b);
    if (blk[kOffset] > capacity) return damaged;
    runs += bits::popcount(blk[kOccupieds]);
    ends += bits::popcount(blk[kRunends]);
  }
  // The last block's slots past the capacity stay empty.
  const uint64_t used = capacity - (f.nblocks_ - 1) * 64;
  const uint64_t* last = f.block(f.nblocks_ - 1);
  if (used < 64 &&
      ((last[kOccupieds] | last[kRunends]) & ~bits::below(static_cast<unsigned>(used)))) {
    return damaged;
  }
  if (runs != ends || runs > len || (len > 0) != (runs > 0)) return damaged;
  f.len_ = len;
  return made;
}

QuotientFilter::QuotientFilter(uint64_t capacity, uint32_t quotient_bits, uint32_t remainder_bits,
                               SlotHash kind)
    : stride_(kRemainders + remainder_bits),
      hasher_(capacity, kind),
      capacity_(capacity),
      quotient_mask_(quotient_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << quotient_bits) - 1),
      remainder_mask_((uint64_t{1} << remainder_bits) - 1),
      quotient_bits_(quotient_bits),
      remainder_bits_(remainder_bits) {}

// --- slot access -----------------------------------------------------------

ZINDO_HOT uint64_t QuotientFilter::get_remainder(uint64_t slot) const {
  const uint64_t* rem = block(slot >> 6) + kRemainders;
  const uint64_t bit = (slot & 63) * remainder_bits_;
  const uint64_t w = bit >> 6;
  const unsigned sh = bit & 63;
  uint64_t v = rem[w] >> sh;
  if (sh + remainder_bits_ > 64) v |= rem[w + 1] << (64 - sh);
  return v & remainder_mask_;
}

ZINDO_HOT void QuotientFilter::set_remainder(uint64_t slot, uint64_t value) {
  uint64_t* rem = block(slot >> 6) + kRemainders;
  const uint64_t bit = (slot & 63) * remainder_bits_;
  const uint64_t w = bit >> 6;
  const unsigned sh = bit & 63;
  rem[w] = (rem[w] & ~(remainder_mask_ << sh)) | (value << sh);
  if (sh + remainder_bits_ > 64) {
    const uint64_t high_mask = remainder_mask_ >> (64 - sh);
    rem[w + 1] = (rem[w + 1] & ~high_mask) | (value >> (64 - sh));
  }
}

ZINDO_HOT bool QuotientFilter::get_runend(uint64_t slot) const {
  return (block(slot >> 6)[kRunends] >> (slot & 63)) & 1;
}

ZINDO_HOT void QuotientFilter::set_runend(uint64_t slot, bool value) {
  uint64_t& w = block(slot >> 6)[kRunends];
  const uint64_t bit = uint64_t{1} << (slot & 63);
  w = value ? (w | bit) : (w & ~bit);
}

// --- rank and select ---------------------------------------------------------

// Unwrapped position of the k-th (0-based) run end at or after unwrapped
// position `from`.
ZINDO_HOT uint64_t QuotientFilter::select_runend(uint64_t from, uint64_t k) const {
  uint64_t lap = 0;
  while (from - lap >= capacity_) lap += capacity_;
  const uint64_t phys = from - lap;
  uint64_t b = phys >> 6;
  uint64_t word = block(b)[kRunends] & (~uint64_t{0} << (phys & 63));
  for (uint64_t steps = 0; steps <= 2 * nblocks_ + 1; ++steps) {
    const unsigned c = bits::popcount(word);
    if (k < c) {
      return lap + (b << 6) + bits::select(word, static_cast<unsigned>(k));
    }
    k -= c;
    if (++b == nblocks_) {
      b = 0;
      lap += capacity_;
    }
    word = block(b)[kRunends];
  }
  corrupted("select_runend");
}

ZINDO_HOT QuotientFilter::Run QuotientFilter::locate(uint64_t h) const {
  const uint64_t* blk = block(h >> 6);
  const unsigned j = h & 63;
  const uint64_t occupieds = blk[kOccupieds];
  const bool occupied = (occupieds >> j) & 1;
  // Runs of the homes in [block start, h) follow the block's offset prefix
  // in order; h's run (or its place) comes right after them.
  const uint64_t from = (h - j) + blk[kOffset];
  const unsigned before = bits::popcount(occupieds & bits::below(j));
  const uint64_t after_prev = before == 0 ? from : select_runend(from, before - 1) + 1;
  const uint64_t start = std::max(h, after_prev);
  if (!occupied) return Run{start, start - 1, false};
  return Run{start, select_runend(after_prev, 0), true};
}

// A lower bound on the number of used slots from `slot` on: the number of runs
// of homes before `slot` (and of `slot` itself when include_slot) that have not
// ended before it. 0 means no element before the slot reaches it: the slot is
// empty (include_slot) or empty or the first slot of a run that starts at its
// home (!include_slot).
ZINDO_HOT uint64_t QuotientFilter::unfinished_runs(uint64_t slot, bool include_slot) const {
  const uint64_t* blk = block(slot >> 6);
  const unsigned j = slot & 63;
  const uint64_t offset = blk[kOffset];
  const uint64_t occupieds = blk[kOccupieds] & (include_slot ? bits::through(j) : bits::below(j));
  if (offset <= j) {
    const uint64_t ended =
        blk[kRunends] & bits::below(j) & ~bits::below(static_cast<unsigned>(offset));
    return bits::popcount(occupieds) - bits::popcount(ended);
  }
  return offset - j + bits::popcount(occupieds);
}

ZINDO_HOT uint64_t QuotientFilter::first_empty(uint64_t from) const {
  uint64_t y = from;
  for (uint64_t steps = 0; steps <= capacity_; ++steps) {
    const uint64_t t = unfinished_runs(wrap(y), true);
    if (t == 0) return y;
    y += t;
  }
  corrupted("first_empty");
}

// --- moving slots --------------------------------------------------------------

namespace {

// Bits [lo, hi) of a word set; 0 <= lo <= hi <= 64.
inline uint64_t bit_range(unsigned lo, unsigned hi) {
  const uint64_t upto_hi = hi >= 64 ? ~uint64_t{0} : (uint64_t{1} << hi) - 1;
  return upto_hi & ~((uint64_t{1} << lo) - 1);
}

// 64 bits of the little-endian bit array `w` (n words) starting at bit
// `pos`; bits past the array read as 0.
inline uint64_t bits_at(const uint64_t* w, uint64_t n, uint64_t pos) {
  const uint64_t i = pos >> 6;
  const unsigned s = pos & 63;
  if (i >= n) return 0;
  uint64_t v = w[i] >> s;
  if (s != 0 && i + 1 < n) v |= w[i + 1] << (64 - s);
  return v;
}

// Moves bits [a, b) of the bit array w (n words) up by `by` bits (by < 64),
// word by word from the top; bits [a, a + by) keep their old contents.
inline void move_bits_up(uint64_t* w, uint64_t n, uint64_t a, uint64_t b, unsigned by) {
  if (a >= b) return;
  const uint64_t da = a + by, db = b + by;
  for (uint64_t wi = ((db - 1) >> 6) + 1; wi-- > (da >> 6);) {
    const uint64_t base = wi << 6;
    const uint64_t src = base >= by ? bits_at(w, n, base - by) : w[0] << (by - base);
    const uint64_t mask = bit_range(static_cast<unsigned>(std::max(da, base) - base),
                                    static_cast<unsigned>(std::min(db, base + 64) - base));
    w[wi] = (w[wi] & ~mask) | (src & mask);
  }
}

// Moves bits [a, b) of the bit array w (n words) down by `by` bits (by <= a),
// word by word from the bottom; bits [b - by, b) keep their old contents.
inline void move_bits_down(uint64_t* w, uint64_t n, uint64_t a, uint64_t b, unsigned by) {
  if (a >= b) return;
  const uint64_t da = a - by, db = b - by;
  for (uint64_t wi = da >> 6; wi <= (db - 1) >> 6; ++wi) {
    const uint64_t base = wi << 6;
    const uint64_t src = bits_at(w, n, base + by);
    const uint64_t mask = bit_range(static_cast<unsigned>(std::max(da, base) - base),
                                    static_cast<unsigned>(std::min(db, base + 64) - base));
    w[wi] = (w[wi] & ~mask) | (src & mask);
  }
}

}  // namespace

// Within block b, moves the slots [lo, hi) up to [lo + 1, hi + 1); hi <= 63.
ZINDO_HOT void QuotientFilter::move_slots_up(uint64_t b, unsigned lo, unsigned hi) {
  uint64_t* blk = block(b);
  uint64_t& ends = blk[kRunends];
  const uint64_t mask = bit_range(lo + 1, hi + 1);
  ends = (ends & ~mask) | ((ends << 1) & mask);
  move_bits_up(blk + kRemainders, remainder_bits_, uint64_t{lo} * remainder_bits_,
               uint64_t{hi} * remainder_bits_, remainder_bits_);
}

// Within block b, moves the slots [lo + 1, hi + 1) down to [lo, hi); hi <= 63.
ZINDO_HOT void QuotientFilter::move_slots_down(uint64_t b, unsigned lo, unsigned hi) {
  uint64_t* blk = block(b);
  uint64_t& ends = blk[kRunends];
  const uint64_t mask = bit_range(lo, hi);
  ends = (ends & ~mask) | ((ends >> 1) & mask);
  move_bits_down(blk + kRemainders, remainder_bits_, uint64_t{lo + 1} * remainder_bits_,
                 uint64_t{hi + 1} * remainder_bits_, remainder_bits_);
}

ZINDO_HOT void QuotientFilter::copy_slot(uint64_t dst, uint64_t src) {
  set_remainder(dst, get_remainder(src));
  set_runend(dst, get_runend(src));
}

// Moves the elements (remainder and run-end bit) at unwrapped positions
// [from, to) one slot up, to [from + 1, to]. Slot `from` keeps stale contents.
// Works a block at a time, from the top.
void QuotientFilter::shift_up(uint64_t from, uint64_t to) {
  uint64_t remaining = to - from;
  uint64_t top = wrap(to);  // the highest slot still to receive its element
  while (remaining > 0) {
    const uint64_t b = top >> 6;
    const unsigned j = top & 63;
    const unsigned k = static_cast<unsigned>(std::min<uint64_t>(remaining, j));
    if (k > 0) move_slots_up(b, j - k, j);
    remaining -= k;
    if (remaining == 0) break;
    // The block's first slot receives the slot before it.
    const uint64_t first = b << 6;
    const uint64_t prev = first == 0 ? capacity_ - 1 : first - 1;
    copy_slot(first, prev);
    --remaining;
    top = prev;
  }
}

// Moves the elements at unwrapped positions (from, to] one slot down, to
// [from, to), and clears slot `to`. Works a block at a time, from the bottom.
void QuotientFilter::shift_down(uint64_t from, uint64_t to) {
  uint64_t remaining = to - from;
  uint64_t bottom = wrap(from);  // the lowest slot still to receive its element
  const unsigned last_of_last_block = (capacity_ - 1) & 63;
  while (remaining > 0) {
    const uint64_t b = bottom >> 6;
    const unsigned j = bottom & 63;
    const unsigned last = b + 1 == nblocks_ ? last_of_last_block : 63;
    const unsigned k = static_cast<unsigned>(std::min<uint64_t>(remaining, last - j));
    if (k > 0) move_slots_down(b, j, j + k);
    remaining -= k;
    bottom += k;
    if (remaining == 0) break;
    // The block's last slot receives the slot after it.
    const uint64_t next = b + 1 == nblocks_ ? 0 : (b + 1) << 6;
    copy_slot(bottom, next);
    --remaining;
    bottom = next;
  }
  set_remainder(bottom, 0);
  set_runend(bottom, false);
}

// Adds delta to the offset of every block whose first slot lies in the
// unwrapped range (home, last]: an element was added or removed at or before
// `last` in a run of `home`, and every element in between moved by one.
void QuotientFilter::add_to_offsets(uint64_t home, uint64_t last, int64_t delta) {
  uint64_t b = (home >> 6) + 1;
  uint64_t lap = 0;
  if (b == nblocks_) {
    b = 0;
    lap = capacity_;
  }
  while (lap + (b << 6) <= last) {
    block(b)[kOffset] += static_cast<uint64_t>(delta);
    if (++b == nblocks_) {
      b = 0;
      lap += capacity_;
    }
  }
}

// --- operations ----------------------------------------------------------------

Status QuotientFilter::insert(uint64_t fp) {
  if (len_ >= capacity_) return Error::capacity_exceeded();
  const uint64_t h = home(fp);
  insert_located(h, remainder(fp), locate(h));
  return {};
}

Result<bool> QuotientFilter::insert_if_absent(uint64_t fp) {
  const uint64_t h = home(fp);
  const uint64_t rem = remainder(fp);
  const Run run = locate(h);
  if (run.occupied && slot_in_run(run, rem)) return false;
  if (len_ >= capacity_) return Error::capacity_exceeded();
  insert_located(h, rem, run);
  return true;
}

ZINDO_HOT std::optional<uint64_t> QuotientFilter::slot_in_run(const Run& run, uint64_t rem) const {
  uint64_t slot = wrap(run.start);
  for (uint64_t n = run.end - run.start + 1; n > 0; --n) {
    if (get_remainder(slot) == rem) return slot;
    if (++slot == capacity_) slot = 0;
  }
  return std::nullopt;
}

void QuotientFilter::insert_located(uint64_t h, uint64_t rem, const Run& run) {
  // New elements go at the end of their run.
  const uint64_t at = run.occupied ? run.end + 1 : run.start;
  const uint64_t empty = first_empty(at);
  shift_up(at, empty);
  const uint64_t slot = wrap(at);
  set_remainder(slot, rem);
  if (run.occupied) {
    set_runend(slot == 0 ? capacity_ - 1 : slot - 1, false);
  } else {
    block(h >> 6)[kOccupieds] |= uint64_t{1} << (h & 63);
  }
  set_runend(slot, true);
  add_to_offsets(h, empty, +1);
  ++len_;
}

void QuotientFilter::prefetch(uint64_t fp) const {
  const uint64_t* blk = block(home(fp) >> 6);
  __builtin_prefetch(blk);
  __builtin_prefetch(blk + stride_ - 1);
}

bool QuotientFilter::contains(uint64_t fp) const { return find_slot(fp).has_value(); }

std::optional<uint64_t> QuotientFilter::find_slot(uint64_t fp) const {
  const uint64_t h = home(fp);
  if (!((block(h >> 6)[kOccupieds] >> (h & 63)) & 1)) return std::nullopt;
  return slot_in_run(locate(h), remainder(fp));
}

Result<bool> QuotientFilter::remove(uint64_t fp) {
  const uint64_t h = home(fp);
  if (!((block(h >> 6)[kOccupieds] >> (h & 63)) & 1)) return false;
  const uint64_t rem = remainder(fp);
  const Run run = locate(h);
  uint64_t found = run.start;
  while (found <= run.end && get_remainder(wrap(found)) != rem) ++found;
  if (found > run.end) return false;

  // Order inside a run does not matter: move the run's last remainder into
  // the found slot and remove the last slot instead.
  const uint64_t last = run.end;
  if (found != last) set_remainder(wrap(found), get_remainder(wrap(last)));

  // The elements after `last` that are displaced from their homes move down
  // by one: up to the first slot that is empty or starts a run at its home.
  uint64_t stop = last + 1;
  for (uint64_t steps = 0;; ++steps) {
    if (steps > capacity_) corrupted("remove");
    const uint64_t t = unfinished_runs(wrap(stop), false);
    if (t == 0) break;
    stop += t;
  }

  if (run.start == run.end) {
    block(h >> 6)[kOccupieds] &= ~(uint64_t{1} << (h & 63));
  } else {
    set_runend(wrap(last - 1), true);
  }
  shift_down(last, stop - 1);
  add_to_offsets(h, stop - 1, -1);
  --len_;
  return true;
}

// --- test support ----------------------------------------------------------------

std::vector<std::pair<uint64_t, std::vector<uint64_t>>> QuotientFilter::debug_runs() const {
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> runs;
  for (uint64_t h = 0; h < capacity_; ++h) {
    if (!((block(h >> 6)[kOccupieds] >> (h & 63)) & 1)) continue;
    const Run run = locate(h);
    std::vector<uint64_t> rems;
    for (uint64_t y = run.start; y <= run.end; ++y) rems.push_back(get_remainder(wrap(y)));
    runs.emplace_back(h, std::move(rems));
  }
  return runs;
}

uint64_t QuotientFilter::debug_empty_slots() const {
  uint64_t n = 0;
  for (uint64_t s = 0; s < capacity_; ++s) n += unfinished_runs(s, true) == 0;
  return n;
}

}  // namespace zindo
