// Implements the contract of <zindo/engine.h>.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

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
      std::lock_guard lock(d->mu);
      ++d->in_flight;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
      if (!d) return;
      std::lock_guard lock(d->mu);
      if (--d->in_flight == 0) d->idle.notify_all();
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
  auto stored = storage->keys();
  if (!stored.ok()) return make_err(std::move(stored).error());
  auto maplet = filter_of(config.maplet, *stored);
  if (!maplet.ok()) return make_err(std::move(maplet).error());

  std::shared_ptr<EngineImpl> engine(
      new EngineImpl(std::move(config), std::move(maplet).value(), std::move(storage)));
  engine->runtime_ = std::move(runtime);
  EngineImpl* self = engine.get();
  Runtime* rt = engine->runtime_.get();
  auto deletions = engine->deletions_;
  // One detached deletion task per pass that found due keys.
  auto started = engine->ttl_->start_cleanup(*rt, [self, rt, deletions](std::vector<TtlEntry> due) {
    auto token = std::make_shared<Deletions::Token>(deletions);
    auto spawned = rt->spawn([self, due = std::move(due), token](TaskContext&) {
      for (const TtlEntry& entry : due) {
        if (token->d->closing.load(std::memory_order_relaxed)) return;
        self->delete_due(entry);
      }
    });
    (void)spawned;  // a runtime that is shutting down drops the pass; reads still expire lazily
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

void EngineImpl::delete_due(const TtlEntry& entry) {
  std::lock_guard key_lock(key_locks_.for_key(entry.key));
  if (ttl_->remove_if_current(entry)) (void)storage_->remove(entry.key);
}

bool EngineImpl::drop_if_expired(std::string_view key) {
  if (ttl_->empty() || !ttl_->is_expired(key)) return false;
  std::lock_guard key_lock(key_locks_.for_key(key));
  drop_if_expired_locked(key);
  return true;
}

bool EngineImpl::drop_if_expired_locked(std::string_view key) {
  // Only the caller that drops the expiry deletes the value; the outcome of
  // the deletion is disregarded, the key reads as absent either way.
  if (!ttl_->remove_if_expired(key)) return false;
  (void)storage_->remove(key);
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
  if (Status s = storage_->set(std::string(key), std::move(value)); !s.ok()) return s;
  lock.unlock();
  count();
  return {};
}

Result<bool> EngineImpl::remove(std::string_view key) {
  std::lock_guard key_lock(key_locks_.for_key(key));
  auto removed = storage_->remove(key);
  if (!removed.ok()) return removed;
  // A later cleanup must not delete a value written after this delete.
  ttl_->remove_ttl(key);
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
  if (!ttl_->empty() && drop_if_expired_locked(key)) return false;
  auto found = stored(key);
  if (!found.ok() || !*found) return found;
  ttl_->set_ttl(std::string(key), seconds);
  count();
  return true;
}

Result<std::optional<uint64_t>> EngineImpl::ttl(std::string_view key) {
  auto left = ttl_->get_ttl(key);
  count();
  return left;
}

Result<bool> EngineImpl::persist(std::string_view key) {
  const bool had = ttl_->remove_ttl(key);
  count();
  return had;
}

std::optional<uint64_t> EngineImpl::find_slot_for_key(std::string_view key) {
  return maplet_->find_slot_for_key(key);
}

std::vector<std::string> EngineImpl::keys_with_ttl() const { return ttl_->keys(); }

}  // namespace zindo
