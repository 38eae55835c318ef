#include "app/kept_shots.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/vlm.h"
#include "platform/quoted_error.h"
#include "sim_clock.h"

namespace kestova {
namespace {

using testing::SimClock;

// Keeps a shot at now with the picture text; returns its number.
std::size_t keep(KeptShots& shots, double now, const std::string& image) {
  KeptShots::Reserved reserved = shots.reserve(now);
  if (!reserved.shot) return 0;
  KeptShots::fill(*reserved.shot, image);
  return reserved.number;
}

std::vector<std::string> texts(const Pictures& pictures) {
  std::vector<std::string> out;
  for (const auto& p : pictures) out.push_back(*p);
  return out;
}

TEST(KeptShots, GivesTheShotsBackInTheOrderTakenAndKeepsNoneAfterwards) {
  KeptShots shots;
  SimClock clock;
  EXPECT_EQ(keep(shots, 1000, "A"), 1u);
  EXPECT_EQ(keep(shots, 1001, "B"), 2u);
  const KeptShots::Taken taken = shots.take(1002);
  EXPECT_EQ(texts(pictures_of(taken, clock)), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(taken.expired, 0u);
  EXPECT_EQ(shots.size(), 0u);
  EXPECT_TRUE(shots.take(1003).shots.empty()) << "a second question asks about nothing kept";
}

TEST(KeptShots, ReservesInPressOrderWhateverOrderTheCapturesEndIn) {
  KeptShots shots;
  SimClock clock;
  const auto first = shots.reserve(1000);
  const auto second = shots.reserve(1001);
  KeptShots::fill(*second.shot, "B");
  KeptShots::fill(*first.shot, "A");
  EXPECT_EQ(texts(pictures_of(shots.take(1002), clock)), (std::vector<std::string>{"A", "B"}));
}

TEST(KeptShots, AQuestionWaitsForACaptureStillRunningAndLeavesOutOneThatFailed) {
  KeptShots shots;
  SimClock clock;
  const auto running = shots.reserve(1000);
  const auto failing = shots.reserve(1000.5);
  const KeptShots::Taken taken = shots.take(1001);
  clock.spawn([&] {
    clock.sleep(0.2);
    KeptShots::fill(*running.shot, "A");
    shots.abandon(failing.shot);
  });
  EXPECT_EQ(texts(pictures_of(taken, clock)), (std::vector<std::string>{"A"}));
  ASSERT_TRUE(clock.wait_all_done());
}

TEST(KeptShots, HoldsAtMostThreeSoThatTheQuestionsOwnPictureMakesFour) {
  KeptShots shots;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(keep(shots, 1000 + i, std::to_string(i)), static_cast<std::size_t>(i + 1));
  const KeptShots::Reserved refused = shots.reserve(1010);
  EXPECT_EQ(refused.shot, nullptr) << "a keep past the limit replaces nothing";
  EXPECT_EQ(refused.number, MAX_KEPT_SHOTS);
  EXPECT_EQ(shots.size(), MAX_KEPT_SHOTS);
  EXPECT_EQ(MAX_KEPT_SHOTS + 1, MAX_PICTURES);
  // A failed capture gives its place back.
  KeptShots more;
  const auto failed = more.reserve(0);
  more.abandon(failed.shot);
  EXPECT_EQ(more.size(), 0u);
}

TEST(KeptShots, DropsShotsOlderThanTenMinutesAtTheNextPressAndFreesThem) {
  struct Case {
    const char* name;
    double taken_at[2];
    double press_at;
    bool keeping_press;
    std::size_t dropped;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"both young", {0, 100}, KEPT_SHOT_MAX_AGE_S, false, 0, {"0", "1"}},
      {"the first just past ten minutes", {0, 100}, KEPT_SHOT_MAX_AGE_S + 0.5, false, 1, {"1"}},
      {"both old", {0, 100}, KEPT_SHOT_MAX_AGE_S + 101, false, 2, {}},
      {"a keeping press drops them too", {0, 100}, KEPT_SHOT_MAX_AGE_S + 101, true, 2, {"new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptShots shots;
    SimClock clock;
    std::weak_ptr<const std::string> first;
    for (int i = 0; i < 2; ++i) {
      const auto reserved = shots.reserve(c.taken_at[i]);
      KeptShots::fill(*reserved.shot, std::to_string(i));
      if (i == 0) first = reserved.shot->image;
    }
    std::size_t dropped = 0;
    if (c.keeping_press) {
      const auto reserved = shots.reserve(c.press_at);
      KeptShots::fill(*reserved.shot, "new");
      dropped = reserved.expired;
      EXPECT_EQ(reserved.number, 1u) << "the new shot counts from one again";
    }
    KeptShots::Taken taken = shots.take(c.press_at);
    if (!c.keeping_press) dropped = taken.expired;
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(texts(pictures_of(taken, clock)), c.left);
    taken = {};
    EXPECT_TRUE(first.expired()) << "no kept picture stays in memory past its question or its drop";
  }
}

TEST(KeptShots, GivesBackTakenShotsBeforeTheOnesKeptSinceWithinTheLimit) {
  KeptShots shots;
  SimClock clock;
  keep(shots, 0, "A");
  keep(shots, 1, "B");
  const KeptShots::Taken taken = shots.take(2);
  keep(shots, 3, "C");
  keep(shots, 4, "D");
  shots.give_back(taken);
  EXPECT_EQ(texts(pictures_of(shots.take(5), clock)), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(ShotsText, FillsTheCountAndTheHotkey) {
  EXPECT_EQ(shots_text(SHOT_KEPT_LINE, 2, "Alt+Q"), "已暂存第 2 张截图（按 Alt+Q 提问）");
  EXPECT_EQ(shots_text(SHOTS_EXPIRED_LINE, 3), "已丢弃 3 张暂存超过 10 分钟的截图");
}

// Returns the message of the error that rethrow_model_failure raises for error and that many
// pictures; reported gets what a report of it carries.
template <class Error>
std::string rethrown(const Error& error, std::size_t pictures, std::string* reported = nullptr) {
  try {
    rethrow_model_failure(std::make_exception_ptr(error), pictures);
  } catch (const std::exception& e) {
    if (reported) *reported = unquoted_message(e);
    return e.what();
  }
}

TEST(RethrowModelFailure, SaysSoWhenAServiceRefusesTheNumberOfPicturesAndOnlyThen) {
  const std::string vllm = "At most 1 image(s) may be provided in one request.";
  const Quoted<VlmError> refused("HTTP 400: 请求被拒绝；服务返回: ", vllm);
  std::string reported;
  EXPECT_EQ(rethrown(refused, 3, &reported),
            "模型服务可能不接受一次 3 张图片（请少暂存几张，或换用支持多图的模型/服务）: HTTP 400: "
            "请求被拒绝；服务返回: " +
                vllm);
  EXPECT_EQ(reported,
            "模型服务可能不接受一次 3 张图片（请少暂存几张，或换用支持多图的模型/服务）: HTTP 400: "
            "请求被拒绝；服务返回: ")
      << "a report still stops where the service's reply begins";
  EXPECT_EQ(rethrown(refused, 1), std::string(refused.what())) << "one picture is no count to refuse";
  const VlmError busy("HTTP 500: 模型服务暂时出错，请稍后再试");
  EXPECT_EQ(rethrown(busy, 3), busy.what());
  const std::runtime_error network("Couldn't connect to server");
  EXPECT_EQ(rethrown(network, 3), network.what());
  // A body too large for a proxy, and a context that the pictures overflow, are the count too.
  for (const char* refusal :
       {"HTTP 413: 请求体太大", "HTTP 400: 服务返回: the request exceeds the available context size, try increasing it",
        "HTTP 400: 服务返回: This model's maximum context length is 4096 tokens."}) {
    EXPECT_EQ(rethrown(VlmError(refusal), 2).rfind("模型服务可能不接受一次 2 张图片", 0), 0u) << refusal;
  }
}

}  // namespace
}  // namespace kestova
