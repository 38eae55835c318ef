/*
 * Checks how PacedSender spaces and orders sends, on a simulated clock that makes start times
 * predictable. A test plans sends with send_at; finish then starts one simulated thread per plan,
 * waits for them and returns the sends in the order they began. The last test calls a sender
 * directly to see that an exception still leaves the pace in force.
 */
#include "wechat/sender.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/app/sim_clock.h"

namespace kestova {
namespace {

using Rank = PacedSender::Rank;
using testing::SimClock;

struct Sent {
  double at;
  std::string what;
};

// Sends from several simulated threads through one sender, each send taking some time.
class SenderRun {
 public:
  explicit SenderRun(double send_seconds) : send_seconds_(send_seconds) {}

  void send_at(double t, Rank rank, std::string what, std::uint64_t place = 0) {
    planned_.push_back([this, t, rank, what, place] {
      // Times are given on a scale that starts at 1000, so 1000.1 sleeps 0.1 s from the start of
      // the run.
      clock.sleep(t - 1000.0);
      sender.run(rank, place, [&] {
        {
          std::lock_guard lock(mutex_);
          // Recorded before the sleep below, so the time is when the send starts, not when it
          // ends.
          sent_.push_back({clock.monotonic() - 1000.0, what});
        }
        clock.sleep(send_seconds_);
        return 0;
      });
    });
  }
  std::vector<Sent> finish() {
    // One thread starts them all, so that time cannot move before the last has started.
    clock.spawn([this] {
      // The plans are moved out here, so finish works once per run.
      for (auto& f : planned_) clock.spawn(std::move(f));
    });
    EXPECT_TRUE(clock.wait_all_done());
    std::lock_guard lock(mutex_);
    return sent_;
  }

  SimClock clock;
  PacedSender sender{clock, SEND_PACE_S};

 private:
  const double send_seconds_;
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<std::function<void()>> planned_;
};

TEST(PacedSender, KeepsASecondBetweenTheEndOfOneSendAndTheStartOfTheNext) {
  SenderRun run(0.25);
  for (int i = 0; i < 4; ++i) run.send_at(1000.0 + 0.01 * i, Rank::answer, "a" + std::to_string(i));
  const auto sent = run.finish();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_DOUBLE_EQ(sent[0].at, 0.0);
  // 0.25 s of sending plus the 1 s pace gives 1.25 s from start to start.
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_DOUBLE_EQ(sent[i].at - sent[i - 1].at, 1.25);
  EXPECT_EQ(sent[3].what, "a3") << "sends of one rank keep their order";
}

TEST(PacedSender, ASendLongAfterThePreviousOneGoesAtOnce) {
  SenderRun run(0.1);
  run.send_at(1000.0, Rank::answer, "first");
  run.send_at(1010.0, Rank::extra, "much later");
  const auto sent = run.finish();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_DOUBLE_EQ(sent[1].at, 10.0);
}

TEST(PacedSender, WaitingSendsGoMostUrgentFirst) {
  SenderRun run(0.5);
  run.send_at(1000.0, Rank::message, "busy");  // holds the turn while the others arrive
  run.send_at(1000.1, Rank::extra, "hint");
  run.send_at(1000.2, Rank::answer, "answer of press 3", 3);
  run.send_at(1000.3, Rank::late_answer, "late");
  run.send_at(1000.4, Rank::answer, "answer of press 2", 2);
  std::vector<std::string> order;
  for (const auto& s : run.finish()) order.push_back(s.what);
  // "busy" ends at 0.5 s and the pace runs to 1.5 s, by when the other four are waiting. Rank
  // decides first; between the two answers the lower place, 2, wins although it arrived later.
  EXPECT_EQ(order, (std::vector<std::string>{"busy", "late", "answer of press 2", "answer of press 3", "hint"}));
}

TEST(PacedSender, AFailedSendStillEndsItsTurn) {
  SimClock clock;
  PacedSender sender(clock, SEND_PACE_S);
  EXPECT_THROW(sender.run(Rank::answer, []() -> int { throw std::runtime_error("down"); }), std::runtime_error);
  // The failed send took no simulated time, so the next wait is the whole pace.
  const double before = clock.monotonic();
  EXPECT_EQ(sender.run(Rank::answer, [] { return 7; }), 7);
  EXPECT_DOUBLE_EQ(clock.monotonic() - before, SEND_PACE_S) << "paced after the failed send";
}

}  // namespace
}  // namespace kestova
