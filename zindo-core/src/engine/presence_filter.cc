// Implements the contract of engine/presence_filter.h.
#include "engine/presence_filter.h"

#include "base/test_points.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace zindo {
namespace {

// The saved form: ten 64-bit words, then the slot table's words, all in the
// machine's (little-endian) order.
constexpr uint64_t kMagic = 0x31304650'4f444e5aULL;  // "ZNDOPF01"
enum Field : size_t {
  kFieldMagic,
  kFieldConfiguredCapacity,
  kFieldRate,
  kFieldLoadFactor,
  kFieldCapacity,
  kFieldCount,
  kFieldHashKey,
  kFieldSlots,
  kFieldElements,
  kFieldWords,
  kFields,
};

}  // namespace

Result<PresenceFilter::Table> PresenceFilter::make_table(const MapletConfig& config,
                                                         uint64_t capacity, Homes homes) {
  auto slots = QuotientFilter::create(
      filter_slots_for(capacity, config.max_load_factor),
      fingerprint_bits(config.false_positive_rate),
      homes == Homes::Savable ? SlotHash::Xxh64 : SlotHash::FoldedMultiply);
  if (!slots.ok()) return make_err(std::move(slots).error());
  return Table{std::move(slots).value(), capacity, 0};
}

Result<std::unique_ptr<PresenceFilter>> PresenceFilter::create(const MapletConfig& config,
                                                               uint64_t capacity,
                                                               uint64_t hash_key, Homes homes) {
  auto table = make_table(config, capacity, homes);
  if (!table.ok()) return make_err(std::move(table).error());
  return std::unique_ptr<PresenceFilter>(
      new PresenceFilter(config, hash_key, homes, std::move(table).value()));
}

PresenceFilter::PresenceFilter(const MapletConfig& config, uint64_t hash_key, Homes homes,
                               Table table)
    : config_(config), hash_key_(hash_key), homes_(homes), current_(std::move(table)) {}

uint64_t PresenceFilter::capacity_for(uint64_t capacity, uint64_t keys) {
  while (grow_at(capacity) <= keys && capacity <= (~uint64_t{0} >> 1)) capacity *= 2;
  return capacity;
}

bool PresenceFilter::spilled_locked(uint64_t h) const {
  for (const Table& t : spills_) {
    if (t.slots.contains(h)) return true;
  }
  return false;
}

bool PresenceFilter::spill_locked(uint64_t h) {
  if (spills_.empty() || spills_.back().slots.len() >= spills_.back().capacity) {
    auto spill = make_table(current_.capacity);
    if (!spill.ok()) return false;
    spills_.push_back(std::move(spill).value());
  }
  (void)spills_.back().slots.insert(h);  // len < capacity: room
  ++spills_.back().count;
  return true;
}

bool PresenceFilter::may_contain(uint64_t h) const {
  ReaderLock lock(mu_);
  return current_.slots.contains(h) || (!spills_.empty() && spilled_locked(h));
}

std::optional<uint64_t> PresenceFilter::find_slot(uint64_t h) const {
  ReaderLock lock(mu_);
  return current_.slots.find_slot(h);
}

bool PresenceFilter::next_may_overflow_locked(uint64_t more) const {
  // Two bounds on what the new table ends with, the lower one counts. Every
  // key it can get was stored when the rebuild began or pushed since:
  const uint64_t all = reserved_ + pushed_;
  // and it holds some already, the pending ones are still to come, and the
  // scan brings at most what it has not visited yet.
  const uint64_t scan_left = all > visited_ ? all - visited_ : 0;
  const uint64_t now = next_elements_ + pending_.size() + scan_left;
  return std::min(all, now) + more > next_capacity_;
}

