#include "wechat/typing.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/app/sim_clock.h"

namespace kestova {
namespace {

using testing::SimClock;

// An indicator on a simulated clock whose service calls are recorded with their times.
class Phone {
 public:
  std::string chat = "ctx-1";
  int refuse_sends = 0;     // sends refused before one is taken
  int failing_fetches = 0;  // fetches that throw before one works
  SimClock clock;
  TypingIndicator typing{io()};

  // Each call as "t status ticket" or "t fetch chat", t relative to the start.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Runs one model call of seconds on a task thread, the indicator begun and ended around it.
  void model_call(double seconds) {
    clock.spawn([this, seconds] {
      typing.begin();
      clock.sleep(seconds);
      typing.end();
    });
  }
  void finish() { ASSERT_TRUE(clock.wait_all_done()) << "the indicator's thread did not end"; }

 private:
  TypingIndicator::Io io() {
    TypingIndicator::Io io;
    io.clock = &clock;
    io.chat = [this] {
      std::lock_guard lock(mutex_);
      return chat;
    };
    io.fetch_ticket = [this](const std::string& context) {
      record("fetch " + context);
      std::lock_guard lock(mutex_);
      if (failing_fetches > 0) {
        --failing_fetches;
        throw std::runtime_error("connection refused");
      }
      return "ticket-" + std::to_string(++tickets_) + "-" + context;
    };
    io.send = [this](const std::string& ticket, TypingStatus status) {
      record(std::to_string(static_cast<int>(status)) + " " + ticket);
      std::lock_guard lock(mutex_);
      if (refuse_sends > 0) {
        --refuse_sends;
        return false;
      }
      return true;
    };
    io.spawn = [this](std::function<void()> f) { clock.spawn(std::move(f)); };
    return io;
  }

  void record(const std::string& what) {
    const double t = clock.monotonic() - 1000.0;
    std::lock_guard lock(mutex_);
    calls_.push_back(std::to_string(static_cast<int>(t)) + " " + what);
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  int tickets_ = 0;
};

TEST(TypingIndicator, ShowsEveryFiveSecondsWhileTheCallRunsAndEndsWhenItEnds) {
  Phone phone;
  phone.model_call(12);
  phone.finish();
  EXPECT_EQ(phone.calls(), (std::vector<std::string>{"0 fetch ctx-1", "0 1 ticket-1-ctx-1", "5 1 ticket-1-ctx-1",
                                                     "10 1 ticket-1-ctx-1", "12 2 ticket-1-ctx-1"}));
}

TEST(TypingIndicator, OverlappingCallsShowItOnceAndEndItWithTheLastOne) {
  Phone phone;
  // NOTE: both calls start from a task: a spawn from the test's own thread may come after time
  // has already jumped.
  phone.clock.spawn([&] {
    phone.model_call(7);
    phone.clock.sleep(3);
    phone.model_call(6);  // from 3 s to 9 s
  });
  phone.finish();
  EXPECT_EQ(phone.calls(), (std::vector<std::string>{"0 fetch ctx-1", "0 1 ticket-1-ctx-1", "5 1 ticket-1-ctx-1",
                                                     "9 2 ticket-1-ctx-1"}));
}

TEST(TypingIndicator, ARefusedTicketIsFetchedAgainOnceAndAFailedFetchWaitsForTheNextRenewal) {
  Phone phone;
  phone.refuse_sends = 1;
  phone.model_call(6);
  phone.finish();
  EXPECT_EQ(phone.calls(),
            (std::vector<std::string>{"0 fetch ctx-1", "0 1 ticket-1-ctx-1", "0 fetch ctx-1", "0 1 ticket-2-ctx-1",
                                      "5 1 ticket-2-ctx-1", "6 2 ticket-2-ctx-1"}));
  Phone offline;
  offline.failing_fetches = 1;
  offline.model_call(7);
  offline.finish();
  EXPECT_EQ(offline.calls(),
            (std::vector<std::string>{"0 fetch ctx-1", "5 fetch ctx-1", "5 1 ticket-1-ctx-1", "7 2 ticket-1-ctx-1"}));
}

TEST(TypingIndicator, ANewContextTokenGetsATicketOfItsOwn) {
  Phone phone;
  phone.model_call(1);
  phone.finish();
  phone.chat = "ctx-2";
  phone.model_call(1);
  phone.finish();
  EXPECT_EQ(phone.calls(), (std::vector<std::string>{"0 fetch ctx-1", "0 1 ticket-1-ctx-1", "1 2 ticket-1-ctx-1",
                                                     "1 fetch ctx-2", "1 1 ticket-2-ctx-2", "2 2 ticket-2-ctx-2"}));
}

TEST(TypingIndicator, ShowsNothingWithoutAChatAndEndsWhatItShowedWhenStopped) {
  Phone unlinked;
  unlinked.chat.clear();
  unlinked.model_call(6);
  unlinked.finish();
  EXPECT_TRUE(unlinked.calls().empty());

  Phone phone;
  phone.clock.spawn([&] {
    phone.typing.begin();
    phone.clock.sleep(2);
    phone.typing.stop();  // the program ends while the model still thinks
  });
  phone.finish();
  EXPECT_EQ(phone.calls(), (std::vector<std::string>{"0 fetch ctx-1", "0 1 ticket-1-ctx-1", "2 2 ticket-1-ctx-1"}));
}

}  // namespace
}  // namespace kestova
