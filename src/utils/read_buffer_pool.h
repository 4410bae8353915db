// ReadBufferPool: the 4096-byte read buffers of the gateway's connections.
// A connection takes a buffer only while it holds bytes it has read and not
// yet handed out, and gives it back as soon as they are consumed, so an idle
// connection holds none. Spare buffers are kept for reuse up to a bound.
//
// Single-threaded: one pool per thread (the io_context thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace halvoren::utils {

class ReadBufferPool {
 public:
  static constexpr size_t kBufferSize = 4096;
  // Spare buffers kept for reuse; more are freed (1 MiB at most kept idle).
  static constexpr size_t kMaxSpare = 256;

  using Buffer = std::unique_ptr<uint8_t[]>;

  // A buffer of kBufferSize bytes, reused when one is spare.
  static Buffer Take() {
    std::vector<Buffer>* spare = SpareOrNull();
    if (!spare || spare->empty()) return std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
    Buffer b = std::move(spare->back());
    spare->pop_back();
    return b;
  }

  // Returns a buffer from Take; `b` is left empty.
  static void Give(Buffer& b) {
    if (!b) return;
    std::vector<Buffer>* spare = SpareOrNull();
    if (spare && spare->size() < kMaxSpare) {
      spare->push_back(std::move(b));
    } else {
      b.reset();
    }
  }

 private:
  // The spare buffers of this thread. They are freed at thread exit; a
  // connection that outlives them (one owned by a static object, destroyed
  // after thread-local objects) frees its buffer instead of giving it back.
  struct SpareList {
    std::vector<Buffer> buffers;
    ~SpareList() { Gone() = true; }
  };
  static bool& Gone() {
    thread_local bool gone = false;  // trivially destructible: readable to the end
    return gone;
  }
  static std::vector<Buffer>* SpareOrNull() {
    if (Gone()) return nullptr;
    thread_local SpareList spare;
    return &spare.buffers;
  }
};

}  // namespace halvoren::utils
