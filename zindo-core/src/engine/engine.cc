// Implements the contract of <zindo/engine.h>.
#include <algorithm>
#include <condition_variable>
#include <cstdio>

#include "base/posix_io.h"
#include "base/test_points.h"
#include "base/wall_clock.h"
#include "engine/engine_impl.h"
#include "storage/storage_factory.h"
#include "storage/sync_task.h"

namespace zindo {

// The cleanup's deletion tasks in flight. Each task holds a Token; the
// engine's destructor waits until no token is left, so a task may use the
// engine's parts through a plain pointer. A task that the runtime drops
// unstarted releases its token all the same.
struct EngineImpl::Deletions {
  Mutex mu;
  std::condition_variable idle;
  size_t in_flight ABSL_GUARDED_BY(mu) = 0;
  std::atomic<bool> closing{false};

  struct Token {
    std::shared_ptr<Deletions> d;
    explicit Token(std::shared_ptr<Deletions> deletions) : d(std::move(deletions)) {
      test_point(TestPoint::kDeletionsQueued);
      MutexLock lock(d->mu);
      ++d->in_flight;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
      if (!d) return;
      {
        MutexLock lock(d->mu);
        if (--d->in_flight == 0) d->idle.notify_all();
      }
      test_point(TestPoint::kDeletionsEnded);
    }
  };

  void wait_idle() {
    closing.store(true, std::memory_order_relaxed);
    MutexLock lock(mu);
    lock.wait(idle, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return in_flight == 0; });
  }
};

namespace {

struct OpenedFilter {
  std::unique_ptr<PresenceFilter> filter;
  std::optional<FilterMark> saved;  // the mark of the saved filter it was restored from
};

// Hands the filter's hash of every stored key to `take` (see
// Storage::hash_keys). Where the filter hashes as the backend's tables do,
// those keep the hashes already: the backend copies them instead of reading
// and hashing every key, and so holds each of its locks only for a copy
// (writers of a part wait for that, not for a pass over its keys).
Result<bool> scan_hashes(const PresenceFilter& filter, Storage& storage,
                         Storage::HashBatch take) {
  if (storage.hashes_by_fingerprint() && filter.hash_key() == fingerprint_key()) {
    return storage.fingerprint_keys(take);
  }
  return storage.hash_keys([&](std::string_view key) { return filter.hash(key); }, take);
}

// The filter for the data the backend holds at open: the one it saved, when
// that describes the data as it is, else one built by a pass over the keys
// (sized by the backend's key count, and again should more keys turn up).
//
// A key is hashed once per operation, with the filter's hash, which the
// backend's tables then use too. A backend whose tables hash keys with
// fingerprint() gets a filter keyed as fingerprint() is, with in-memory
// homes (never saved, like that key); the others, a filter with a random
// key of its own, which a saved filter carries.
Result<OpenedFilter> open_filter(const MapletConfig& config, Storage& storage) {
  const bool fingerprints = storage.hashes_by_fingerprint();
  if (FilterHome* home = storage.filter_home()) {
    if (auto saved = home->take_saved_filter()) {
      const FilterMark mark = home->filter_mark();
      auto restored = PresenceFilter::restore(config, *saved, mark.keys);
      if (restored && (!fingerprints || (**restored).hash_key() == fingerprint_key())) {
        return OpenedFilter{std::move(*restored), mark};
      }
      // Saved with other settings, or with a hash key the backend's tables
      // do not use: built anew below.
    }
  }
  auto stored = storage.stats();
  if (!stored.ok()) return make_err(std::move(stored).error());
  const uint64_t hash_key = fingerprints ? fingerprint_key() : random_hash_key();
  for (uint64_t keys = stored->total_keys;; keys = keys * 2 + 1) {
    auto filter = PresenceFilter::create(
        config, PresenceFilter::capacity_for(config.capacity, keys), hash_key,
        fingerprints ? PresenceFilter::Homes::InMemory : PresenceFilter::Homes::Savable);
    if (!filter.ok()) return make_err(std::move(filter).error());
    PresenceFilter& f = **filter;
    auto loaded =
        scan_hashes(f, storage, [&](std::span<const uint64_t> hashes) { return f.load(hashes); });
    if (!loaded.ok()) return make_err(std::move(loaded).error());
    if (*loaded) return OpenedFilter{std::move(filter).value(), std::nullopt};
  }
}

}  // namespace