PresenceFilter::Inserted PresenceFilter::insert(uint64_t h) {
  // The table's epoch and element count when it was seen to lack h.
  std::optional<std::pair<uint64_t, uint64_t>> lacked;
  // While a rebuild runs every insert takes the exclusive path, which looks
  // again anyway: a stale hint only costs the shared look.
  if (!rebuilding_hint_.load(std::memory_order_relaxed)) {
    // A key the filter holds already: most sets replace a value.
    ReaderLock lock(mu_);
    if (!rebuilding_) {
      if (current_.slots.contains(h)) return {Inserted::Done, epoch_locked()};
      lacked.emplace(epoch_locked(), current_.slots.len());
    }
  }
  test_point(TestPoint::kFilterInsertUnlocked);
  WriterLock lock(mu_);
  if (rebuilding_) {
    // Lookups must find the key now, and the new table must get it. The
    // pending list cannot skip a key the old table holds: the key may be
    // written anew after a delete, unseen by the scan.
    bool fresh = false;
    if (!spilled_locked(h)) {
      if (current_.slots.len() < current_.capacity) {
        const Result<bool> added = current_.slots.insert_if_absent(h);  // room: no error
        fresh = added.ok() && *added;
        if (fresh) ++current_.count;
      } else if (!current_.slots.contains(h)) {
        if (!spill_locked(h)) return {Inserted::Full, epoch_locked(), true};
        fresh = true;
      }
    }
    if (outgrown_) return {Inserted::Done, epoch_locked(), false, fresh};
    if (next_may_overflow_locked(1)) {
      // A small rebuild that lags is one whose task has not run yet: the
      // wait is short. A large one is abandoned by the rebuilding thread at
      // its next batch, and the key left to the next rebuild.
      if (reserved_ < kScaledFrom) return {Inserted::Full, epoch_locked(), true};
      outgrown_ = true;
      pending_.clear();
      return {Inserted::Done, epoch_locked(), false, fresh};
    }
    pending_.push_back(h);
    ++pushed_;
    return {Inserted::Done, epoch_locked(), false, fresh};
  }
  // The same table with as many elements still lacks h: elements are only
  // ever added to a table (a new epoch replaces it), so none came since.
  const bool still_lacks =
      lacked && lacked->first == epoch_locked() && lacked->second == current_.slots.len();
  if (spilled_locked(h)) return {Inserted::Done, epoch_locked()};
  if (current_.slots.len() >= current_.capacity) {
    if (!still_lacks && current_.slots.contains(h)) return {Inserted::Done, epoch_locked()};
    // Full before its growth began (or could begin).
    return {config_.auto_resize ? Inserted::Full : Inserted::Refused, epoch_locked()};
  }
  // len < capacity <= slots: room, so neither can fail.
  if (still_lacks) {
    (void)current_.slots.insert(h);
  } else if (const Result<bool> added = current_.slots.insert_if_absent(h);
             !added.ok() || !*added) {
    return {Inserted::Done, epoch_locked()};
  }
  ++current_.count;
  if (config_.auto_resize && !growth_asked_ && current_.slots.len() >= grow_at(current_.capacity)) {
    growth_asked_ = true;
    return {Inserted::Grow, epoch_locked(), false, true};
  }
  return {Inserted::Done, epoch_locked(), false, true};
}

bool PresenceFilter::load(std::span<const uint64_t> hashes) {
  WriterLock lock(mu_);
  for (uint64_t h : hashes) {
    if (current_.slots.len() < current_.capacity) {
      (void)current_.slots.insert_if_absent(h);  // room: no error
    } else if (!current_.slots.contains(h)) {
      return false;
    }
    ++current_.count;
  }
  return true;
}

bool PresenceFilter::rebuilding() const {
  ReaderLock lock(mu_);
  return rebuilding_;
}

Result<PresenceFilter::Rebuild> PresenceFilter::begin_rebuild(uint64_t capacity,
                                                              uint64_t stored_keys) {
  auto table = make_table(capacity);  // allocated outside the lock
  if (!table.ok()) return make_err(std::move(table).error());
  auto next = std::make_shared<Table>(std::move(table).value());
  WriterLock lock(mu_);
  if (rebuilding_) return Error::internal("a filter rebuild is already running");
  if (next->capacity < 2 * abandoned_capacity_) {
    const uint64_t at_least = 2 * abandoned_capacity_;  // read under the lock
    lock.unlock();
    return begin_rebuild(at_least, stored_keys);
  }
  set_rebuilding_locked(true);
  outgrown_ = false;
  next_ = std::move(next);
  next_capacity_ = next_->capacity;
  next_elements_ = 0;
  reserved_ = stored_keys;
  pushed_ = 0;
  visited_ = 0;
  pending_.clear();
  ++generation_;
  return Rebuild{generation_};
}

