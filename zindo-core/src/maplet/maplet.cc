// Implements the contract of <zindo/maplet.h>.
#include <algorithm>
#include <cmath>
#include <zindo/maplet.h>

namespace zindo {

// Rejects a zero capacity, a rate outside (0, 1) and a load factor outside (0, 1]; the negated
// comparisons also reject NaN.
Status validate_maplet_config(const MapletConfig& config) {
  if (config.capacity == 0) return Error::invalid_capacity(0);
  const double rate = config.false_positive_rate;
  if (!(rate > 0.0 && rate < 1.0)) return Error::invalid_error_rate(rate);
  const double load = config.max_load_factor;
  if (!(load > 0.0 && load <= 1.0)) return Error::invalid_error_rate(load);
  return {};
}

// For c = 10: 120 + 160 + 36 * 5 + 16 * 2 = 492.
uint64_t maplet_memory_usage(uint64_t c) {
  // Unsigned arithmetic wraps, as the estimate is specified to.
  return 120 + 16 * c + 36 * (c / 2) + 16 * (c / 4);
}

// Slots for capacity at the given load, never fewer than capacity: 100 at 0.8 gives 125. A count
// too big for uint64_t falls back to capacity.
uint64_t filter_slots_for(uint64_t capacity, double max_load_factor) {
  const double slots = std::ceil(static_cast<double>(capacity) / max_load_factor);
  if (!(slots < 18446744073709551616.0)) return capacity;
  return std::max(capacity, static_cast<uint64_t>(slots));
}

Error resize_not_larger() { return Error::resize_failed("New capacity must be larger"); }

Error deletion_not_enabled() { return Error::internal("Deletion not enabled"); }

}  // namespace zindo
