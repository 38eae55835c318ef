// What the fuzz targets of the live link share: a clock that moves only by the bot's own pauses,
// and an observer that lets the login send its connected message.
#pragma once

#include <mutex>
#include <string>

#include "platform/clock.h"
#include "wechat/link_observer.h"

namespace kestova::fuzz {

// Time that moves only by the bot's own pauses, safe for the live link's thread.
class PausedClock final : public Clock {
 public:
  double monotonic() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  double wall() override { return 1.75e9 + monotonic(); }
  void sleep(double seconds) override {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  bool wait(Signal& signal, double seconds) override {
    if (signal.wait_for(0.001)) return true;
    sleep(seconds);
    return signal.is_set();
  }

 private:
  std::mutex mutex_;
  double now_ = 0;
};

// Lets the login send its connected message, as the program's does; shows nothing.
class ConnectedObserver final : public LinkObserver {
 public:
  std::string connected_message() override { return "connected"; }
};

}  // namespace kestova::fuzz
