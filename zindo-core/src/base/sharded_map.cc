// Implements the contract of base/sharded_map.h.
#include "base/sharded_map.h"

#include <cstring>
#include <new>

namespace zindo {

namespace {

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

char* put_varint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

const char* get_varint(const char* p, uint64_t& v) {
  uint64_t b = static_cast<unsigned char>(*p++);
  v = b & 0x7f;
  for (unsigned shift = 7; b >= 0x80; shift += 7) {
    b = static_cast<unsigned char>(*p++);
    v |= (b & 0x7f) << shift;
  }
  return p;
}

}  // namespace

ShardedMap::Entry* ShardedMap::Entry::make(std::string_view key, std::string_view value) {
  const size_t size =
      varint_size(key.size() * 2) + varint_size(value.size()) + key.size() + value.size();
  char* block = static_cast<char*>(::operator new(size));
  char* p = put_varint(block, key.size() * 2);
  p = put_varint(p, value.size());
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  if (!value.empty()) std::memcpy(p + key.size(), value.data(), value.size());
  return reinterpret_cast<Entry*>(block);
}

ShardedMap::Entry* ShardedMap::Entry::adopt(std::string_view key, std::string&& value) {
  const size_t size = varint_size(key.size() * 2 + 1) + sizeof(std::string*) + key.size();
  char* block = static_cast<char*>(::operator new(size));
  std::string* held;
  try {
    held = new std::string(std::move(value));
  } catch (...) {
    ::operator delete(block);
    throw;
  }
  char* p = put_varint(block, key.size() * 2 + 1);
  std::memcpy(p, &held, sizeof held);
  if (!key.empty()) std::memcpy(p + sizeof held, key.data(), key.size());
  return reinterpret_cast<Entry*>(block);
}

namespace {

// The parts of an entry's block.
struct Parts {
  const char* key;
  uint64_t key_size;
  std::string* held;  // the value's string when held apart, else null
  const char* value;  // the value's bytes when inline
  uint64_t value_size;
};

Parts parts_of(const void* entry) {
  Parts out{};
  uint64_t k2;
  const char* p = get_varint(static_cast<const char*>(entry), k2);
  out.key_size = k2 / 2;
  if (k2 & 1) {
    std::memcpy(&out.held, p, sizeof out.held);
    out.key = p + sizeof out.held;
  } else {
    p = get_varint(p, out.value_size);
    out.key = p;
    out.value = p + out.key_size;
  }
  return out;
}

}  // namespace

void ShardedMap::Entry::destroy(Entry* e) {
  delete parts_of(e).held;
  ::operator delete(static_cast<void*>(e));
}

std::string_view ShardedMap::Entry::key() const {
  Parts p = parts_of(this);
  return {p.key, static_cast<size_t>(p.key_size)};
}

std::string_view ShardedMap::Entry::value() const {
  Parts p = parts_of(this);
  if (p.held != nullptr) return *p.held;
  return {p.value, static_cast<size_t>(p.value_size)};
}

ShardedMap::~ShardedMap() {
  for (Shard& s : shards_) {
    WriterLock lock(s.mu);
    drop_all(s);
  }
}

void ShardedMap::drop_all(Shard& s) {
  for (const Slot& slot : s.table) Entry::destroy(slot.entry);
  s.table.clear();
}

bool ShardedMap::visit(std::string_view key, uint64_t hash, Visitor visit) const {
  const Shard& s = shard_for(hash);
  ReaderLock lock(s.mu);
  // The probe's control bytes and its first slots are two cache misses
  // that do not depend on each other: start both before find() waits.
  s.table.prefetch(Probe{hash, key});
  auto it = s.table.find(Probe{hash, key});
  if (it == s.table.end()) return false;
  visit(it->entry->value());
  return true;
}

std::optional<std::string> ShardedMap::get(std::string_view key, uint64_t hash) const {
  std::optional<std::string> out;
  visit(key, hash, [&](std::string_view v) { out.emplace(v); });
  return out;
}

bool ShardedMap::contains(std::string_view key, uint64_t hash) const {
  const Shard& s = shard_for(hash);
  ReaderLock lock(s.mu);
  s.table.prefetch(Probe{hash, key});
  return s.table.contains(Probe{hash, key});
}

bool ShardedMap::set(std::string_view key, uint64_t hash, std::string_view value,
                     std::string* owner, std::optional<uint64_t> limit) {
  const size_t size = value.size();
  // Built before the lock: the copy of a large value holds no one up.
  Entry* fresh = owner != nullptr && size >= kAdoptBytes ? Entry::adopt(key, std::move(*owner))
                                                         : Entry::make(key, value);
  return set_entry(key, hash, fresh, size, limit);
}

bool ShardedMap::set_entry(std::string_view key, uint64_t hash, Entry* fresh, uint64_t value_bytes,
                           std::optional<uint64_t> limit) {
  Shard& s = shard_for(hash);
  const uint64_t new_bytes = key.size() + value_bytes;
  WriterLock lock(s.mu);
  s.table.prefetch(Probe{hash, key});
  if (!limit) {
    // One probe: insert, or find the entry to replace.
    std::pair<Table::iterator, bool> placed;
    try {
      placed = s.table.insert(Slot{hash, fresh});
    } catch (...) {
      // The table could not grow: the change did not happen.
      lock.unlock();
      Entry::destroy(fresh);
      throw;
    }
    auto [it, inserted] = placed;
    uint64_t old_bytes = 0;
    Entry* old = nullptr;
    if (inserted) {
      keys_.fetch_add(1, std::memory_order_relaxed);
    } else {
      old = it->entry;
      old_bytes = old->bytes();
      it->entry = fresh;
    }
    s.bytes += new_bytes - old_bytes;
    bytes_.fetch_add(new_bytes - old_bytes, std::memory_order_relaxed);
    lock.unlock();
    if (old != nullptr) Entry::destroy(old);
    return true;
  }

  auto it = s.table.find(Probe{hash, key});
  const uint64_t old_bytes = it == s.table.end() ? 0 : it->entry->bytes();
  {
    // The shard lock keeps `old_bytes` inside the total, so the total never
    // drops below it while we decide.
    uint64_t cur = bytes_.load(std::memory_order_relaxed);
    do {
      if (cur - old_bytes + new_bytes > *limit) {
        lock.unlock();
        Entry::destroy(fresh);
        return false;
      }
    } while (
        !bytes_.compare_exchange_weak(cur, cur - old_bytes + new_bytes, std::memory_order_relaxed));
  }

  s.bytes += new_bytes - old_bytes;
  Entry* old = nullptr;
  if (it == s.table.end()) {
    try {
      s.table.insert(Slot{hash, fresh});
    } catch (...) {
      // The table could not grow: the change did not happen.
      s.bytes -= new_bytes;
      bytes_.fetch_sub(new_bytes, std::memory_order_relaxed);
      lock.unlock();
      Entry::destroy(fresh);
      throw;
    }
    keys_.fetch_add(1, std::memory_order_relaxed);
  } else {
    old = it->entry;
    it->entry = fresh;
  }
  lock.unlock();
  if (old != nullptr) Entry::destroy(old);
  return true;
}

bool ShardedMap::remove(std::string_view key, uint64_t hash) {
  Shard& s = shard_for(hash);
  WriterLock lock(s.mu);
  s.table.prefetch(Probe{hash, key});
  auto it = s.table.find(Probe{hash, key});
  if (it == s.table.end()) return false;
  Entry* e = it->entry;
  const uint64_t b = e->bytes();
  s.table.erase(it);
  s.bytes -= b;
  bytes_.fetch_sub(b, std::memory_order_relaxed);
  keys_.fetch_sub(1, std::memory_order_relaxed);
  lock.unlock();
  Entry::destroy(e);
  return true;
}

std::vector<std::string> ShardedMap::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const Shard& s : shards_) {
    ReaderLock lock(s.mu);
    for (const Slot& slot : s.table) out.emplace_back(slot.entry->key());
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ShardedMap::copy_shard(size_t i) const {
  const Shard& s = shards_[i];
  ReaderLock lock(s.mu);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(s.table.size());
  for (const Slot& slot : s.table) out.emplace_back(slot.entry->key(), slot.entry->value());
  return out;
}

void ShardedMap::hash_shard(size_t i, absl::FunctionRef<uint64_t(std::string_view)> hash,
                            std::vector<uint64_t>& out) const {
  const Shard& s = shards_[i];
  ReaderLock lock(s.mu);
  out.reserve(out.size() + s.table.size());
  for (const Slot& slot : s.table) out.push_back(hash(slot.entry->key()));
}

void ShardedMap::clear() {
  for (Shard& s : shards_) {
    WriterLock lock(s.mu);
    keys_.fetch_sub(s.table.size(), std::memory_order_relaxed);
    bytes_.fetch_sub(s.bytes, std::memory_order_relaxed);
    s.bytes = 0;
    drop_all(s);
  }
}

}  // namespace zindo
