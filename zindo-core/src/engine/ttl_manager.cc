// Implements the contract of engine/ttl_manager.h.
#include "engine/ttl_manager.h"

#include <atomic>
#include <chrono>

#include "base/rw_mutex.h"

namespace zindo {

uint64_t wall_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

namespace {

struct Registration {
  uint64_t expires_at;
  uint64_t registration;
};

using KeyMap = absl::flat_hash_map<std::string, Registration>;

// The map's transparent look-up takes absl's view type.
absl::string_view view(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

struct TtlManager::Views {
  mutable RwMutex mu;
  // expiry second -> (registration -> key): registration order within a
  // second, and removal of one key without a scan.
  std::map<uint64_t, std::map<uint64_t, std::string>> index;
  // Every key with an expiry; a key taken by a pass stays until its deletion
  // confirms (then it has no index entry any more).
  KeyMap by_key;
  uint64_t next_registration = 1;
  std::atomic<size_t> size{0};  // by_key.size(), readable without the lock

  // Drops the key's registration from both views. Caller holds mu.
  void erase(KeyMap::iterator it) {
    auto bucket = index.find(it->second.expires_at);
    if (bucket != index.end()) {
      bucket->second.erase(it->second.registration);
      if (bucket->second.empty()) index.erase(bucket);
    }
    by_key.erase(it);
    size.store(by_key.size(), std::memory_order_relaxed);
  }
};

TtlManager::TtlManager(TtlConfig config, Clock clock)
    : config_(config), clock_(std::move(clock)), views_(std::make_shared<Views>()) {}

TtlManager::~TtlManager() { stop_cleanup(); }

void TtlManager::set_ttl(std::string key, uint64_t seconds) {
  const uint64_t now = clock_();
  uint64_t expires_at;
  if (__builtin_add_overflow(now, seconds, &expires_at)) expires_at = ~uint64_t{0};
  std::unique_lock lock(views_->mu);
  Views& v = *views_;
  if (auto it = v.by_key.find(key); it != v.by_key.end()) v.erase(it);
  const uint64_t reg = v.next_registration++;
  v.index[expires_at].emplace(reg, key);
  v.by_key.emplace(std::move(key), Registration{expires_at, reg});
  v.size.store(v.by_key.size(), std::memory_order_relaxed);
}

std::optional<uint64_t> TtlManager::get_ttl(std::string_view key) const {
  if (empty()) return std::nullopt;
  std::shared_lock lock(views_->mu);
  auto it = views_->by_key.find(view(key));
  if (it == views_->by_key.end()) return std::nullopt;
  const uint64_t now = clock_();
  const uint64_t at = it->second.expires_at;
  return at > now ? at - now : 0;
}

bool TtlManager::remove_ttl(std::string_view key) {
  if (empty()) return false;
  std::unique_lock lock(views_->mu);
  auto it = views_->by_key.find(view(key));
  if (it == views_->by_key.end()) return false;
  views_->erase(it);
  return true;
}

bool TtlManager::remove_if_current(const TtlEntry& entry) {
  std::unique_lock lock(views_->mu);
  auto it = views_->by_key.find(view(entry.key));
  if (it == views_->by_key.end() || it->second.registration != entry.registration) return false;
  views_->erase(it);
  return true;
}

bool TtlManager::remove_if_expired(std::string_view key) {
  if (empty()) return false;
  const uint64_t now = clock_();
  std::unique_lock lock(views_->mu);
  auto it = views_->by_key.find(view(key));
  if (it == views_->by_key.end() || now < it->second.expires_at) return false;
  views_->erase(it);
  return true;
}

bool TtlManager::is_expired(std::string_view key) const {
  if (empty()) return false;
  const uint64_t now = clock_();
  std::shared_lock lock(views_->mu);
  auto it = views_->by_key.find(view(key));
  return it != views_->by_key.end() && now >= it->second.expires_at;
}

bool TtlManager::empty() const { return views_->size.load(std::memory_order_relaxed) == 0; }

void TtlManager::clear() {
  std::unique_lock lock(views_->mu);
  views_->index.clear();
  views_->by_key.clear();
  views_->size.store(0, std::memory_order_relaxed);
}

std::vector<std::string> TtlManager::keys() const {
  std::shared_lock lock(views_->mu);
  std::vector<std::string> out;
  out.reserve(views_->by_key.size());
  for (const auto& [key, reg] : views_->by_key) out.push_back(key);
  return out;
}

void TtlManager::drop_expired(std::vector<std::string>& keys) const {
  if (empty()) return;
  const uint64_t now = clock_();
  std::shared_lock lock(views_->mu);
  std::erase_if(keys, [&](const std::string& key) {
    auto it = views_->by_key.find(view(key));
    return it != views_->by_key.end() && now >= it->second.expires_at;
  });
}

TtlStats TtlManager::stats() const {
  const uint64_t now = clock_();
  std::shared_lock lock(views_->mu);
  TtlStats s;
  s.entries = views_->by_key.size();
  for (auto it = views_->index.begin(); it != views_->index.end(); ++it) {
    if (it->first > now) {
      if (!s.next_expiry) s.next_expiry = it->first;
      break;
    }
    s.expired_pending += it->second.size();
    if (it->first == now) s.next_expiry = now;  // due now: pending and next
  }
  return s;
}

std::vector<TtlEntry> TtlManager::take_due() {
  const uint64_t now = clock_();
  std::vector<TtlEntry> due;
  std::unique_lock lock(views_->mu);
  auto& index = views_->index;
  uint64_t times = 0;
  while (!index.empty() && times < config_.max_cleanup_batch) {
    auto bucket = index.begin();
    if (bucket->first > now) break;
    for (auto& [reg, key] : bucket->second) {
      due.push_back(TtlEntry{std::move(key), bucket->first, reg});
    }
    index.erase(bucket);
    ++times;
  }
  return due;
}

Result<void, RuntimeError> TtlManager::start_cleanup(Runtime& runtime, Callback callback) {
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
    }
  });
  if (!spawned.ok()) return make_err(std::move(spawned).error());
  std::lock_guard lock(task_mu_);
  stop_ = std::move(stop);
  task_ = std::move(spawned).value();
  return {};
}

void TtlManager::stop_cleanup() {
  std::lock_guard lock(task_mu_);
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
