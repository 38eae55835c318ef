/*
 * Runs the Outbox against a simulated clock and a scripted service, to check the order, pacing,
 * retries and holding back of answers. A test takes a ticket with expect, hands over the pieces
 * with answer from a task on the clock, and waits for all tasks to end before it looks at what was
 * sent. Answers that go out after their caller has returned are counted through the late report.
 * The send, id and report callbacks run on task threads, so the records they share with the test
 * are guarded by one mutex.
 */
#include "wechat/outbox.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/app/sim_clock.h"

namespace kestova {
namespace {

using testing::SimClock;

struct Sent {
  // Seconds since the start of the run, taken as the send begins.
  double at;
  std::string text;
  std::string client_id;
};

// An outbox on a simulated clock whose sends take a second and end as results says.
class OutboxRun {
 public:
  // Runs with mutex_ held, so a replacement must not call sent() or texts(), which lock it again.
  // In return, its own counters need no lock.
  std::function<SendResult(const std::string& text)> result = [](const std::string&) { return SendResult::accepted; };

  OutboxRun() {
    // A new policy is still linking and would hold every answer, so the user writes first.
    outbox.with_policy([](LinkPolicy& p) {
      p.user_wrote(std::nullopt, 1.7e9 + 1000);
      return 0;
    });
  }

  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& s : sent()) out.push_back(s.text);
    return out;
  }
  int late_reported() {
    std::lock_guard lock(mutex_);
    return late_;
  }
  // Why answers still wait, as the last late report that left some waiting said.
  Hold late_reason() {
    std::lock_guard lock(mutex_);
    return late_reason_;
  }

  // Declared before outbox, which keeps its address, so the clock is built first and destroyed
  // last.
  SimClock clock;
  Outbox outbox{Outbox::Io{&clock,
                           SEND_PACE_S,
                           [this](const std::string& text, const std::string& client_id) {
                             SendResult r;
                             {
                               // The lock ends before the sleep, so other tasks can reach the
                               // records while simulated time passes.
                               std::lock_guard lock(mutex_);
                               sent_.push_back({clock.monotonic() - 1000, text, client_id});
                               r = result(text);
                             }
                             clock.sleep(0.2);
                             return SendOutcome{r, r == SendResult::accepted ? "" : "failed", 0};
                           },
                           [this] {
                             std::lock_guard lock(mutex_);
                             // Ids differ from call to call, so two sends with the same id show
                             // that the outbox reused it.
                             return "id" + std::to_string(++ids_);
                           },
                           [this](std::function<void()> f) { clock.spawn(std::move(f)); },
                           [this](int delivered, std::size_t still, Hold reason) {
                             std::lock_guard lock(mutex_);
                             late_ += delivered;
                             // A report that leaves nothing waiting keeps the earlier reason, so a
                             // test can still read it at the end.
                             if (still > 0) late_reason_ = reason;
                           },
                           {}}};

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
  int ids_ = 0;
  int late_ = 0;
  Hold late_reason_ = Hold::none;
};

// The later ticket's answer arrives first and goes out without waiting for the earlier one. The
// earlier answer, coming at 0.5 s, must wait until all three pieces are gone and not slip in
// between them.
TEST(Outbox, AnAnswersPiecesGoTogetherAndAtLeastASecondApart) {
  OutboxRun run;
  const auto first = run.outbox.expect();  // the earlier press
  const auto later = run.outbox.expect();
  // NOTE: both from one task: a spawn from the test's own thread may come after time has jumped.
  run.clock.spawn([&] {
    run.clock.spawn([&] { EXPECT_TRUE(run.outbox.answer(later, {"(1/3)", "(2/3)", "(3/3)"}).delivered); });
    run.clock.sleep(0.5);  // the earlier press's answer comes while the long one goes out
    EXPECT_TRUE(run.outbox.answer(first, {"答案 1"}).delivered);
  });
  ASSERT_TRUE(run.clock.wait_all_done());
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"(1/3)", "(2/3)", "(3/3)", "答案 1"}));
  const auto sent = run.sent();
  // Times are taken at the start of a send, so a gap holds the 0.2 s the send takes plus the pace.
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].at - sent[i - 1].at, SEND_PACE_S + 0.2);
}

