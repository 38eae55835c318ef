// What the fuzz targets of the live link share: a clock that moves only by the bot's own pauses,
// an observer that lets the login send its connected message, and the options of a bot that uses both.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "wechat/bot.h"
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

// Returns the options of a bot against the fuzz host on clock, its live link's thread kept in threads.
inline WeChatBot::Options live_options(Clock& clock, std::vector<std::thread>& threads, LinkObserver& observer) {
  WeChatBot::Options options;
  options.base = "https://ilink.fuzz.invalid";
  options.clock = &clock;
  options.spawn = [&threads](std::function<void()> f) { threads.emplace_back(std::move(f)); };
  options.observer = &observer;
  return options;
}

}  // namespace kestova::fuzz