Result<std::shared_ptr<Engine>> Engine::open(EngineConfig config,
                                             std::shared_ptr<Runtime> runtime) {
  // The maplet's settings are checked before anything touches the disk.
  if (Status s = validate_maplet_config(config.maplet); !s.ok()) {
    return make_err(std::move(s).error());
  }
  auto storage = open_storage(config.persistence_mode, config.storage, runtime);
  if (!storage.ok()) return make_err(std::move(storage).error());
  return EngineImpl::open(std::move(config), std::move(storage).value(), std::move(runtime));
}

Result<std::shared_ptr<Engine>> Engine::open(EngineConfig config, std::shared_ptr<Storage> storage,
                                             std::shared_ptr<Runtime> runtime) {
  if (Status s = validate_maplet_config(config.maplet); !s.ok()) {
    return make_err(std::move(s).error());
  }
  return EngineImpl::open(std::move(config), std::move(storage), std::move(runtime));
}

Result<std::shared_ptr<Engine>> EngineImpl::open(EngineConfig config,
                                                 std::shared_ptr<Storage> storage,
                                                 std::shared_ptr<Runtime> runtime) {
  // Data an earlier engine left is found: every stored key is in the filter.
  auto opened = open_filter(config.maplet, *storage);
  if (!opened.ok()) return make_err(std::move(opened).error());
  // A backend that indexes its expiries keeps them; the others hand them
  // over.
  std::vector<std::pair<std::string, uint64_t>> expiries;
  if (storage->expiry_store() == nullptr) {
    auto stored = storage->stored_expiries();
    if (!stored.ok()) return make_err(std::move(stored).error());
    expiries = std::move(stored).value();
  }

  std::shared_ptr<EngineImpl> engine(
      new EngineImpl(std::move(config), std::move(opened->filter), std::move(storage)));
  if (opened->saved) {
    MutexLock save(engine->save_mu_);  // uncontended: the engine is not shared yet
    engine->saved_ = Saved{opened->saved->sequence, engine->filter_->epoch()};
  }
  engine->runtime_ = std::move(runtime);
  for (auto& [key, at_ms] : expiries) engine->ttl_->set(std::move(key), at_ms);
  std::vector<std::pair<std::string, uint64_t>>().swap(expiries);

  // Keys whose expiry passed while no engine ran are absent from now on, and
  // deleted at once, also when the cleanup task is off.
  if (engine->ttl_->stored()) {
    // The backend's index keeps them until deleted: a task takes them a
    // batch at a time.
    if (auto due = engine->ttl_->take_due(); !due.empty()) {
      engine->spawn_deletions(std::move(due), /*drain=*/true);
    }
  } else {
    std::vector<TtlEntry> passed;
    for (auto due = engine->ttl_->take_due(); !due.empty(); due = engine->ttl_->take_due()) {
      passed.insert(passed.end(), std::make_move_iterator(due.begin()),
                    std::make_move_iterator(due.end()));
    }
    if (!passed.empty()) engine->spawn_deletions(std::move(passed));
  }

  // The task reaches the engine through a plain pointer: the destructor
  // stops it first.
  EngineImpl* self = engine.get();
  auto started = engine->ttl_->start_cleanup(*engine->runtime_, [self](std::vector<TtlEntry> due) {
    self->spawn_deletions(std::move(due));
  });
  if (!started.ok()) {
    return Error::internal("Failed to create runtime: " + started.error().detail());
  }
  if (engine->filter_home_ != nullptr) engine->start_keeper();
  engine->start_time_ = wall_clock_seconds();
  return std::shared_ptr<Engine>(std::move(engine));
}

EngineImpl::EngineImpl(EngineConfig config, std::unique_ptr<PresenceFilter> filter,
                       std::shared_ptr<Storage> storage)
    : config_(std::move(config)),
      filter_(std::move(filter)),
      storage_(std::move(storage)),
      filter_home_(storage_->filter_home()),
      ttl_(std::make_unique<TtlManager>(config_.ttl, wall_clock_ms, storage_->expiry_store())),
      deletions_(std::make_shared<Deletions>()) {}

EngineImpl::~EngineImpl() {
  ttl_->stop_cleanup();
  deletions_->wait_idle();
  if (keeper_.valid()) {
    keeper_.cancel();
    keeper_.wait();
  }
  settle_filter();
  save_filter();
}

void EngineImpl::count() { total_operations_.fetch_add(1, std::memory_order_relaxed); }

