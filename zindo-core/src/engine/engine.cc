// Implements the contract of <zindo/engine.h>.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "base/posix_io.h"
#include "base/test_points.h"
#include "base/wall_clock.h"
#include "engine/engine_impl.h"
#include "storage/storage_factory.h"

namespace zindo {

// The cleanup's deletion tasks in flight. Each task holds a Token; the
// engine's destructor waits until no token is left, so a task may use the
// engine's parts through a plain pointer. A task that the runtime drops
// unstarted releases its token all the same.
struct EngineImpl::Deletions {
  std::mutex mu;
  std::condition_variable idle;
  size_t in_flight = 0;
  std::atomic<bool> closing{false};

  struct Token {
    std::shared_ptr<Deletions> d;
    explicit Token(std::shared_ptr<Deletions> deletions) : d(std::move(deletions)) {
      test_point(TestPoint::kDeletionsQueued);
      std::lock_guard lock(d->mu);
      ++d->in_flight;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
      if (!d) return;
      {
        std::lock_guard lock(d->mu);
        if (--d->in_flight == 0) d->idle.notify_all();
      }
      test_point(TestPoint::kDeletionsEnded);
    }
  };

  void wait_idle() {
    closing.store(true, std::memory_order_relaxed);
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return in_flight == 0; });
  }
};