void PresenceFilter::add_new(Table& table, std::span<const uint64_t> hashes) {
  for (uint64_t h : hashes) {
    // Room: next_may_overflow_locked() kept the writers' share within the
    // capacity, which leaves a twentieth of the slots free besides.
    const Result<bool> added = table.slots.insert_if_absent(h);
    if (added.ok() && *added) ++table.count;
  }
}

bool PresenceFilter::abandon_if_outgrown_locked() {
  if (!outgrown_) return false;
  // Lookups never asked the new table: dropping it loses nothing.
  abandoned_capacity_ = next_capacity_;
  writes_per_key_ =
      static_cast<double>(pushed_) / static_cast<double>(std::max<uint64_t>(visited_, 1));
  next_.reset();
  pending_.clear();
  set_rebuilding_locked(false);
  outgrown_ = false;
  growth_asked_ = false;
  changed_locked();
  return true;
}

bool PresenceFilter::add_rebuilt(const Rebuild& rebuild, std::span<const uint64_t> hashes) {
  std::shared_ptr<Table> next;
  std::vector<uint64_t> draining;
  {
    WriterLock lock(mu_);
    if (!rebuilding_ || rebuild.generation != generation_) return false;
    if (abandon_if_outgrown_locked()) return false;
    next = next_;
    draining = std::exchange(pending_, std::move(spare_));
  }
  // The new table is this thread's own: no lock while it fills.
  add_new(*next, hashes);
  add_new(*next, draining);
  WriterLock lock(mu_);
  draining.clear();
  spare_ = std::move(draining);
  if (!rebuilding_ || rebuild.generation != generation_) return false;
  visited_ += hashes.size();
  next_elements_ = next->slots.len();
  return true;
}

bool PresenceFilter::finish_rebuild(const Rebuild& rebuild) {
  // Drains the pending list until little is left for the switch itself.
  constexpr size_t kLeftForTheSwitch = 1024;
  for (;;) {
    {
      ReaderLock lock(mu_);
      if (!rebuilding_ || rebuild.generation != generation_) return false;
      if (pending_.size() <= kLeftForTheSwitch) break;
    }
    if (!add_rebuilt(rebuild, {})) return false;
  }
  WriterLock lock(mu_);
  if (!rebuilding_ || rebuild.generation != generation_) return false;
  if (abandon_if_outgrown_locked()) return false;
  add_new(*next_, pending_);
  current_ = std::move(*next_);
  next_.reset();
  spills_.clear();
  abandoned_capacity_ = 0;
  std::vector<uint64_t>().swap(pending_);
  std::vector<uint64_t>().swap(spare_);
  set_rebuilding_locked(false);
  growth_asked_ = false;
  // Writes that took more than half the room keep the next rebuild sized
  // for them; otherwise a doubling does.
  const uint64_t room = next_capacity_ > reserved_ ? next_capacity_ - reserved_ : 0;
  writes_per_key_ = reserved_ >= kScaledFrom && pushed_ > room / 2
                        ? static_cast<double>(pushed_) / static_cast<double>(reserved_)
                        : 0;
  changed_locked();
  return true;
}

uint64_t PresenceFilter::writes_while_rebuilding(uint64_t stored_keys) const {
  ReaderLock lock(mu_);
  const double expected = std::min(writes_per_key_, 4.0) * static_cast<double>(stored_keys);
  return expected < 1e18 ? static_cast<uint64_t>(expected) : uint64_t{1} << 60;
}

void PresenceFilter::growth_not_started() {
  WriterLock lock(mu_);
  growth_asked_ = false;
}

void PresenceFilter::changed_locked() {
  {
    MutexLock wait(wait_mu_);
    ++epoch_;
  }
  changed_.notify_all();
}

void PresenceFilter::wait_for_change(uint64_t epoch) const {
  MutexLock wait(wait_mu_);
  wait.wait(changed_, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(wait_mu_) { return epoch_ != epoch; });
}

Status PresenceFilter::reset() {
  auto table = make_table(config_.capacity);
  if (!table.ok()) return make_err(std::move(table).error());
  WriterLock lock(mu_);
  current_ = std::move(table).value();
  // A rebuilding thread may still be filling the new table: it lets go of
  // it when it sees the generation change.
  next_.reset();
  spills_.clear();
  pending_.clear();
  set_rebuilding_locked(false);
  outgrown_ = false;
  abandoned_capacity_ = 0;
  growth_asked_ = false;
  ++generation_;
  changed_locked();
  return {};
}

