#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "tests/fakes/fake_posthog.h"
#include "tests/telemetry/fast_clock.h"

namespace kestova::telemetry {
namespace {

using fakes::FakePostHog;
using nlohmann::json;
using Env = std::map<std::string, std::string>;

const bool curl_ready = (platform::http_global_init(), true);

const std::string TOKEN = "phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";
const std::string MACHINE_ID = "3f0a9c01b2d4e6f8a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718";
const std::string DISTINCT = "3F0A-9C01-B2D4-E6F8";
const json ANONYMOUS = {{"$process_person_profile", false}, {"$geoip_disable", true}};

EnvLookup lookup(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override { use_env({{"PH_TOKEN", TOKEN}, {"PH_HOST", fake.url()}}); }
  void TearDown() override { reset_for_testing(lookup({}), Settings{}, nullptr); }

  // Starts over from off, with settings from env alone (never from this build's baked values).
  void use_env(Env env) { reset_for_testing(lookup(std::move(env)), Settings{}, clock); }

  FakePostHog fake;
  std::shared_ptr<FastClock> clock = std::make_shared<FastClock>(100);
};

TEST_F(TelemetryTest, SendsEachCatalogueEventWithItsProperties) {
  init(MACHINE_ID, "1.1");
  track("wechat_login_failed", {{"reason", "二维码已过期"}});
  track("wechat_login_ok");
  track("hotkey_triggered");
  track("answer_sent");
  for (const char* stage : {"screenshot", "vlm", "wechat_send"}) {
    capture_exception(std::runtime_error(std::string("失败于 ") + stage), {{"stage", stage}});
  }
  ASSERT_TRUE(fake.wait_for_events(8, 10));
  shutdown();

  const auto events = fake.events();
  ASSERT_EQ(events.size(), 8u);
  const struct {
    const char* event;
    json properties;  // beside the two anonymity flags
  } expected[] = {
      {"client_started", {{"version", "1.1"}}}, {"wechat_login_failed", {{"reason", "二维码已过期"}}},
      {"wechat_login_ok", json::object()},      {"hotkey_triggered", json::object()},
      {"answer_sent", json::object()},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    json properties = expected[i].properties;
    properties.update(ANONYMOUS);
    EXPECT_EQ(events[i]["event"], expected[i].event);
    EXPECT_EQ(events[i]["properties"], properties) << expected[i].event;
  }
  const char* stages[] = {"screenshot", "vlm", "wechat_send"};
  for (std::size_t i = 0; i < 3; ++i) {
    const json& properties = events[5 + i]["properties"];
    EXPECT_EQ(events[5 + i]["event"], "$exception");
    EXPECT_EQ(properties["stage"], stages[i]);
    EXPECT_EQ(properties["$exception_level"], "error");
    EXPECT_EQ(properties["$exception_list"][0]["type"], "std::runtime_error");
    EXPECT_EQ(properties["$exception_list"][0]["value"], std::string("失败于 ") + stages[i]);
    EXPECT_EQ(properties["$process_person_profile"], false);
    EXPECT_EQ(properties["$geoip_disable"], true);
  }
  for (const auto& event : events) EXPECT_EQ(event["distinct_id"], DISTINCT);
}

TEST_F(TelemetryTest, TrackWithoutPropertiesSendsAnEmptyMapBesideTheAnonymityFlags) {
  init(MACHINE_ID, "");
  track("wechat_login_ok");
  ASSERT_TRUE(fake.wait_for_events(2, 10));
  const auto events = fake.events();
  EXPECT_EQ(events[0]["properties"],
            json({{"version", ""}, {"$process_person_profile", false}, {"$geoip_disable", true}}));
  EXPECT_EQ(events[1]["properties"], ANONYMOUS);
}

TEST_F(TelemetryTest, LowerAndUpperCaseIdentifiersGiveTheSameDistinctId) {
  init(MACHINE_ID, "1.1");
  ASSERT_TRUE(fake.wait_for_events(1, 10));
  use_env({{"PH_TOKEN", TOKEN}, {"PH_HOST", fake.url()}});
  std::string upper = MACHINE_ID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  init(upper, "1.1");
  ASSERT_TRUE(fake.wait_for_events(2, 10));
  const auto events = fake.events();
  EXPECT_EQ(events[0]["distinct_id"], DISTINCT);
  EXPECT_EQ(events[1]["distinct_id"], DISTINCT);
}

TEST_F(TelemetryTest, OffStaysOffAndSilent) {
  const fakes::RefusingPort unreachable;
  const struct {
    const char* name;
    Env env;
    std::string machine_id = MACHINE_ID;
    bool init = true;
  } cases[] = {
      {"no token", {{"PH_TOKEN", ""}, {"PH_HOST", fake.url()}}},
      {"no host", {{"PH_TOKEN", TOKEN}, {"PH_HOST", ""}}},
      {"malformed token", {{"PH_TOKEN", "phc_0123-4567"}, {"PH_HOST", fake.url()}}},
      {"unencrypted remote host", {{"PH_TOKEN", TOKEN}, {"PH_HOST", "http://eu.i.posthog.com"}}},
      {"DO_NOT_TRACK=1", {{"PH_TOKEN", TOKEN}, {"PH_HOST", fake.url()}, {"DO_NOT_TRACK", "1"}}},
      {"unreachable host", {{"PH_TOKEN", TOKEN}, {"PH_HOST", unreachable.url()}}},
      {"machine identifier not hexadecimal", {{"PH_TOKEN", TOKEN}, {"PH_HOST", fake.url()}}, "not-hex-at-all-xyz"},
      {"machine identifier too short", {{"PH_TOKEN", TOKEN}, {"PH_HOST", fake.url()}}, "3f0a9c01"},
      {"no init", {{"PH_TOKEN", TOKEN}, {"PH_HOST", fake.url()}}, MACHINE_ID, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_env(c.env);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    if (c.init) init(c.machine_id, "1.1");
    track("hotkey_triggered");
    capture_exception(std::runtime_error("boom"), {{"stage", "vlm"}});
    shutdown();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fake.requests().empty());
  }
}

TEST_F(TelemetryTest, TrackReturnsAtOnceAndShutdownKeepsItsBoundWhenTheServerNeverAnswers) {
  // Ten times real speed: the 5 s bound is half a second of real time, while a send that made
  // its caller wait would take the full 10 s request time-out.
  auto slow = std::make_shared<FastClock>(10);
  reset_for_testing(lookup({{"PH_TOKEN", TOKEN}, {"PH_HOST", fake.url()}}), Settings{}, slow);
  fake.hold();
  init(MACHINE_ID, "1.1");
  ASSERT_TRUE(fake.wait_for_requests(1, 10));

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    track("hotkey_triggered");
    capture_exception(std::runtime_error("boom"), {{"stage", "vlm"}});
  }
  EXPECT_LT(seconds_since(start), 2.0);