namespace {

// The smallest capacity reached by doubling `capacity` that holds `keys`.
uint64_t capacity_for(uint64_t capacity, uint64_t keys) {
  while (capacity < keys) {
    if (capacity > (~uint64_t{0} >> 1)) return keys;
    capacity *= 2;
  }
  return capacity;
}

// A maplet with the given capacity holding every key of `keys`.
Result<std::shared_ptr<PresenceMaplet>> filter_of(MapletConfig config,
                                                  const std::vector<std::string>& keys) {
  config.capacity = capacity_for(config.capacity, keys.size());
  auto maplet = PresenceMaplet::with_config(config);
  if (!maplet.ok()) return maplet;
  for (const auto& key : keys) {
    if (Status s = (*maplet)->insert(key, Presence{}); !s.ok())
      return make_err(std::move(s).error());
  }
  return maplet;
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
  return EngineImpl::open(std::move(config), std::move(storage), std::move(runtime));
}

Result<std::shared_ptr<Engine>> EngineImpl::open(EngineConfig config,
                                                 std::shared_ptr<Storage> storage,
                                                 std::shared_ptr<Runtime> runtime) {
  // Data an earlier engine left is found: every stored key enters the filter
  // (whose construction checks the maplet's settings).
  auto stored = storage->stored_keys();
  if (!stored.ok()) return make_err(std::move(stored).error());
  auto maplet = filter_of(config.maplet, *stored);
  if (!maplet.ok()) return make_err(std::move(maplet).error());
  std::vector<std::string>().swap(*stored);
  auto expiries = storage->stored_expiries();
  if (!expiries.ok()) return make_err(std::move(expiries).error());

  std::shared_ptr<EngineImpl> engine(
      new EngineImpl(std::move(config), std::move(maplet).value(), std::move(storage)));
  engine->runtime_ = std::move(runtime);
  for (auto& [key, at_ms] : *expiries) engine->ttl_->set(std::move(key), at_ms);
  std::vector<std::pair<std::string, uint64_t>>().swap(*expiries);

  // Keys whose expiry passed while no engine ran are absent from now on, and
  // deleted at once, also when the cleanup task is off.
  std::vector<TtlEntry> passed;
  for (auto due = engine->ttl_->take_due(); !due.empty(); due = engine->ttl_->take_due()) {
    passed.insert(passed.end(), std::make_move_iterator(due.begin()),
                  std::make_move_iterator(due.end()));
  }
  if (!passed.empty()) engine->spawn_deletions(std::move(passed));

  // The task reaches the engine through a plain pointer: the destructor
  // stops it first.
  EngineImpl* self = engine.get();
  auto started = engine->ttl_->start_cleanup(*engine->runtime_, [self](std::vector<TtlEntry> due) {
    self->spawn_deletions(std::move(due));
  });
  if (!started.ok()) {
    return Error::internal("Failed to create runtime: " + started.error().message);
  }
  engine->start_time_ = wall_clock_seconds();
  return std::shared_ptr<Engine>(std::move(engine));
}

EngineImpl::EngineImpl(EngineConfig config, std::shared_ptr<PresenceMaplet> maplet,
                       std::shared_ptr<Storage> storage)
    : config_(std::move(config)),
      maplet_(std::move(maplet)),
      storage_(std::move(storage)),
      ttl_(std::make_unique<TtlManager>(config_.ttl)),
      deletions_(std::make_shared<Deletions>()) {}

EngineImpl::~EngineImpl() {
  ttl_->stop_cleanup();
  deletions_->wait_idle();
}

void EngineImpl::count() { total_operations_.fetch_add(1, std::memory_order_relaxed); }

void EngineImpl::spawn_deletions(std::vector<TtlEntry> due) {
  auto token = std::make_shared<Deletions::Token>(deletions_);
  auto spawned = runtime_->spawn([this, due = std::move(due), token](TaskContext&) {
    uint64_t failed = 0;
    std::optional<Error> first;
    for (const TtlEntry& entry : due) {
      if (token->d->closing.load(std::memory_order_relaxed)) return;
      if (Status s = delete_due(entry); !s.ok()) {
        if (failed++ == 0) first = std::move(s).error();
      }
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
  std::lock_guard key_lock(key_locks_.for_key(entry.key));
  if (!ttl_->is_current(entry)) return {};
  test_point(TestPoint::kDeletionBeforeValue);
  auto removed = storage_->remove(entry.key);
  if (!removed.ok()) {
    ttl_->requeue(entry);
    return make_err(std::move(removed).error());
  }
  ttl_->remove_if_current(entry);
  return {};
}

bool EngineImpl::drop_if_expired(std::string_view key) {
  if (ttl_->empty() || !ttl_->is_expired(key)) return false;
  std::lock_guard key_lock(key_locks_.for_key(key));
  return expired_locked(key);
}

bool EngineImpl::expired_locked(std::string_view key) {
  const std::optional<uint64_t> at = ttl_->expiry_of(key);
  if (!at || ttl_->now() < *at) return false;
  // The value goes first, so that no reader finds it once the expiry is
  // gone; a value the backend failed to delete keeps the key expired.
  if (storage_->remove(key).ok()) ttl_->remove(key);
  return true;
}

Result<std::optional<std::string>> EngineImpl::get(std::string_view key) {
  if (drop_if_expired(key)) return std::optional<std::string>();
  if (!maplet_->contains(key)) return std::optional<std::string>();
  auto value = storage_->get(key);
  count();
  return value;
}

Status EngineImpl::make_room() {
  std::unique_lock lock(filter_mu_);
  if (!maplet_->full()) return {};
  const MapletStats filter = maplet_->stats();
  auto storage = storage_->stats();
  if (!storage.ok() || storage->total_keys > filter.len / 2) return {};  // the insert doubles it
  // Most of what the filter holds is gone from the storage: rebuild it from
  // the live keys at its current capacity. Every set in progress holds
  // filter_mu_ shared until its key is stored, so none is missed.
  auto live = storage_->keys();
  if (!live.ok()) return {};
  MapletConfig config = config_.maplet;
  config.capacity = filter.capacity;
  auto rebuilt = filter_of(config, *live);
  if (!rebuilt.ok()) return make_err(std::move(rebuilt).error());
  maplet_->swap_contents(**rebuilt);
  return {};
}

Status EngineImpl::set(std::string_view key, std::string value) {
  return write(key, std::move(value), ExpiryChange::Keep, 0);
}

Status EngineImpl::set_with_ttl(std::string_view key, std::string value,
                                std::optional<uint64_t> seconds) {
  if (seconds) return write(key, std::move(value), ExpiryChange::Set, *seconds);
  return write(key, std::move(value), ExpiryChange::Drop, 0);
}

Status EngineImpl::write(std::string_view key, std::string value, ExpiryChange change,
                         uint64_t seconds) {
  std::lock_guard key_lock(key_locks_.for_key(key));
  std::shared_lock lock(filter_mu_);
  if (maplet_->full()) {
    lock.unlock();
    if (Status s = make_room(); !s.ok()) return s;
    lock.lock();
    // Another writer may have filled it again meanwhile; the insert below
    // then doubles it, which is always safe.
  }
  if (Status s = maplet_->insert(key, Presence{}); !s.ok()) return s;
  test_point(TestPoint::kChangeBeforeStorage);

  const std::optional<uint64_t> old = ttl_->expiry_of(key);
  const uint64_t now = ttl_->now();
  // An expiry that has passed goes with the value it belonged to.
  if (change == ExpiryChange::Keep && old && now >= *old) change = ExpiryChange::Drop;
  const uint64_t at = expiry_after(now, seconds);
  Status s;
  if (change == ExpiryChange::Set) {
    s = storage_->set_with_expiry(std::string(key), std::move(value), at);
  } else if (change == ExpiryChange::Drop && old) {
    s = storage_->set_without_expiry(std::string(key), std::move(value));
  } else {
    s = storage_->set(std::string(key), std::move(value));
  }
  if (!s.ok()) return s;
  // The value is stored before its old expiry goes: a reader in between
  // finds the key expired, never the value the expiry belonged to.
  if (change == ExpiryChange::Set) {
    ttl_->set(std::string(key), at);
  } else if (change == ExpiryChange::Drop && old) {
    ttl_->remove(key);
  }
  count();
  return {};
}

Result<bool> EngineImpl::remove(std::string_view key) {
  std::lock_guard key_lock(key_locks_.for_key(key));
  std::shared_lock lock(filter_mu_);
  auto removed = storage_->remove(key);
  if (!removed.ok()) return removed;
  // A later cleanup must not delete a value written after this delete.
  ttl_->remove(key);
  count();
  return removed;
}

Result<bool> EngineImpl::exists(std::string_view key) {
  if (drop_if_expired(key)) return false;
  return stored(key);
}

Result<bool> EngineImpl::stored(std::string_view key) {
  if (!maplet_->contains(key)) return false;
  auto found = storage_->exists(key);
  if (!found.ok()) return found;
  count();
  return found;
}

Result<std::vector<std::string>> EngineImpl::keys() {
  auto all = storage_->keys();
  if (!all.ok()) return all;
  ttl_->drop_expired(*all);
  count();
  return all;
}

Status EngineImpl::clear() {
  std::unique_lock lock(filter_mu_);
  if (Status s = storage_->clear(); !s.ok()) return s;  // every key stays reachable
  auto fresh = PresenceMaplet::with_config(config_.maplet);
  if (!fresh.ok()) return make_err(std::move(fresh).error());
  maplet_->swap_contents(**fresh);
  ttl_->clear();
  total_operations_.store(0, std::memory_order_relaxed);
  return {};
}

Status EngineImpl::flush() { return storage_->flush(); }

Status EngineImpl::close() {
  ttl_->stop_cleanup();
  return storage_->close();
}

Result<EngineStats> EngineImpl::stats() {
  EngineStats s;
  s.maplet = maplet_->stats();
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

Result<bool> EngineImpl::expire(std::string_view key, uint64_t seconds) {
  std::lock_guard key_lock(key_locks_.for_key(key));
  std::shared_lock lock(filter_mu_);
  if (expired_locked(key)) return false;
  auto found = stored(key);
  if (!found.ok() || !*found) return found;
  test_point(TestPoint::kChangeBeforeStorage);
  const uint64_t at = expiry_after(ttl_->now(), seconds);
  if (Status s = storage_->set_expiry(key, at); !s.ok()) return make_err(std::move(s).error());
  ttl_->set(std::string(key), at);
  count();
  return true;
}

Result<std::optional<uint64_t>> EngineImpl::ttl(std::string_view key) {
  std::optional<uint64_t> left;
  if (!drop_if_expired(key)) {
    const std::optional<uint64_t> at = ttl_->expiry_of(key);
    const uint64_t now = ttl_->now();
    if (at && now < *at) left = (*at - now) / 1000;
  }
  count();
  return left;
}

Result<bool> EngineImpl::persist(std::string_view key) {
  std::lock_guard key_lock(key_locks_.for_key(key));
  std::shared_lock lock(filter_mu_);
  bool had = false;
  if (!expired_locked(key) && ttl_->expiry_of(key)) {
    if (Status s = storage_->clear_expiry(key); !s.ok()) return make_err(std::move(s).error());
    had = ttl_->remove(key);
  }
  count();
  return had;
}

std::optional<uint64_t> EngineImpl::find_slot_for_key(std::string_view key) {
  return maplet_->find_slot_for_key(key);
}

std::vector<std::string> EngineImpl::keys_with_ttl() const { return ttl_->live_keys(); }

}  // namespace zindo