TEST(Outbox, ATransportFailureIsTriedAgainOnATimerWithTheSameClientId) {
  OutboxRun run;
  int failures = 2;
  // The first two sends fail and the third is accepted.
  run.result = [&](const std::string&) { return failures-- > 0 ? SendResult::transport : SendResult::accepted; };
  const auto ticket = run.outbox.expect();
  Delivery first;
  run.clock.spawn([&] { first = run.outbox.answer(ticket, {"答案"}); });
  ASSERT_TRUE(run.clock.wait_all_done());
  // The caller hears at once that the answer waits; the timer sends it 5 s and then 10 s later.
  EXPECT_FALSE(first.delivered);
  EXPECT_EQ(first.reason, Hold::transport);
  const auto sent = run.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].client_id, sent[2].client_id);
  // The send takes 0.2 s and the pause starts when it fails, so the gaps are 5.2 s and then 10.2
  // s.
  EXPECT_NEAR(sent[1].at - sent[0].at, 0.2 + RETRY_FIRST_S, 0.01);
  EXPECT_NEAR(sent[2].at - sent[1].at, 0.2 + 2 * RETRY_FIRST_S, 0.01);
  EXPECT_EQ(run.late_reported(), 1);
  EXPECT_EQ(run.outbox.waiting(), 0u);
}

// Answer 1 fails at 0.2 s, and answer 2, handed over at 1 s, is held without being tried. At about
// 5.2 s the timer sends answer 1, and then answer 2 fails its own first try. The late report made
// then has one answer still waiting, for the timer.
TEST(Outbox, AnswersStillWaitingForTheRetryTimerAreSaidToWaitForItNotForTheUser) {
  OutboxRun run;
  std::map<std::string, int> tries;
  // Each answer fails once: the second on the timer's own pump, after the first went.
  run.result = [&](const std::string& text) {
    return ++tries[text] == 1 ? SendResult::transport : SendResult::accepted;
  };
  const auto first = run.outbox.expect();
  const auto second = run.outbox.expect();
  run.clock.spawn([&] {
    run.clock.spawn([&] { run.outbox.answer(first, {"答案 1"}); });
    run.clock.sleep(1);
    EXPECT_EQ(run.outbox.answer(second, {"答案 2"}).reason, Hold::transport);
  });
  ASSERT_TRUE(run.clock.wait_all_done());
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"答案 1", "答案 1", "答案 2", "答案 2"}));
  EXPECT_EQ(run.late_reported(), 2);
  EXPECT_EQ(run.late_reason(), Hold::transport) << "the timer sends by itself: nobody need write";
}

TEST(Outbox, WhatTheAllowanceCutsWaitsAndTheResultSaysWhichPiecesWent) {
  OutboxRun run;
  std::vector<std::string> pieces;
  // Two pieces more than the allowance of 10, which is where the 12 in the text comes from.
  for (int i = 1; i <= SEND_ALLOWANCE + 2; ++i) pieces.push_back("(" + std::to_string(i) + "/12)");
  const auto ticket = run.outbox.expect();
  Delivery d;
  run.clock.spawn([&] { d = run.outbox.answer(ticket, pieces); });
  ASSERT_TRUE(run.clock.wait_all_done());
  ASSERT_EQ(d.sent.size(), static_cast<std::size_t>(SEND_ALLOWANCE));
  // The tenth piece is the last the allowance lets through, so the request to write is added to
  // it, and sent lists the text as it really went out.
  EXPECT_EQ(d.sent.back(), pieces[SEND_ALLOWANCE - 1] + "\n\n" + KEEP_WRITING_TEXT);
  EXPECT_EQ(d.waiting, (std::vector<std::string>{"(11/12)", "(12/12)"}));
  EXPECT_EQ(d.reason, Hold::allowance);
  // A hint while the answer waits is left out.
  run.clock.spawn([&] { EXPECT_FALSE(run.outbox.extra("🤔")); });
  ASSERT_TRUE(run.clock.wait_all_done());

  // The user's new message renews the allowance, and the pump that follows sends the two held
  // pieces.
  run.outbox.with_policy([](LinkPolicy& p) {
    p.user_wrote(std::nullopt, 1.7e9 + 2000);
    return 0;
  });
  run.clock.spawn([&] { run.outbox.pump(); });
  ASSERT_TRUE(run.clock.wait_all_done());
  // Twelve texts are the twelve pieces, so the hint was dropped and not queued.
  EXPECT_EQ(run.texts().size(), static_cast<std::size_t>(SEND_ALLOWANCE + 2));
  // The report counts answers, not pieces: two late pieces complete one answer.
  EXPECT_EQ(run.late_reported(), 1);
}

}  // namespace
}  // namespace kestova
