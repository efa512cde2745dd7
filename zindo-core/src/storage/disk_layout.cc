// Implements the contract of storage/disk_layout.h.
#include "storage/disk_layout.h"

#include <rocksdb/filter_policy.h>
#include <rocksdb/memtablerep.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>

namespace zindo {

Error database_failure(std::string_view step, std::string_view cause) {
  std::string text(step);
  text.append(cause);
  return Error::internal(std::move(text));
}

Error database_failure(std::string_view step, const rocksdb::Status& s) {
  return database_failure(step, s.ToString());
}

namespace {

// Keys longer than this share a memtable bucket with those that begin with
// the same bytes; shorter keys hash whole.
constexpr size_t kBucketPrefix = 64;

// Every table file's index block is held in memory from the open on, one
// entry per data block. Stored without the bytes each entry shares with
// the one before, a full key only every 16 entries, the index of a family
// of 21-character keys takes about half as much: RSS growth at the open of
// a 1M-key store 6.3 -> 5.7 bytes per key, 7.9 -> 7.2 when every key has
// an expiry. A lookup searches the full keys, then reads on through at
// most 15 entries: random reads of a 1M-key store's table files took as
// long as before (6 us, 13 us with expiries to look up; within the noise).
constexpr int kIndexRestartInterval = 16;

// The table files of a family read by key (data, ttl): ribbon filters over
// whole keys, so a look-up of an absent key reads no block, and shortened
// index entries (see kIndexRestartInterval).
std::shared_ptr<rocksdb::TableFactory> keyed_table_factory() {
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewRibbonFilterPolicy(10, -1));
  table.index_block_restart_interval = kIndexRestartInterval;
  return std::shared_ptr<rocksdb::TableFactory>(rocksdb::NewBlockBasedTableFactory(table));
}

}  // namespace

rocksdb::Options database_options() {
  rocksdb::Options options;
  options.create_if_missing = true;
  // A hash memtable takes one writer at a time (see data_family_options).
  options.allow_concurrent_memtable_write = false;
  // No preallocation: a new write-ahead log would otherwise be given its
  // full size (1.1 memtables, about 70 MB) in the first write to it, made
  // by whichever set filled the memtable; on tmpfs that is 10-15 ms of
  // page allocation inside one set. Files grow as they are written.
  options.allow_fallocate = false;
  return options;
}

// The options of the "data" family, whenever it is opened or created.
// - The memtable is a hash table of sorted lists, not one skip list: a
//   lookup or an insert touches one bucket instead of searching a list of
//   every unflushed key. What reads in key order (keys, the count at open,
//   flushes) sorts the memtable first, so it must ask for total order.
// - set and remove look a key up before writing it, to keep the key count
//   exact; most of those lookups are for new keys. Filters over whole keys
//   in every table file answer a lookup of an absent key without reading a
//   block: ribbon filters, which take about 30% less memory than bloom
//   filters of the same false-positive rate (every table's filter is held
//   from the open on) for more work when a table is written. The memtable
//   has none: its buckets hold one or two keys each, so a bucket is
//   searched as fast as a bloom filter is asked, and the filter (1.3 MB,
//   written whole with every memtable) was most of what an open costs in
//   memory.
// - A flush sorts the hash memtable into key order first, which takes
//   longer than filling the next memtable does (about 2 s against 1.3 s for
//   400,000 keys on a busy machine). With two memtables a writer that
//   fills the second before the first is written stops until it is (0.1 to
//   0.5 s inside one set); with four, writes into the last one allowed are
//   slowed to RocksDB's delayed write rate instead, and a stop takes three
//   memtables of backlog. Memtables beyond the first are allocated only
//   when a flush lags, so an open costs no more.
rocksdb::ColumnFamilyOptions data_family_options(const rocksdb::ColumnFamilyOptions& base) {
  rocksdb::ColumnFamilyOptions cf(base);
  cf.max_write_buffer_number = 4;
  cf.prefix_extractor.reset(rocksdb::NewCappedPrefixTransform(kBucketPrefix));
  // Without the bucket-size histogram that the memtable would otherwise
  // fill and log for every reader in key order: an Add for each of its
  // 262,144 buckets, milliseconds at every open, scan and flush.
  cf.memtable_factory.reset(rocksdb::NewHashLinkListRepFactory(
      1 << 18, /*huge_page_tlb_size=*/0, /*bucket_entries_logging_threshold=*/4096,
      /*if_log_bucket_dist_when_flash=*/false));
  cf.table_factory = keyed_table_factory();
  return cf;
}

// The options of the "ttl" family: a read of a key looks up its expiry
// there first whenever some key has one, and most keys have none.
// Filters over whole keys (a bloom filter in the memtable, ribbon filters
// in the tables) answer those look-ups without a search. Its
// entries are a key and a time, so a quarter of the default memtable holds
// about as many of them as the data family's holds values; the memtable's
// bloom filter, sized from it and written whole with every memtable, then
// costs a quarter as much at every open.
rocksdb::ColumnFamilyOptions expiry_family_options(const rocksdb::ColumnFamilyOptions& base) {
  rocksdb::ColumnFamilyOptions cf(base);
  cf.write_buffer_size = base.write_buffer_size / 4;
  cf.memtable_whole_key_filtering = true;
  cf.memtable_prefix_bloom_size_ratio = 0.02;
  cf.table_factory = keyed_table_factory();
  return cf;
}

// The options of "ttl_by_time": it is only ever read in order, from its
// start (the cleanup pass) or from a time on, never looked up by key. Its
// table files' index blocks are held from the open on, one entry per data
// block; blocks of 16 KiB and shortened index entries (see
// kIndexRestartInterval) make them a tenth of the default's: 0.02 bytes
// per key instead of about 0.2 (an expiry's key begins with its time,
// which its neighbours share). An ordered read loses nothing: it reads
// whole blocks in turn either way.
rocksdb::ColumnFamilyOptions expiry_index_family_options(const rocksdb::ColumnFamilyOptions& base) {
  rocksdb::ColumnFamilyOptions cf(base);
  rocksdb::BlockBasedTableOptions table;
  table.block_size = 16 * 1024;
  table.index_block_restart_interval = kIndexRestartInterval;
  cf.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return cf;
}

rocksdb::ColumnFamilyOptions family_options(std::string_view name,
                                            const rocksdb::ColumnFamilyOptions& base) {
  if (name == kTreeName) return data_family_options(base);
  if (name == kExpiryTreeName) return expiry_family_options(base);
  if (name == kExpiryIndexName) return expiry_index_family_options(base);
  return base;
}

std::string encode_time(uint64_t at_ms) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(at_ms & 0xFF);
    at_ms >>= 8;
  }
  return out;
}

std::string time_key(uint64_t at_ms, std::string_view key) {
  std::string out = encode_time(at_ms);
  out.append(key);
  return out;
}

std::optional<uint64_t> decode_time(const rocksdb::Slice& bytes) {
  if (bytes.size() != 8) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(bytes[i]);
  return v;
}

}  // namespace zindo