void EngineImpl::spawn_deletions(std::vector<TtlEntry> due, bool drain) {
  auto token = std::make_shared<Deletions::Token>(deletions_);
  auto spawned = runtime_->spawn([this, due = std::move(due), drain, token](TaskContext&) mutable {
    uint64_t failed = 0;
    std::optional<Error> first;
    for (;;) {
      for (const TtlEntry& entry : due) {
        if (token->d->closing.load(std::memory_order_relaxed)) return;
        if (Status s = delete_due(entry); !s.ok()) {
          if (failed++ == 0) first = std::move(s).error();
        }
      }
      if (!drain || failed > 0) break;
      // The next batch from the backend's index, unless it did not move.
      std::vector<TtlEntry> next = ttl_->take_due();
      if (next.empty() || (next.front().key == due.front().key &&
                           next.front().expires_at == due.front().expires_at)) {
        break;
      }
      due = std::move(next);
    }
    if (failed > 0) {
      report_line("Failed to delete " + std::to_string(failed) + " expired key" +
                  (failed == 1 ? "" : "s") + " (tried again later): " + first->message());
    }
  });
  // A runtime that is shutting down drops the deletions; the keys stay
  // expired, absent to every read.
  (void)spawned;
}

Status EngineImpl::delete_due(const TtlEntry& entry) {
  test_point(TestPoint::kDeletionBeforeKey);
  const KeyRef key = hashed(entry.key);
  StripeLock key_lock(key_locks_, key.hash);
  if (!ttl_->is_current(entry)) return {};
  ReaderLock deleting(expiry_deletions_mu_);  // see len()
  test_point(TestPoint::kDeletionBeforeValue);
  auto removed = storage_->remove(key);
  if (!removed.ok()) {
    ttl_->requeue(entry);
    return make_err(std::move(removed).error());
  }
  ttl_->remove_if_current(entry);
  return {};
}

bool EngineImpl::drop_if_expired(KeyRef key) {
  if (ttl_->empty() || !ttl_->is_expired(key.text)) return false;
  StripeLock key_lock(key_locks_, key.hash);
  return expired_locked(key);
}

bool EngineImpl::expired_locked(KeyRef key) {
  const std::optional<uint64_t> at = ttl_->expiry_of(key.text);
  if (!at || ttl_->now() < *at) return false;
  // The value goes first, so that no reader finds it once the expiry is
  // gone; a value the backend failed to delete keeps the key expired.
  ReaderLock deleting(expiry_deletions_mu_);  // see len()
  if (storage_->remove(key).ok()) ttl_->remove(key.text);
  return true;
}

Result<std::optional<std::string>> EngineImpl::get(std::string_view text) {
  // The filter first: a key it rules out is not stored, and has no expiry
  // to look up (which in mode disk is a read of the database).
  const KeyRef key = hashed(text);
  // The backend's line is fetched while the filter is asked: for a stored
  // key the two waits overlap; for another, the fetch is all it costs.
  storage_->prefetch(key);
  if (!filter_->may_contain(key.hash)) return std::optional<std::string>();
  if (drop_if_expired(key)) return std::optional<std::string>();
  auto value = storage_->get(key);
  count();
  return value;
}

Result<bool> EngineImpl::get_with(std::string_view text, ValueVisitor visit) {
  const KeyRef key = hashed(text);  // as in get()
  storage_->prefetch(key);
  if (!filter_->may_contain(key.hash)) return false;
  if (drop_if_expired(key)) return false;
  auto found = storage_->visit(key, visit);
  count();
  return found;
}

Status EngineImpl::set(std::string_view key, std::string_view value) {
  return write(hashed(key), value, ExpiryChange::Keep, 0);
}

Status EngineImpl::set_owned(std::string_view key, std::string&& value) {
  return write(hashed(key), std::move(value), ExpiryChange::Keep, 0);
}

Status EngineImpl::set_with_ttl(std::string_view key, std::string_view value,
                                std::optional<uint64_t> seconds) {
  if (seconds) return write(hashed(key), value, ExpiryChange::Set, *seconds);
  return write(hashed(key), value, ExpiryChange::Drop, 0);
}

Status EngineImpl::set_owned_with_ttl(std::string_view key, std::string&& value,
                                      std::optional<uint64_t> seconds) {
  if (seconds) return write(hashed(key), std::move(value), ExpiryChange::Set, *seconds);
  return write(hashed(key), std::move(value), ExpiryChange::Drop, 0);
}

