// The layout of the disk backend's database, shared by the backend and the
// maintenance functions (zindo/disk_maintenance.h), so that both open it
// alike: the column families' names and options, and the encoding of an
// expiry time. See disk_storage.h for what each family holds.
#pragma once

#include <cstdint>
#include <optional>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/status.h>
#include <string>
#include <string_view>
#include <zindo/error.h>

namespace zindo {

// An Error (Internal) of a failed step: `step` ("Failed to ...: ") followed
// by the cause, or by RocksDB's text of the status.
Error database_failure(std::string_view step, std::string_view cause);
Error database_failure(std::string_view step, const rocksdb::Status& s);

inline constexpr const char* kTreeName = "data";
inline constexpr const char* kExpiryTreeName = "ttl";
// The expiries again, ordered by time: key = the expiry's 8 bytes followed
// by the key's bytes, value empty. Written in the same batch as "ttl".
inline constexpr const char* kExpiryIndexName = "ttl_by_time";

// The database's options, before any file access is chosen (env, table
// file manager): created when missing; one memtable writer at a time, which
// the hash memtable of "data" requires.
rocksdb::Options database_options();

// The options of the "data" family, whenever it is opened or created.
rocksdb::ColumnFamilyOptions data_family_options(const rocksdb::ColumnFamilyOptions& base);
// The options of the "ttl" family.
rocksdb::ColumnFamilyOptions expiry_family_options(const rocksdb::ColumnFamilyOptions& base);
// The options of the "ttl_by_time" family.
rocksdb::ColumnFamilyOptions expiry_index_family_options(const rocksdb::ColumnFamilyOptions& base);
// The options of the family called `name`: one of the three above, else `base`.
rocksdb::ColumnFamilyOptions family_options(std::string_view name,
                                            const rocksdb::ColumnFamilyOptions& base);

// An expiry time as the "ttl" family stores it: 8 bytes, big-endian, so that
// byte order is time order.
std::string encode_time(uint64_t at_ms);
// The "ttl_by_time" key of an expiry.
std::string time_key(uint64_t at_ms, std::string_view key);
// The time of 8 stored bytes; none for any other size.
std::optional<uint64_t> decode_time(const rocksdb::Slice& bytes);

}  // namespace zindo
