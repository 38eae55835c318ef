#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace kestova {

void Signal::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Signal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Signal::wait_for(double seconds) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
  return set_;
}

namespace {

class SystemClock final : public Clock {
 public:
  double monotonic() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  double wall() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
};

}  // namespace

Clock& system_clock() {
  // Never destroyed: detached threads may still read it while the process ends.
  static Clock* clock = new SystemClock;
  return *clock;
}

}  // namespace kestova
