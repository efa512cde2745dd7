// Implements the contract of engine/ttl_manager.h.
#include "engine/ttl_manager.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <atomic>
#include <map>

#include "base/posix_io.h"
#include "base/rw_mutex.h"
#include "base/test_points.h"

namespace zindo {

namespace {

struct Registration {
  uint64_t expires_at;
  uint64_t registration;
  bool taken = false;  // by a pass: out of the index until confirmed or requeued
};

using KeyMap = absl::flat_hash_map<std::string, Registration>;

// The map's transparent look-up takes absl's view type.
absl::string_view view(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

struct TtlManager::Views {
  mutable RwMutex mu;
  // expiry time -> (registration -> key): registration order within a time,
  // and removal of one key without a scan.
  std::map<uint64_t, std::map<uint64_t, std::string>> index ABSL_GUARDED_BY(mu);
  // Every key with an expiry; a key taken by a pass stays until its deletion
  // confirms (then it has no index entry any more).
  KeyMap by_key ABSL_GUARDED_BY(mu);
  uint64_t next_registration ABSL_GUARDED_BY(mu) = 1;
  std::atomic<size_t> size{0};  // by_key.size(), readable without the lock
  size_t taken ABSL_GUARDED_BY(mu) = 0;  // registrations with `taken` set

  // Drops the key's registration from both views.
  void erase(KeyMap::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (it->second.taken) --taken;
    auto bucket = index.find(it->second.expires_at);
    if (bucket != index.end()) {
      bucket->second.erase(it->second.registration);
      if (bucket->second.empty()) index.erase(bucket);
    }
    by_key.erase(it);
    size.store(by_key.size(), std::memory_order_relaxed);
  }

  bool current(const TtlEntry& entry) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    auto it = by_key.find(view(entry.key));
    return it != by_key.end() && it->second.registration == entry.registration;
  }
};

TtlManager::TtlManager(TtlConfig config, Clock clock, ExpiryStore* store)
    : config_(config), clock_(std::move(clock)), store_(store), views_(std::make_shared<Views>()) {}

TtlManager::~TtlManager() { stop_cleanup(); }

void TtlManager::set(std::string key, uint64_t at_ms) {
  if (store_) return;  // the backend's write stored it
  Views& v = *views_;
  WriterLock lock(v.mu);
  if (auto it = v.by_key.find(view(key)); it != v.by_key.end()) v.erase(it);
  const uint64_t reg = v.next_registration++;
  v.index[at_ms].emplace(reg, key);
  v.by_key.emplace(std::move(key), Registration{at_ms, reg});
  v.size.store(v.by_key.size(), std::memory_order_relaxed);
}

std::optional<uint64_t> TtlManager::expiry_of(std::string_view key) const {
  if (empty()) return std::nullopt;
  if (store_) {
    // A backend that cannot read the expiry fails the read of the value
    // that follows, too.
    auto at = store_->expiry_of(key);
    return at.ok() ? *at : std::nullopt;
  }
  ReaderLock lock(views_->mu);
  auto it = views_->by_key.find(view(key));
  if (it == views_->by_key.end()) return std::nullopt;
  return it->second.expires_at;
}

bool TtlManager::remove(std::string_view key) {
  if (store_) return true;
  if (empty()) return false;
  WriterLock lock(views_->mu);
  auto it = views_->by_key.find(view(key));
  if (it == views_->by_key.end()) return false;
  views_->erase(it);
  return true;
}

bool TtlManager::is_expired(std::string_view key) const {
  if (empty()) return false;
  const std::optional<uint64_t> at = expiry_of(key);
  return at && now() >= *at;
}

bool TtlManager::is_current(const TtlEntry& entry) const {
  if (store_) return expiry_of(entry.key) == entry.expires_at;
  ReaderLock lock(views_->mu);
  return views_->current(entry);
}

bool TtlManager::remove_if_current(const TtlEntry& entry) {
  if (store_) return is_current(entry);  // the backend's delete dropped it
  WriterLock lock(views_->mu);
  auto it = views_->by_key.find(view(entry.key));
  if (it == views_->by_key.end() || it->second.registration != entry.registration) return false;
  views_->erase(it);
  return true;
}

void TtlManager::requeue(const TtlEntry& entry) {
  if (store_) return;  // still in the backend's index
  WriterLock lock(views_->mu);
  auto it = views_->by_key.find(view(entry.key));
  if (it == views_->by_key.end() || it->second.registration != entry.registration) return;
  if (it->second.taken) {
    it->second.taken = false;
    --views_->taken;
  }
  views_->index[entry.expires_at].emplace(entry.registration, entry.key);
}

bool TtlManager::empty() const {
  if (store_) return store_->expiry_count() == 0;
  return views_->size.load(std::memory_order_relaxed) == 0;
}

void TtlManager::clear() {
  if (store_) return;  // the backend's clear dropped them
  WriterLock lock(views_->mu);
  views_->index.clear();
  views_->by_key.clear();
  views_->taken = 0;
  views_->size.store(0, std::memory_order_relaxed);
}

std::vector<std::string> TtlManager::live_keys() const {
  std::vector<std::string> out;
  if (empty()) return out;
  const uint64_t now_ms = now();
  if (store_) {
    auto live = store_->live_keys(now_ms);
    if (live.ok()) return std::move(live).value();
    report_line("Failed to list the keys with an expiry: " + live.error().message());
    return out;
  }
  ReaderLock lock(views_->mu);
  out.reserve(views_->by_key.size());
  for (const auto& [key, reg] : views_->by_key) {
    if (now_ms < reg.expires_at) out.push_back(key);
  }
  return out;
}

std::optional<TtlManager::DueKeys> TtlManager::due_keys() const {
  if (!store_) {
    // The keys expired now, from the views. A deletion that ran during the
    // listing removes a key's value and then its expiry, so drop_expired
    // could no longer tell that a key listed before it was expired.
    if (empty()) return std::nullopt;
    DueKeys due;
    const uint64_t now_ms = now();
    ReaderLock lock(views_->mu);
    for (const auto& [key, reg] : views_->by_key) {
      if (now_ms >= reg.expires_at) due.insert(key);
    }
    return due;
  }
  DueKeys due;
  if (empty()) return due;
  // The keys due are few: the cleanup deletes them as they come.
  auto taken = store_->due(now(), ~uint64_t{0});
  if (!taken.ok()) {
    report_line("Failed to read the expiries due: " + taken.error().message());
    return due;
  }
  for (auto& [key, at] : *taken) due.insert(std::move(key));
  return due;
}

void TtlManager::drop_expired(std::vector<std::string>& keys,
                              const std::optional<DueKeys>& due) const {
  if (due && !due->empty()) {
    std::erase_if(keys, [&](const std::string& key) { return due->contains(key); });
  }
  // The backend's index was read before the listing; the views are read
  // again, for the keys that expired since.
  if (store_ || empty()) return;
  const uint64_t now_ms = now();
  ReaderLock lock(views_->mu);
  std::erase_if(keys, [&](const std::string& key) ABSL_SHARED_LOCKS_REQUIRED(views_->mu) {
    auto it = views_->by_key.find(view(key));
    return it != views_->by_key.end() && now_ms >= it->second.expires_at;
  });
}

Result<uint64_t> TtlManager::expired_count() const {
  if (empty()) return uint64_t{0};
  const uint64_t now_ms = now();
  if (store_) {
    // The backend's index keeps a taken entry until its key is deleted.
    auto outlook = store_->outlook(now_ms);
    if (!outlook.ok()) return make_err(std::move(outlook).error());
    return outlook->due;
  }
  ReaderLock lock(views_->mu);
  uint64_t n = views_->taken;
  for (const auto& [at, keys] : views_->index) {
    if (at > now_ms) break;
    n += keys.size();
  }
  return n;
}

TtlStats TtlManager::stats() const {
  const uint64_t now_ms = now();
  if (store_) {
    TtlStats s;
    s.entries = store_->expiry_count();
    if (s.entries == 0) return s;
    if (auto outlook = store_->outlook(now_ms); outlook.ok()) {
      s.expired_pending = outlook->due;
      if (outlook->next) s.next_expiry = *outlook->next / 1000;
    }
    return s;
  }
  ReaderLock lock(views_->mu);
  TtlStats s;
  s.entries = views_->by_key.size();
  for (const auto& [at, keys] : views_->index) {
    if (at >= now_ms && !s.next_expiry) s.next_expiry = at / 1000;
    if (at > now_ms) break;
    s.expired_pending += keys.size();
  }
  return s;
}

std::vector<TtlEntry> TtlManager::take_due() {
  const uint64_t now_ms = now();
  std::vector<TtlEntry> due;
  if (store_) {
    if (empty()) return due;
    auto taken = store_->due(now_ms, config_.max_cleanup_batch);
    if (!taken.ok()) {
      report_line("Failed to read the expiries due: " + taken.error().message());
      return due;
    }
    for (auto& [key, at] : *taken) due.push_back(TtlEntry{std::move(key), at, 0});
    return due;
  }
  WriterLock lock(views_->mu);
  auto& index = views_->index;
  // The batch counts distinct seconds, so the keys due in one second all go
  // in one pass however their milliseconds differ.
  uint64_t seconds = 0;
  std::optional<uint64_t> last_second;
  while (!index.empty()) {
    auto bucket = index.begin();
    if (bucket->first > now_ms) break;
    const uint64_t second = bucket->first / 1000;
    if (second != last_second) {
      if (seconds == config_.max_cleanup_batch) break;
      ++seconds;
      last_second = second;
    }
    for (auto& [reg, key] : bucket->second) {
      if (auto it = views_->by_key.find(view(key)); it != views_->by_key.end() && !it->second.taken) {
        it->second.taken = true;
        ++views_->taken;
      }
      due.push_back(TtlEntry{std::move(key), bucket->first, reg});
    }
    index.erase(bucket);
  }
  return due;
}

Status TtlManager::start_cleanup(Runtime& runtime, Callback callback) {
  if (!config_.background_cleanup || config_.cleanup_interval_secs == 0) return {};
  auto timer = PeriodicTimer::create(whole_seconds_period(config_.cleanup_interval_secs));
  if (!timer.ok()) return make_err(std::move(timer).error());
  stop_cleanup();
  StopSignal stop;
  // The task reaches the manager through `this`: the manager's destructor
  // stops the task and waits for it before anything is released.
  auto spawned = runtime.spawn([this, stop, timer = std::move(timer).value(),
                                callback = std::move(callback)](TaskContext& ctx) mutable {
    while (ctx.wait(timer, &stop) == TaskContext::Wake::Tick) {
      std::vector<TtlEntry> due = take_due();
      if (!due.empty()) callback(std::move(due));
      test_point(TestPoint::kCleanupPass);
    }
  });
  if (!spawned.ok()) return make_err(std::move(spawned).error());
  MutexLock lock(task_mu_);
  stop_ = std::move(stop);
  task_ = std::move(spawned).value();
  return {};
}

void TtlManager::stop_cleanup() {
  MutexLock lock(task_mu_);
  if (stop_) {
    stop_->fire();
    stop_.reset();
  }
  if (task_.valid()) {
    task_.wait();
    task_ = TaskHandle();
  }
}

}  // namespace zindo
