// The work split of the image passes: every item once, errors back to the caller, and calls
// from several threads at once (captures may overlap).
#include "capture/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestova {
namespace {

TEST(RunParallel, RunsEveryItemExactlyOnce) {
  for (const int count : {0, 1, 2, 7, 100}) {
    std::vector<std::atomic<int>> runs(count);
    run_parallel(count, [&](int i) { ++runs[i]; });
    for (int i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i << " of " << count;
  }
}

TEST(RunParallel, RethrowsTheErrorAndStartsNoItemAfterIt) {
  // NOTE: enough slow items that the other helpers cannot run through all of them while the
  // failing one unwinds, even on a loaded machine or under a sanitizer (20 s of sleeps).
  constexpr int ITEMS = 20000;
  std::atomic<int> started{0};
  EXPECT_THROW(run_parallel(ITEMS,
                            [&](int i) {
                              ++started;
                              if (i == 3) throw std::runtime_error("item 3");
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            }),
               std::runtime_error);
  // Items already taken by other threads may finish; the rest never start.
  EXPECT_LT(started.load(), ITEMS / 2);
}

TEST(RunParallel, ItemsRunOnKeptHelpersWhileTheCallerWaits) {
  // A capture's thread is new for every press: the work must go to threads that stay.
  std::set<std::thread::id> callers, workers;
  std::mutex mutex;
  for (int call = 0; call < 3; ++call) {
    std::thread([&] {
      {
        const std::lock_guard lock(mutex);
        callers.insert(std::this_thread::get_id());
      }
      run_parallel(8, [&](int) {
        const std::lock_guard lock(mutex);
        workers.insert(std::this_thread::get_id());
      });
    }).join();
  }
  for (const auto& id : callers) EXPECT_EQ(workers.count(id), 0u);
  EXPECT_LE(workers.size(), static_cast<std::size_t>(worker_count())) << "the same helpers serve every call";
}

TEST(RunParallel, ACallFromInsideAnItemCompletes) {
  std::atomic<int> inner{0};
  run_parallel(4, [&](int) { run_parallel(4, [&](int) { ++inner; }); });
  EXPECT_EQ(inner.load(), 16);
}

TEST(RunParallel, CallsFromSeveralThreadsAtOnceAllComplete) {
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) run_parallel(16, [&](int i) { total += i; });
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 4L * 20 * (15 * 16 / 2));
}

}  // namespace
}  // namespace kestova