Status EngineImpl::write(KeyRef key, ValueRef value, ExpiryChange change, uint64_t seconds) {
  storage_->prefetch(key);  // fetched while the filter takes the key
  StripeLock key_lock(key_locks_, key.hash);
  const uint64_t h = key.hash;
  ReaderLock lock(filter_mu_);
  PresenceFilter::Inserted added = filter_->insert(h);
  while (added.kind == PresenceFilter::Inserted::Full) {
    lock.unlock();
    if (Status s = make_room(added); !s.ok()) return s;
    lock.lock();
    added = filter_->insert(h);
  }
  if (added.kind == PresenceFilter::Inserted::Refused) return Error::capacity_exceeded();
  const bool grow = added.kind == PresenceFilter::Inserted::Grow;
  test_point(TestPoint::kChangeBeforeStorage);

  const std::optional<uint64_t> old = ttl_->expiry_of(key.text);
  // The clock only when an expiry is at stake.
  const uint64_t now = old || change == ExpiryChange::Set ? ttl_->now() : 0;
  // An expiry that has passed goes with the value it belonged to.
  if (change == ExpiryChange::Keep && old && now >= *old) change = ExpiryChange::Drop;
  const uint64_t at = change == ExpiryChange::Set ? expiry_after(now, seconds) : 0;
  Status s;
  if (change == ExpiryChange::Set) {
    s = storage_->set_with_expiry(key, value, at);
  } else if (change == ExpiryChange::Drop && old) {
    s = storage_->set_without_expiry(key, value);
  } else if (added.fresh) {
    // A hash new to the filter is a key the backend does not hold: every
    // stored key is in the filter (loaded at open, inserted by each set,
    // kept by a rebuild), and the key's stripe keeps other writers of it
    // out.
    s = storage_->set_new(key, value);
  } else {
    s = storage_->set(key, value);
  }
  if (!s.ok()) {
    if (grow) filter_->growth_not_started();  // a later insert asks again
    return s;
  }
  // The value is stored before its old expiry goes: a reader in between
  // finds the key expired, never the value the expiry belonged to.
  if (change == ExpiryChange::Set) {
    ttl_->set(std::string(key.text), at);
  } else if (change == ExpiryChange::Drop && old) {
    ttl_->remove(key.text);
  }
  count();
  lock.unlock();
  if (grow) {
    // The write itself is done; a growth that cannot start now is tried
    // again by a later insert, and fails that one once the filter is full.
    if (Status g = grow_filter(); !g.ok()) {
      report_line("zindo: the filter cannot grow yet: " + g.error().message());
    }
  }
  return {};
}

Status EngineImpl::make_room(const PresenceFilter::Inserted& full) {
  if (!full.rebuilding) return grow_filter();  // or finds it begun by another writer
  {
    MutexLock growth(growth_mu_);
    // A task that gave up (closing) or ended leaves the rebuild to this one.
    if ((!builder_ || builder_->finished()) && filter_->rebuilding()) start_builder_locked();
  }
  test_point(TestPoint::kWaitForSwitch);
  filter_->wait_for_change(full.epoch);
  return {};
}

Status EngineImpl::grow_filter() {
  MutexLock growth(growth_mu_);
  if (filter_->rebuilding()) return {};
  {
    // Every set in progress holds filter_mu_ shared from its filter insert
    // to its backend write: once this lock is ours, every key written so far
    // is in the backend, where the scan started below finds it, and every
    // later insert goes to the new table too.
    WriterLock lock(filter_mu_);
    auto stored = storage_->stats();
    if (!stored.ok()) {
      filter_->growth_not_started();
      return make_err(std::move(stored).error());
    }
    const MapletStats now = filter_->stats();
    // Bounded under churn: when most keys the filter was given are gone
    // from the backend, rebuilt at its capacity instead of doubled. Either
    // way with room for the keys written while the rebuild runs.
    uint64_t capacity = now.capacity;
    if (stored->total_keys > now.len / 2 && capacity <= (~uint64_t{0} >> 1)) capacity *= 2;
    capacity = PresenceFilter::capacity_for(
        capacity, stored->total_keys + filter_->writes_while_rebuilding(stored->total_keys));
    auto begun = filter_->begin_rebuild(capacity, stored->total_keys);
    if (!begun.ok()) {
      filter_->growth_not_started();
      return make_err(std::move(begun).error());
    }
    rebuild_ = *begun;
  }
  start_builder_locked();
  return {};
}

