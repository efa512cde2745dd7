// Implements the contract of <zindo/storage_config.h>.
#include <iterator>
#include <zindo/storage_config.h>

namespace zindo {

namespace {

// The index of each name is the PersistenceMode value it stands for: parse casts the index to the
// mode, and the name lookup indexes by the mode. The order here must therefore follow the enum.
constexpr std::string_view kModeNames[] = {"memory", "aof", "disk", "hybrid"};

}  // namespace

std::optional<PersistenceMode> parse_persistence_mode(std::string_view name) {
  for (size_t i = 0; i < std::size(kModeNames); ++i) {
    // Exact, case-sensitive match. For example, "aof" gives index 1, while "AOF" and "" give
    // nullopt.
    if (name == kModeNames[i]) return static_cast<PersistenceMode>(i);
  }
  return std::nullopt;
}

std::string_view persistence_mode_name(PersistenceMode mode) {
  return kModeNames[static_cast<size_t>(mode)];
}

std::string invalid_persistence_mode(std::string_view name) {
  return "Invalid persistence mode: " + std::string(name);
}

}  // namespace zindo
