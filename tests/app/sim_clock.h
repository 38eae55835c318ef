// A clock for tests whose time moves only when every thread taking part is waiting on it: then
// it jumps to the earliest deadline. A 30 s model call with hints at 8 s and 23 s runs in ms.
// Threads that take no part (the test's own, a bot's long poll) never hold time back, and their
// waits let it jump only while no thread taking part is running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"

namespace kestova::testing {

class SimClock final : public Clock {
 public:
  explicit SimClock(double start = 1000.0) : now_(start) {}

  double monotonic() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  double wall() override { return 1.7e9 + monotonic(); }
  void sleep(double seconds) override { wait_until(seconds, nullptr); }
  bool wait(Signal& signal, double seconds) override { return wait_until(seconds, &signal); }

  // Moves time forward from the test's own thread, which takes no part.
  void set_now(double t) {
    std::lock_guard lock(mutex_);
    now_ = t;
    cv_.notify_all();
  }

  // Moves time forward to t, never back, from the test's own thread.
  void advance_to(double t) {
    std::lock_guard lock(mutex_);
    if (t > now_) now_ = t;
    cv_.notify_all();
  }

  // Runs f on a detached thread that takes part in the clock until it returns.
  void spawn(std::function<void()> f) {
    {
      std::lock_guard lock(mutex_);
      ++active_;
      ++alive_;
    }
    std::thread([this, f = std::move(f)]() mutable {
      taking_part() = true;
      f();
      f = nullptr;  // ends the task's objects before the test may go on
      std::lock_guard lock(mutex_);
      --active_;
      --alive_;
      cv_.notify_all();
    }).detach();
  }

  // Blocks the test until every spawned thread has ended; false after real_seconds.
  bool wait_all_done(double real_seconds = 10) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(real_seconds), [this] { return alive_ == 0; });
  }

  int spawned_alive() {
    std::lock_guard lock(mutex_);
    return alive_;
  }

 private:
  bool wait_until(double seconds, Signal* signal) {
    std::unique_lock lock(mutex_);
    const double deadline = now_ + seconds;
    const auto mine = deadlines_.insert(deadline);
    const auto watched = signals_.insert(signal);
    const bool part = taking_part();
    if (part) --active_;
    bool set = false;
    for (;;) {
      // NOTE: the signal is looked at first, so a wait whose signal was set is reported as set
      // even when time jumped past its deadline meanwhile.
      if (signal && signal->is_set()) {
        set = true;
        break;
      }
      if (now_ >= deadline) break;
      // Every thread taking part waits: time jumps to the earliest deadline, and the lock is
      // released below so that its owner can wake.
      // NOTE: not while a waiter's signal is set: that waiter is about to run, and a jump now
      // would carry every other waiter past its deadline first.
      if (active_ <= 0 && *deadlines_.begin() > now_ && !any_signal_set()) {
        now_ = *deadlines_.begin();
        cv_.notify_all();
      }
      cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
    deadlines_.erase(mine);
    signals_.erase(watched);
    if (part) ++active_;
    return set;
  }

  bool any_signal_set() const {
    for (Signal* s : signals_) {
      if (s && s->is_set()) return true;
    }
    return false;
  }

  static bool& taking_part() {
    thread_local bool part = false;
    return part;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  double now_;
  int active_ = 0;
  int alive_ = 0;
  std::multiset<double> deadlines_;
  std::multiset<Signal*> signals_;  // of the threads waiting now
};

}  // namespace kestova::testing
