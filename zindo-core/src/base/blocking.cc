// Implements the contract of <zindo/blocking.h>.
#include <zindo/blocking.h>

namespace zindo {

namespace internal {
thread_local BlockingHint* installed_hint __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace internal

void about_to_block() noexcept {
  if (internal::installed_hint != nullptr) internal::installed_hint->about_to_block();
}

}  // namespace zindo
