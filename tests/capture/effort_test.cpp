// The choice of PNG effort from the uplink, and the run's estimate of the uplink.
#include "capture/effort.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestova {
namespace {

// The left half of a 3840x2160 monitor as it is sent.
constexpr std::int64_t SCREENSHOT = 1800 * 2025;

std::size_t index_of(const EncodeStrategy& s) { return static_cast<std::size_t>(&s - ENCODE_STRATEGIES.data()); }

TEST(EncodeStrategies, RunFromTheFastestToTheOneThatSendsTheFewestBytes) {
  ASSERT_GE(ENCODE_STRATEGIES.size(), 2u);
  for (std::size_t i = 1; i < ENCODE_STRATEGIES.size(); ++i) {
    EXPECT_GT(ENCODE_STRATEGIES[i].ms_per_megapixel, ENCODE_STRATEGIES[i - 1].ms_per_megapixel) << i;
    EXPECT_LT(ENCODE_STRATEGIES[i].bytes_per_pixel, ENCODE_STRATEGIES[i - 1].bytes_per_pixel) << i;
    EXPECT_NE(ENCODE_STRATEGIES[i].effort, ENCODE_STRATEGIES[i - 1].effort) << i;
  }
  for (const EncodeStrategy& s : ENCODE_STRATEGIES) EXPECT_EQ(strategy_named(s.name), &s);
  EXPECT_EQ(strategy_named("none such"), nullptr);
}

TEST(ChooseStrategy, TakesTheFastestOnAFastLine) {
  for (const double mbps : {200.0, 1000.0}) {
    for (const int workers : {1, 2, 8}) {
      EXPECT_EQ(index_of(choose_strategy(SCREENSHOT, mbps * 1e6, workers)), 0u) << mbps << " Mbit/s, " << workers;
    }
  }
}

TEST(ChooseStrategy, LeavesTheDeepestToSlowLinesEvenOnManyCores) {
  // The first press's assumption is a fast line: it never waits for the slowest encode.
  EXPECT_LT(index_of(choose_strategy(SCREENSHOT, FIRST_PRESS_UPLINK_BITS_PER_S, 8)), ENCODE_STRATEGIES.size() - 1);
  EXPECT_LT(index_of(choose_strategy(SCREENSHOT, FIRST_PRESS_UPLINK_BITS_PER_S, 2)), ENCODE_STRATEGIES.size() - 1);
}

TEST(ChooseStrategy, CountsMoreWorkersAsLessThanProportionallyFaster) {
  EXPECT_DOUBLE_EQ(speedup_over_two_cores(2), 1.0);
  EXPECT_LT(speedup_over_two_cores(1), 1.0);
  EXPECT_GT(speedup_over_two_cores(8), 2.0);
  EXPECT_LT(speedup_over_two_cores(8), 4.0) << "eight workers measured 2.4 to 2.9 times two";
  EXPECT_DOUBLE_EQ(speedup_over_two_cores(0), speedup_over_two_cores(1));
}

TEST(ChooseStrategy, TakesTheFewestBytesOnAVerySlowLine) {
  EXPECT_EQ(index_of(choose_strategy(SCREENSHOT, 1e6, 2)), ENCODE_STRATEGIES.size() - 1);
  EXPECT_EQ(index_of(choose_strategy(SCREENSHOT, 0.5e6, 2)), ENCODE_STRATEGIES.size() - 1);
}

TEST(ChooseStrategy, WorksHarderAsTheLineGetsSlowerAndTheCoresMore) {
  std::size_t last = 0;
  for (double mbps = 200; mbps >= 0.5; mbps *= 0.9) {
    const std::size_t chosen = index_of(choose_strategy(SCREENSHOT, mbps * 1e6, 2));
    EXPECT_GE(chosen, last) << mbps << " Mbit/s";
    last = chosen;
    // More cores make every effort cheaper, never the line faster.
    EXPECT_GE(index_of(choose_strategy(SCREENSHOT, mbps * 1e6, 8)), chosen) << mbps << " Mbit/s";
    // The costs grow with the picture alike: its size moves no boundary.
    EXPECT_EQ(index_of(choose_strategy(SCREENSHOT / 4, mbps * 1e6, 2)), chosen) << mbps << " Mbit/s";
  }
  EXPECT_EQ(last, ENCODE_STRATEGIES.size() - 1);
}

TEST(ChooseStrategy, StaysDefinedForDegenerateInput) {
  EXPECT_EQ(index_of(choose_strategy(0, 5e6, 2)), 0u) << "nothing to encode: nothing to save";
  EXPECT_LT(index_of(choose_strategy(SCREENSHOT, 0, 0)), ENCODE_STRATEGIES.size());
  EXPECT_LT(index_of(choose_strategy(-1, -1, -1)), ENCODE_STRATEGIES.size());
}

TEST(UplinkEstimate, AssumesTheFirstPressDefaultUntilAnUploadIsTimed) {
  UplinkEstimate estimate;
  EXPECT_EQ(estimate.bits_per_s(), FIRST_PRESS_UPLINK_BITS_PER_S);
  estimate.add(MIN_TIMED_UPLOAD_BYTES - 1, 1000.0);  // too small to tell
  estimate.add(700'000, 0.0);                        // the client could not time it
  estimate.add(700'000, -5.0);
  EXPECT_EQ(estimate.bits_per_s(), FIRST_PRESS_UPLINK_BITS_PER_S);
}

TEST(UplinkEstimate, TakesTheFirstUploadWholeAndMovesHalfwayToEachLaterOne) {
  UplinkEstimate estimate;
  estimate.add(700'000, 1'250'000.0);  // 10 Mbit/s
  EXPECT_DOUBLE_EQ(estimate.bits_per_s(), 10e6);
  estimate.add(MIN_TIMED_UPLOAD_BYTES, 250'000.0);  // 2 Mbit/s: one slow upload
  EXPECT_DOUBLE_EQ(estimate.bits_per_s(), 6e6);
  estimate.add(700'000, 750'000.0);
  EXPECT_DOUBLE_EQ(estimate.bits_per_s(), 6e6);
}

TEST(UplinkEstimate, StaysWithinTheSpeedsSeenWhenUploadsEndAtOnce) {
  UplinkEstimate estimate;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&estimate, t] {
      for (int i = 0; i < 1000; ++i) estimate.add(700'000, (t % 2 ? 1e6 : 3e6) / 8);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(estimate.bits_per_s(), 1e6);
  EXPECT_LE(estimate.bits_per_s(), 3e6);
}

TEST(UplinkEstimate, OfTheRunIsWhatTheModelClientsHookFeeds) {
  UplinkEstimate& run = run_uplink();
  EXPECT_EQ(&run, &run_uplink());
  note_model_upload(700'000, 500'000.0);
  EXPECT_DOUBLE_EQ(run.bits_per_s(), 4e6);
}

}  // namespace
}  // namespace kestova
