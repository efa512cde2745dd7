// BlockingHint: how a caller of the core learns that the call it made is
// about to block on I/O, so that it can give up something of its own
// meanwhile (the Python layer gives up the interpreter lock, as CPython's
// own modules do around a read). The caller installs a hint on its thread
// for the duration of one call; the core calls about_to_block() on that
// thread before a read that may wait on the disk. The caller takes back what
// it gave up only after the core call has returned: the core never needs the
// caller in between, so no lock the core holds can wait on it.
//
// Thread-local: a hint serves only the thread that installed it.
#pragma once

namespace zindo {

class BlockingHint {
 public:
  virtual ~BlockingHint() = default;
  // May be called more than once in one call.
  virtual void about_to_block() noexcept = 0;
};

namespace internal {
// Initial-exec: read and written on every get in mode disk, so it must cost
// a plain load, not a call to the dynamic linker (eight bytes of the static
// TLS space a loaded module may use).
extern thread_local BlockingHint* installed_hint __attribute__((tls_model("initial-exec")));
}  // namespace internal

// Installs `hint` for the calling thread until destroyed (then the previous
// hint, if any, is back). Inline: it is on the path of every read.
class ScopedBlockingHint {
 public:
  explicit ScopedBlockingHint(BlockingHint* hint) : previous_(internal::installed_hint) {
    internal::installed_hint = hint;
  }
  ~ScopedBlockingHint() { internal::installed_hint = previous_; }
  ScopedBlockingHint(const ScopedBlockingHint&) = delete;
  ScopedBlockingHint& operator=(const ScopedBlockingHint&) = delete;

 private:
  BlockingHint* const previous_;
};

// Tells the calling thread's hint, if one is installed, that a blocking call
// follows. Used by the core only.
void about_to_block() noexcept;

}  // namespace zindo