void EngineImpl::start_builder_locked() {
  if (builder_) builder_->wait();  // done with an earlier rebuild, or about to be
  const PresenceFilter::Rebuild rebuild = rebuild_;
  test_point(TestPoint::kRebuildTaskStart);
  auto spawned = runtime_->spawn([this, rebuild](TaskContext&) { build(rebuild); });
  if (spawned.ok()) {
    builder_ = std::make_shared<TaskHandle>(std::move(spawned).value());
  } else {
    builder_.reset();
    build(rebuild);  // no thread to spare: the caller's, holding growth_mu_
  }
}

void EngineImpl::build(PresenceFilter::Rebuild rebuild) {
  PresenceFilter& filter = *filter_;
  for (;;) {
    auto scanned = scan_hashes(filter, *storage_, [&](std::span<const uint64_t> hashes) {
      test_point(TestPoint::kRebuildBatch);
      return filter.add_rebuilt(rebuild, hashes);  // false: superseded by a clear
    });
    if (scanned.ok()) {
      if (*scanned) filter.finish_rebuild(rebuild);
      return;
    }
    report_line("zindo: rebuilding the filter failed: " + scanned.error().message() +
                (closing_.load() ? "" : "; trying again in a second"));
    if (closing_.load()) return;  // the next insert that needs the rebuild starts it again
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void EngineImpl::settle_filter() {
  closing_.store(true);
  // A rebuild abandoned for want of room leaves keys in spill tables, which
  // no saved filter holds: one more rebuild takes them in, now that writes
  // have stopped (or nearly).
  for (int round = 0; round < 3; ++round) {
    stop_builder();
    if (!filter_->needs_rebuild() || !grow_filter().ok()) break;
  }
  stop_builder();
  closing_.store(false);
}

void EngineImpl::stop_builder() {
  std::shared_ptr<TaskHandle> builder;
  {
    MutexLock growth(growth_mu_);
    builder = builder_;  // stays there: it is still the filter's one builder
  }
  test_point(TestPoint::kRebuildAwaited);
  if (builder) builder->wait();
}

void EngineImpl::save_filter() {
  if (filter_home_ == nullptr) return;
  MutexLock save(save_mu_);
  // The mark first: every key the backend held at it was inserted into the
  // filter before it was written, so the copy taken next holds it.
  const FilterMark mark = filter_home_->filter_mark();
  const uint64_t epoch = filter_->epoch();
  if (saved_ && saved_->sequence == mark.sequence && saved_->epoch == epoch) return;
  auto saved = filter_->serialize();
  if (!saved) return;  // a rebuild runs: the next save takes the new table
  if (Status s = filter_home_->save_filter(mark, *saved); !s.ok()) {
    report_line("zindo: " + s.error().message());
    return;
  }
  saved_ = Saved{mark.sequence, epoch};
}

void EngineImpl::start_keeper() {
  auto timer = PeriodicTimer::create(sync_period(config_.storage.sync_interval_secs));
  if (!timer.ok()) return;  // flush and close still save
  auto spawned =
      runtime_->spawn([this, timer = std::move(timer).value()](TaskContext& ctx) mutable {
        // A save costs a write of the whole filter: it waits until the data
        // has not changed for a whole interval.
        uint64_t last = ~uint64_t{0};
        while (ctx.wait(timer) == TaskContext::Wake::Tick) {
          const uint64_t now = filter_home_->filter_mark().sequence;
          if (now == last) save_filter();
          last = now;
        }
      });
  if (spawned.ok()) keeper_ = std::move(spawned).value();
}

Result<bool> EngineImpl::remove(std::string_view text) {
  const KeyRef key = hashed(text);
  StripeLock key_lock(key_locks_, key.hash);
  ReaderLock lock(filter_mu_);
  auto removed = storage_->remove(key);
  if (!removed.ok()) return removed;
  // A later cleanup must not delete a value written after this delete.
  ttl_->remove(text);
  count();
  return removed;
}

Result<bool> EngineImpl::exists(std::string_view text) {
  const KeyRef key = hashed(text);  // as in get()
  storage_->prefetch(key);
  if (!filter_->may_contain(key.hash)) return false;
  if (drop_if_expired(key)) return false;
  auto found = storage_->exists(key);
  if (!found.ok()) return found;
  count();
  return found;
}

Result<bool> EngineImpl::stored(KeyRef key) {
  if (!filter_->may_contain(key.hash)) return false;
  auto found = storage_->exists(key);
  if (!found.ok()) return found;
  count();
  return found;
}

Result<std::vector<std::string>> EngineImpl::keys() {
  const auto due = ttl_->due_keys();  // before the listing: see drop_expired
  auto all = storage_->keys();
  if (!all.ok()) return all;
  test_point(TestPoint::kKeysListed);
  ttl_->drop_expired(*all, due);
  count();
  return all;
}

Result<uint64_t> EngineImpl::len() {
  // Ordered with clear(), which empties the backend before the expiries,
  // and with the deletions of expired keys, which remove the value before
  // the expiry.
  ReaderLock lock(filter_mu_);
  WriterLock deletions(expiry_deletions_mu_);
  auto expired = ttl_->expired_count();
  if (!expired.ok()) return make_err(std::move(expired).error());
  auto stored = storage_->key_count();
  if (!stored.ok()) return make_err(std::move(stored).error());
  count();
  // Every expiry belongs to a stored key; the guard is for a backend that
  // lost a value without its expiry.
  return *stored > *expired ? *stored - *expired : 0;
}

Status EngineImpl::clear() {
  MutexLock save(save_mu_);
  WriterLock lock(filter_mu_);
  if (Status s = storage_->clear(); !s.ok()) return s;  // every key stays reachable
  if (Status s = filter_->reset(); !s.ok()) return s;   // a filter of more keys is no harm
  saved_.reset();
  ttl_->clear();
  total_operations_.store(0, std::memory_order_relaxed);
  return {};
}

Status EngineImpl::flush() {
  if (Status s = storage_->flush(); !s.ok()) return s;
  save_filter();
  return {};
}

Status EngineImpl::close() {
  ttl_->stop_cleanup();
  if (keeper_.valid()) {
    keeper_.cancel();
    keeper_.wait();
  }
  settle_filter();
  if (Status s = storage_->close(); !s.ok()) return s;
  save_filter();
  return {};
}

Result<EngineStats> EngineImpl::stats() {
  EngineStats s;
  s.maplet = filter_->stats();
  auto storage = storage_->stats();
  if (!storage.ok()) return make_err(std::move(storage).error());
  s.storage = *storage;
  s.ttl = ttl_->stats();
  s.total_operations = total_operations_.load(std::memory_order_relaxed);
  const uint64_t now = wall_clock_seconds();
  s.uptime_seconds = now > start_time_ ? now - start_time_ : 0;
  return s;
}

Result<uint64_t> EngineImpl::memory_usage() {
  auto storage = storage_->stats();
  if (!storage.ok()) return make_err(std::move(storage).error());
  return storage->memory_usage;
}

Result<bool> EngineImpl::expire(std::string_view text, uint64_t seconds) {
  const KeyRef key = hashed(text);
  StripeLock key_lock(key_locks_, key.hash);
  ReaderLock lock(filter_mu_);
  if (expired_locked(key)) return false;
  auto found = stored(key);
  if (!found.ok() || !*found) return found;
  test_point(TestPoint::kChangeBeforeStorage);
  const uint64_t at = expiry_after(ttl_->now(), seconds);
  if (Status s = storage_->set_expiry(key, at); !s.ok()) return make_err(std::move(s).error());
  ttl_->set(std::string(text), at);
  count();
  return true;
}

Result<std::optional<uint64_t>> EngineImpl::ttl(std::string_view key) {
  std::optional<uint64_t> left;
  if (ttl_->empty() || !drop_if_expired(hashed(key))) {
    const std::optional<uint64_t> at = ttl_->expiry_of(key);
    const uint64_t now = ttl_->now();
    if (at && now < *at) left = (*at - now) / 1000;
  }
  count();
  return left;
}

Result<bool> EngineImpl::persist(std::string_view text) {
  const KeyRef key = hashed(text);
  StripeLock key_lock(key_locks_, key.hash);
  ReaderLock lock(filter_mu_);
  bool had = false;
  if (!expired_locked(key) && ttl_->expiry_of(text)) {
    if (Status s = storage_->clear_expiry(key); !s.ok()) return make_err(std::move(s).error());
    had = ttl_->remove(text);
  }
  count();
  return had;
}

std::optional<uint64_t> EngineImpl::find_slot_for_key(std::string_view key) {
  return filter_->find_slot(filter_->hash(key));
}

std::vector<std::string> EngineImpl::keys_with_ttl() const { return ttl_->live_keys(); }

}  // namespace zindo
