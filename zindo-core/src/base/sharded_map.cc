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

ShardedMap::Slot* ShardedMap::Table::find(uint64_t hash, std::string_view key,
                                          bool value_next) const {
  if (slots_ == nullptr) return nullptr;
  for (uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.entry == nullptr) return nullptr;
    if (s.hash == hash) {
      if (value_next) {
        // Most likely the key: the lines after the entry's first, which the
        // caller goes on to read a value of a hundred bytes or so from, are
        // fetched while the key is compared.
        const char* e = reinterpret_cast<const char*>(s.entry);
        __builtin_prefetch(e + 64);
        __builtin_prefetch(e + 128);
      }
      if (s.entry->key() == key) return &s;
    }
  }
}

ShardedMap::Slot* ShardedMap::Table::find_or_place(uint64_t hash, std::string_view key) {
  for (;;) {
    if (slots_ != nullptr) {
      for (uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
        Slot& s = slots_[i];
        if (s.entry == nullptr) {
          // Absent: placed here unless that would fill the table past 3/4.
          if ((size_ + 1) * 4 <= capacity() * 3) {
            s.hash = hash;
            return &s;
          }
          break;
        }
        if (s.hash == hash && s.entry->key() == key) return &s;
      }
    }
    grow();
  }
}

void ShardedMap::Table::grow() {
  const uint64_t capacity = slots_ == nullptr ? 16 : (mask_ + 1) * 2;
  Slot* fresh = new Slot[capacity]();  // may throw; nothing changed yet
  const uint64_t mask = capacity - 1;
  for (uint64_t i = 0; i < this->capacity(); ++i) {
    const Slot& s = slots_[i];
    if (s.entry == nullptr) continue;
    uint64_t j = s.hash & mask;
    while (fresh[j].entry != nullptr) j = (j + 1) & mask;
    fresh[j] = s;
  }
  delete[] slots_;
  slots_ = fresh;
  mask_ = mask;
}

void ShardedMap::Table::erase(Slot* at) {
  // Backward shift: each later slot of the cluster whose probe starts at or
  // before the hole moves into it, so no probe that passed the hole stops
  // short of its key.
  uint64_t hole = static_cast<uint64_t>(at - slots_);
  for (uint64_t i = (hole + 1) & mask_;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.entry == nullptr) break;
    const uint64_t home = s.hash & mask_;
    // Cyclic distances from the slot's home: it may move back to the hole
    // when the hole lies on its probe path, that is, no farther from home.
    if (((hole - home) & mask_) < ((i - home) & mask_)) {
      slots_[hole] = s;
      hole = i;
    }
  }
  slots_[hole] = Slot{0, nullptr};
  --size_;
}

void ShardedMap::Table::reset() {
  delete[] slots_;
  slots_ = nullptr;
  mask_ = 0;
  size_ = 0;
}

ShardedMap::~ShardedMap() {
  for (Shard& s : shards_) {
    WriterLock lock(s.mu);
    drop_all(s);
  }
}

void ShardedMap::drop_all(Shard& s) {
  s.table.for_each([](const Slot& slot) { Entry::destroy(slot.entry); });
  s.table.reset();
  publish(s);
}

void ShardedMap::publish(Shard& s) {
  s.hint_slots.store(s.table.slots(), std::memory_order_relaxed);
  s.hint_mask.store(s.table.mask(), std::memory_order_relaxed);
}

bool ShardedMap::visit(std::string_view key, uint64_t hash, Visitor visit) const {
  const Shard& s = shard_for(hash);
  ReaderLock lock(s.mu);
  const Slot* at = s.table.find(hash, key, /*value_next=*/true);
  if (at == nullptr) return false;
  visit(at->entry->value());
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
  return s.table.find(hash, key) != nullptr;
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
  Slot* at;
  const uint64_t capacity_before = s.table.capacity();
  try {
    at = s.table.find_or_place(hash, key);
  } catch (...) {
    // The table could not grow: the change did not happen.
    lock.unlock();
    Entry::destroy(fresh);
    throw;
  }
  if (s.table.capacity() != capacity_before) publish(s);
  Entry* old = at->entry;
  const uint64_t old_bytes = old == nullptr ? 0 : old->bytes();
  if (!limit) {
    bytes_.fetch_add(new_bytes - old_bytes, std::memory_order_relaxed);
  } else {
    // The shard lock keeps `old_bytes` inside the total, so the total never
    // drops below it while we decide.
    uint64_t cur = bytes_.load(std::memory_order_relaxed);
    do {
      if (cur - old_bytes + new_bytes > *limit) {
        // A slot placed for the key stays empty (its entry is still null).
        lock.unlock();
        Entry::destroy(fresh);
        return false;
      }
    } while (
        !bytes_.compare_exchange_weak(cur, cur - old_bytes + new_bytes, std::memory_order_relaxed));
  }
  s.bytes += new_bytes - old_bytes;
  at->entry = fresh;
  if (old == nullptr) {
    s.table.added();
    keys_.fetch_add(1, std::memory_order_relaxed);
  }
  lock.unlock();
  if (old != nullptr) Entry::destroy(old);
  return true;
}

bool ShardedMap::remove(std::string_view key, uint64_t hash) {
  Shard& s = shard_for(hash);
  WriterLock lock(s.mu);
  Slot* at = s.table.find(hash, key);
  if (at == nullptr) return false;
  Entry* e = at->entry;
  const uint64_t b = e->bytes();
  s.table.erase(at);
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
    s.table.for_each([&](const Slot& slot) { out.emplace_back(slot.entry->key()); });
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ShardedMap::copy_shard(size_t i) const {
  const Shard& s = shards_[i];
  ReaderLock lock(s.mu);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(s.table.size());
  s.table.for_each(
      [&](const Slot& slot) { out.emplace_back(slot.entry->key(), slot.entry->value()); });
  return out;
}

void ShardedMap::hash_shard(size_t i, absl::FunctionRef<uint64_t(std::string_view)> hash,
                            std::vector<uint64_t>& out) const {
  const Shard& s = shards_[i];
  ReaderLock lock(s.mu);
  out.reserve(out.size() + s.table.size());
  s.table.for_each([&](const Slot& slot) { out.push_back(hash(slot.entry->key())); });
}

void ShardedMap::shard_hashes(size_t i, std::vector<uint64_t>& out) const {
  const Shard& s = shards_[i];
  ReaderLock lock(s.mu);
  out.reserve(out.size() + s.table.size());
  s.table.for_each([&](const Slot& slot) { out.push_back(slot.hash); });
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
