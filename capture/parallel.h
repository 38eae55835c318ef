// Work split over the machine's cores for the capture's image passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestova {

// Returns how many threads the image passes use: the cores this process may use (its affinity
// mask and CPU quota), at least 1, at most 8.
int worker_count();

// Runs work(i) for every i in [0, count) on the helper threads while the calling thread waits,
// and returns when all are done; after an exception no further item starts, and the first one is
// rethrown. The helpers (worker_count() of them) are started on first use and kept, so their
// buffers and compressors serve every later capture; they never keep the process alive.
void run_parallel(int count, const std::function<void(int)>& work);

// Scratch bytes a thread reuses from item to item: they grow to the largest size asked for,
// zeroed when they grow, and are never copied (what they held is not kept).
class ScratchBytes {
 public:
  std::uint8_t* get(std::size_t size) {
    if (size > size_) {
      data_.reset();
      data_ = std::make_unique<std::uint8_t[]>(size);
      size_ = size;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace kestova