  const auto shutdown_start = std::chrono::steady_clock::now();
  shutdown();
  EXPECT_LT(seconds_since(shutdown_start), 3.0);
}

TEST_F(TelemetryTest, TheProcessEndsAtOnceWhileTheSenderIsStuckOnAServerThatNeverAnswers) {
  // A fresh process runs the whole test up to the exit, so the sender thread really is stuck.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fake.hold();
  init(MACHINE_ID, "1.1");
  ASSERT_TRUE(fake.wait_for_requests(1, 10));
  // exit(), unlike the program's _Exit(), also runs the destructors of the module's state; waiting
  // there for the sender would take at least the 10 s request time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        track("hotkey_triggered");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_LT(seconds_since(start), 5.0);
}

TEST_F(TelemetryTest, EventsFromEightThreadsArriveEachExactlyOnce) {
  init(MACHINE_ID, "1.1");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) track("hotkey_triggered", {{"n", std::to_string(t * 100 + i)}});
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(fake.wait_for_events(801, 20));
  shutdown();

  const auto events = fake.events();
  ASSERT_EQ(events.size(), 801u);
  std::set<std::string> numbers;
  std::set<std::string> uuids;
  for (const auto& event : events) {
    uuids.insert(event["uuid"].get<std::string>());
    if (event["event"] == "hotkey_triggered") numbers.insert(event["properties"]["n"].get<std::string>());
  }
  EXPECT_EQ(numbers.size(), 800u);
  EXPECT_EQ(uuids.size(), 801u);
}

}  // namespace
}  // namespace kestova::telemetry