MapletStats PresenceFilter::stats() const {
  ReaderLock lock(mu_);
  MapletStats s;
  s.capacity = current_.capacity;
  s.len = count_locked();
  s.load_factor = static_cast<double>(s.len) / static_cast<double>(s.capacity);
  s.false_positive_rate = config_.false_positive_rate;
  s.memory_usage = maplet_memory_usage(s.capacity);
  return s;
}

uint64_t PresenceFilter::count_locked() const {
  uint64_t n = current_.count;
  for (const Table& t : spills_) n += t.count;
  return n;
}

bool PresenceFilter::needs_rebuild() const {
  ReaderLock lock(mu_);
  return !rebuilding_ && !spills_.empty();
}

uint64_t PresenceFilter::count() const {
  ReaderLock lock(mu_);
  return count_locked();
}

uint64_t PresenceFilter::capacity() const {
  ReaderLock lock(mu_);
  return current_.capacity;
}

uint64_t PresenceFilter::table_bytes() const {
  ReaderLock lock(mu_);
  uint64_t n = current_.slots.table_bytes();
  for (const Table& t : spills_) n += t.slots.table_bytes();
  // The new table's size is fixed: reading it races with nothing.
  if (next_) n += next_->slots.table_bytes();
  return n;
}

uint64_t PresenceFilter::epoch() const {
  MutexLock wait(wait_mu_);
  return epoch_;
}

std::optional<std::string> PresenceFilter::serialize() const {
  if (homes_ != Homes::Savable) return std::nullopt;  // its homes mean nothing elsewhere
  ReaderLock lock(mu_);
  if (rebuilding_ || !spills_.empty()) return std::nullopt;
  const QuotientFilter& slots = current_.slots;
  uint64_t head[kFields];
  head[kFieldMagic] = kMagic;
  head[kFieldConfiguredCapacity] = config_.capacity;
  head[kFieldRate] = std::bit_cast<uint64_t>(config_.false_positive_rate);
  head[kFieldLoadFactor] = std::bit_cast<uint64_t>(config_.max_load_factor);
  head[kFieldCapacity] = current_.capacity;
  head[kFieldCount] = current_.count;
  head[kFieldHashKey] = hash_key_;
  head[kFieldSlots] = slots.capacity();
  head[kFieldElements] = slots.len();
  head[kFieldWords] = slots.word_count();
  std::string out(sizeof head + slots.table_bytes(), '\0');
  std::memcpy(out.data(), head, sizeof head);
  std::memcpy(out.data() + sizeof head, slots.words(), slots.table_bytes());
  return out;
}

std::optional<std::unique_ptr<PresenceFilter>> PresenceFilter::restore(const MapletConfig& config,
                                                                       std::string_view saved,
                                                                       uint64_t count) {
  uint64_t head[kFields];
  if (saved.size() < sizeof head) return std::nullopt;
  std::memcpy(head, saved.data(), sizeof head);
  const uint64_t words = head[kFieldWords];
  if (head[kFieldMagic] != kMagic || head[kFieldConfiguredCapacity] != config.capacity ||
      head[kFieldRate] != std::bit_cast<uint64_t>(config.false_positive_rate) ||
      head[kFieldLoadFactor] != std::bit_cast<uint64_t>(config.max_load_factor) ||
      words != (saved.size() - sizeof head) / sizeof(uint64_t) ||
      (saved.size() - sizeof head) % sizeof(uint64_t) != 0) {
    return std::nullopt;
  }
  const uint64_t capacity = head[kFieldCapacity];
  if (capacity == 0 || head[kFieldElements] > capacity ||
      head[kFieldSlots] != filter_slots_for(capacity, config.max_load_factor)) {
    return std::nullopt;
  }
  auto slots = QuotientFilter::restore(
      head[kFieldSlots], fingerprint_bits(config.false_positive_rate), SlotHash::Xxh64,
      head[kFieldElements], saved.data() + sizeof head, words * sizeof(uint64_t));
  if (!slots.ok()) return std::nullopt;
  return std::unique_ptr<PresenceFilter>(new PresenceFilter(
      config, head[kFieldHashKey], Homes::Savable, Table{std::move(slots).value(), capacity, count}));
}

}  // namespace zindo
