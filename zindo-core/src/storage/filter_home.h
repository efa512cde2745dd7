// FilterHome: the part of a backend that keeps the engine's filter between
// runs (the disk backend does; the others rebuild it from the data they
// load). A saved filter is only as good as its tie to the data: it is saved
// with a mark of the data's state, and handed back at the next open only
// when the data opened is in that very state.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <zindo/error.h>
#include <zindo/result.h>

namespace zindo {

// The state of a backend's data: a sequence number that every write
// advances, the number of keys and of keys with an expiry, read together.
struct FilterMark {
  uint64_t sequence = 0;
  uint64_t keys = 0;
  uint64_t expiries = 0;
};

class FilterHome {
 public:
  virtual ~FilterHome() = default;

  // The filter saved by an earlier run, when its mark is the state the data
  // was opened in; handed out once (none afterwards).
  virtual std::optional<std::string> take_saved_filter() = 0;

  // The data's state now. A filter that holds every key written before this
  // call describes the data at the mark (writes change the mark; removes
  // only shrink the data).
  virtual FilterMark filter_mark() = 0;

  // Saves `filter` as describing the data at `mark`, replacing an earlier
  // one, durably. A failure leaves the earlier one or none.
  virtual Status save_filter(const FilterMark& mark, std::string_view filter) = 0;
};

}  // namespace zindo
