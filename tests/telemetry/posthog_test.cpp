#include "telemetry/posthog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/vlm.h"
#include "platform/http.h"
#include "tests/fakes/fake_posthog.h"
#include "tests/telemetry/fast_clock.h"
#include "wechat/bot.h"

namespace kestova::telemetry {
namespace {

using fakes::FakePostHog;
using nlohmann::json;

const bool curl_ready = (platform::http_global_init(), true);

const std::string TOKEN = "phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";
const std::string DISTINCT = "3F0A-9C01-B2D4-E6F8";
const std::regex ISO_MILLIS(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::set<std::string> keys(const json& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object.items()) out.insert(key);
  return out;
}

std::set<std::string> without(std::set<std::string> set, const std::set<std::string>& drop) {
  for (const auto& key : drop) set.erase(key);
  return set;
}

class PostHogClientTest : public ::testing::Test {
 protected:
  PostHogOptions options() const {
    PostHogOptions o;
    o.token = TOKEN;
    o.host = fake.url();
    o.clock = clock;
    return o;
  }

  FakePostHog fake;
  std::shared_ptr<FastClock> clock = std::make_shared<FastClock>(100);
};

TEST_F(PostHogClientTest, PostsEventsToBatchWithTheEnvelopeAndTheEventFields) {
  PostHogClient client(options());
  client.capture("client_started", DISTINCT, {{"version", "1.1"}});
  client.capture("hotkey_triggered", DISTINCT, {});
  ASSERT_TRUE(fake.wait_for_events(2, 10));

  for (const auto& request : fake.requests()) {
    EXPECT_EQ(request.path, "/batch/");
    EXPECT_EQ(request.content_type, "application/json");
    EXPECT_EQ(keys(request.json), (std::set<std::string>{"api_key", "batch", "sent_at"}));
    EXPECT_EQ(request.json["api_key"], TOKEN);
    EXPECT_TRUE(std::regex_match(request.json["sent_at"].get<std::string>(), ISO_MILLIS)) << request.json["sent_at"];
  }
  const auto events = fake.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(keys(event), (std::set<std::string>{"event", "distinct_id", "properties", "timestamp", "uuid"}));
    EXPECT_EQ(event["distinct_id"], DISTINCT);
    EXPECT_TRUE(std::regex_match(event["timestamp"].get<std::string>(), ISO_MILLIS)) << event["timestamp"];
    EXPECT_TRUE(std::regex_match(event["uuid"].get<std::string>(), UUID_V4)) << event["uuid"];
  }
  EXPECT_EQ(events[0]["event"], "client_started");
  EXPECT_EQ(events[0]["properties"],
            json({{"version", "1.1"}, {"$process_person_profile", false}, {"$geoip_disable", true}}));
  EXPECT_EQ(events[1]["event"], "hotkey_triggered");
  EXPECT_EQ(events[1]["properties"], json({{"$process_person_profile", false}, {"$geoip_disable", true}}));
  EXPECT_NE(events[0]["uuid"], events[1]["uuid"]);
}

TEST_F(PostHogClientTest, KeepsEveryEventAnonymousWhateverItsPropertiesSay) {
  PostHogClient client(options());
  client.capture("answer_sent", DISTINCT, {{"$process_person_profile", "true"}, {"$geoip_disable", "false"}});
  ASSERT_TRUE(fake.wait_for_events(1, 10));
  EXPECT_EQ(fake.events()[0]["properties"], json({{"$process_person_profile", false}, {"$geoip_disable", true}}));
}

TEST_F(PostHogClientTest, ReportsAnExceptionWithItsTypeMessageAndMechanism) {
  PostHogClient client(options());
  client.capture_exception(platform::HttpError("连接被拒绝"), DISTINCT, {{"stage", "vlm"}});
  ASSERT_TRUE(fake.wait_for_events(1, 10));
  const json event = fake.events()[0];
  EXPECT_EQ(event["event"], "$exception");
  EXPECT_EQ(event["properties"],
            json({
                {"$exception_list",
                 {{{"type", "kestova::platform::HttpError"},
                   {"value", "连接被拒绝"},
                   {"mechanism", {{"type", "generic"}, {"handled", true}, {"synthetic", false}}}}}},
                {"$exception_level", "error"},
                {"stage", "vlm"},
                {"$process_person_profile", false},
                {"$geoip_disable", true},
            }));
}

// Wall time that moves only by the bot's own pauses.
class PausedClock final : public Clock {
 public:
  double monotonic() override { return now_; }
  double wall() override { return 1.75e9 + now_; }
  void sleep(double seconds) override { now_ += seconds; }

 private:
  double now_ = 0;
};

// Returns what call throws.
template <typename F>
std::exception_ptr thrown_by(F call) {
  try {
    call();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Returns the error of a bot whose login (and then one send of the answer) meets these replies:
// the QR reply, the status reply, and the reply to the send of the answer.
std::exception_ptr bot_failure(const std::string& qr, const std::string& status, const std::string& refusal) {
  PausedClock clock;
  WeChatBot::Options options;
  options.base = "https://ilink.test.invalid";
  options.clock = &clock;
  options.transport.post = [&](const std::string& url, const platform::HttpHeaders&, const std::string&,
                               std::chrono::milliseconds) {
    if (url.find("get_bot_qrcode") != std::string::npos) return platform::HttpResponse{200, qr};
    if (url.find("getupdates") != std::string::npos) {
      return platform::HttpResponse{
          200, R"({"msgs": [{"from_user_id": "u@im.wechat", "message_type": 1, "context_token": "ctx"}]})"};
    }
    // A bot without an observer sends no connected message: the first send is the answer.
    return platform::HttpResponse{200, refusal};
  };
  options.transport.get = [&](const std::string&, const platform::HttpHeaders&, std::chrono::milliseconds) {
    return platform::HttpResponse{200, status};
  };
  WeChatBot bot(options);
  return thrown_by([&] {
    bot.login();
    bot.send_text("答案是 B，因为……");
  });
}

TEST_F(PostHogClientTest, ReportsAFailureOnlyUpToTheReplyItQuotes) {
  const std::string qr_ok = R"({"qrcode": "q1", "qrcode_img_content": "q"})";
  const std::string confirmed = R"({"status": "confirmed", "bot_token": "tok", "ilink_user_id": "u@im.wechat"})";
  const std::string long_broken = "{\"" + std::string(700, 'x') + "答案\x01\"}";
  const struct {
    const char* name;
    std::exception_ptr error;
    std::string type;  // the end of the reported type
    std::string value;
    std::string quoted;  // a part of the quote, which the console line keeps
  } cases[] = {
      {"the model's reply of another shape",
       thrown_by([] { answer_from_reply(200, R"({"choices": [], "reasoning": "答案是 B"})", "sk-k"); }),
       "kestova::VlmError", "响应格式异常: ", "答案是 B"},
      {"the model's refusal", thrown_by([] { answer_from_reply(500, "答案是 B", "sk-k"); }), "kestova::VlmError",
       "HTTP 500: 模型服务暂时出错，请稍后再试；服务返回: ", "答案是 B"},
      {"the model's reply that is not JSON", thrown_by([&] { answer_from_reply(200, long_broken, "sk-k"); }),
       "kestova::VlmError",
       "模型服务的回复不是 JSON，请检查 VLM_BASE_URL 是否为 OpenAI 兼容接口的地址（通常以 /v1 结尾）；回复开头: ",
       "xxxxx"},
      {"the model's refusal to answer", thrown_by([] {
         answer_text(VlmReply{nullptr, "stop", "答案是 B"});
       }),
       "kestova::VlmError", "模型拒绝回答: ", "答案是 B"},
      {"the reader's own error", thrown_by([] { const auto parsed = nlohmann::json::parse("{\"答案\x01\"}"); }),
       "::parse_error",
       "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing object key - "
       "invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '",
       "答案"},
      {"the iLink service's refusal echoing the answer", thrown_by([] {
         IlinkTransport transport;
         transport.post = [](const std::string&, const platform::HttpHeaders&, const std::string&,
                             std::chrono::milliseconds) {
           return platform::HttpResponse{500, "echo: 答案是 B"};
         };
         _post("ilink/bot/sendmessage", nullptr, "tok", CALL_TIMEOUT, "https://x.invalid", transport);
       }),
       "kestova::IlinkError", "微信接口 ilink/bot/sendmessage HTTP 500: ", "答案是 B"},
      {"a QR reply without content", bot_failure(R"({"qrcode": "q1", "echo": "wxid_user"})", confirmed, ""),
       "kestova::WeChatError", "获取二维码失败: ", "wxid_user"},
      {"a confirmation without token",
       bot_failure(qr_ok, R"({"status": "confirmed", "ilink_user_id": "wxid_user@im.wechat"})", ""),
       "kestova::WeChatError", "扫码确认成功但未返回 token: ", "wxid_user@im.wechat"},
      {"a refused send echoing the answer",
       bot_failure(qr_ok, confirmed, R"({"ret": -2, "msg": {"text": "答案是 B，因为……"}})"), "kestova::WeChatError",
       "微信发送失败 ret=-2: ", "答案是 B"},
      {"a failure that quotes nothing", thrown_by([] { throw platform::HttpError("Could not resolve host: x"); }),
       "kestova::platform::HttpError", "Could not resolve host: x", ""},
  };
  PostHogClient client(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.error);
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.quoted), std::string::npos) << e.what();
      client.capture_exception(e, DISTINCT, {{"stage", c.name}});
    }
  }
  ASSERT_TRUE(fake.wait_for_events(std::size(cases), 10));
  const auto events = fake.events();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json& reported = events[i]["properties"]["$exception_list"][0];
    EXPECT_THAT(reported["type"].get<std::string>(), ::testing::EndsWith(cases[i].type));
    EXPECT_EQ(reported["value"], cases[i].value);
  }
}

TEST_F(PostHogClientTest, ReplacesBrokenUtf8InAMessageInsteadOfLosingTheReport) {
  PostHogClient client(options());
  client.capture_exception(std::runtime_error("cut \xE5\x85"), DISTINCT, {{"stage", "wechat_send"}});
  ASSERT_TRUE(fake.wait_for_events(1, 10));
  EXPECT_EQ(fake.events()[0]["properties"]["$exception_list"][0]["value"], "cut \xEF\xBF\xBD");
}

TEST_F(PostHogClientTest, RetriesNetworkLikeFailuresWithGrowingPausesAndDropsOtherRejections) {
  const struct {
    const char* name;
    std::vector<int> statuses;
    std::size_t requests;
    bool delivered;
  } cases[] = {
      {"accepted at once", {}, 1, true},
      {"server errors until the last try", {500, 502, 503}, 4, true},
      {"408, then accepted", {408}, 2, true},
      {"429, then accepted", {429}, 2, true},
      {"server errors on every try", {500, 502, 503, 504}, 4, false},
      {"400", {400}, 1, false},
      {"401", {401}, 1, false},
      {"413", {413}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePostHog server;
    auto pauses = std::make_shared<FastClock>(100);
    PostHogOptions o = options();
    o.host = server.url();
    o.clock = pauses;
    PostHogClient client(o);

    server.push_statuses(c.statuses);
    client.capture("hotkey_triggered", DISTINCT, {});
    ASSERT_TRUE(server.wait_for_requests(c.requests, 10));
    // A probe behind it shows that the first batch is done with: no further try comes.
    client.capture("probe", DISTINCT, {});
    ASSERT_TRUE(server.wait_for_events(c.delivered ? 2 : 1, 10));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests + 1);
    for (std::size_t i = 1; i < c.requests; ++i) EXPECT_EQ(requests[i].json["batch"], requests[0].json["batch"]);
    EXPECT_EQ(requests.back().json["batch"][0]["event"], "probe");
    EXPECT_EQ(server.events().size(), c.delivered ? 2u : 1u);

    const auto waits = pauses->pauses();
    ASSERT_EQ(waits.size(), c.requests - 1);
    for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_GT(waits[i], waits[i - 1]);
  }
}

TEST_F(PostHogClientTest, RetriesAnUnreachableHostThreeTimesWithGrowingPauses) {
  const fakes::RefusingPort refusing;
  PostHogOptions o = options();
  o.host = refusing.url();
  PostHogClient client(o);
  client.capture("hotkey_triggered", DISTINCT, {});
  for (int i = 0; i < 1000 && clock->pauses().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Far longer than the fourth pause would be on this clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto waits = clock->pauses();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_LT(waits[0], waits[1]);
  EXPECT_LT(waits[1], waits[2]);
}

TEST_F(PostHogClientTest, ShutdownWaitsOutNoRetryPauseOnceTheHostProvesUnreachable) {
  const fakes::RefusingPort refusing;
  auto real_time = std::make_shared<FastClock>(1);
  PostHogOptions o = options();
  o.host = refusing.url();
  o.clock = real_time;
  PostHogClient client(o);
  client.capture("wechat_login_failed", DISTINCT, {{"reason", "x"}});
  // The first try is refused; the sender pauses a second before the next one.
  for (int i = 0; i < 1000 && real_time->pauses().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(real_time->pauses(), std::vector<double>{1.0});
  client.shutdown();
  // Longer than the rest of that pause: a further try would have paused again by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // The pause before the second try, then shutdown's own wait for the sender: nothing more.
  const auto waits = real_time->pauses();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 1.0);
  EXPECT_NEAR(waits[1], 5.0, 0.1);
}

TEST_F(PostHogClientTest, KeepsTheNewest1000EventsWhileTheSenderIsStuck) {
  PostHogClient client(options());
  fake.hold();
  client.capture("first", DISTINCT, {});
  ASSERT_TRUE(fake.wait_for_requests(1, 10));
  for (int n = 0; n < 1100; ++n) client.capture("queued", DISTINCT, {{"n", std::to_string(n)}});
  fake.release();
  ASSERT_TRUE(fake.wait_for_events(1001, 10));
  client.shutdown();

  const auto events = fake.events();
  ASSERT_EQ(events.size(), 1001u);
  EXPECT_EQ(events[0]["event"], "first");
  for (int n = 100; n < 1100; ++n) ASSERT_EQ(events[n - 99]["properties"]["n"], std::to_string(n));
}

TEST_F(PostHogClientTest, ShutdownSendsEverythingQueuedInBatchesAndThenIgnoresNewEvents) {
  PostHogOptions o = options();
  o.clock = PostHogOptions{}.clock;  // real time: five seconds are ample for a few loopback requests
  PostHogClient client(o);
  for (int n = 0; n < 250; ++n) client.capture("queued", DISTINCT, {{"n", std::to_string(n)}});
  client.shutdown();
  client.capture("late", DISTINCT, {});
  client.shutdown();

  const auto events = fake.events();
  ASSERT_EQ(events.size(), 250u);
  for (int n = 0; n < 250; ++n) EXPECT_EQ(events[n]["properties"]["n"], std::to_string(n));
  for (const auto& request : fake.requests()) EXPECT_LE(request.json["batch"].size(), 100u);
}

TEST(Iso8601Utc, WritesUtcWithMilliseconds) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1700000000.123, "2023-11-14T22:13:20.123Z"},
      {951782399.999, "2000-02-28T23:59:59.999Z"},
      {951782400.5, "2000-02-29T00:00:00.500Z"},
      {4102444799.001, "2099-12-31T23:59:59.001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_utc(c.seconds), c.text) << c.seconds;
}

struct LocalFailure : std::exception {
  const char* what() const noexcept override { return "local"; }
};

TEST(ExceptionTypeName, NamesTheDynamicTypeReadably) {
  const std::runtime_error runtime("x");
  const platform::HttpError http("x");
  const std::exception& as_base = http;
  EXPECT_EQ(exception_type_name(runtime), "std::runtime_error");
  EXPECT_EQ(exception_type_name(as_base), "kestova::platform::HttpError");
  EXPECT_EQ(exception_type_name(LocalFailure{}), "kestova::telemetry::(anonymous namespace)::LocalFailure");
}

// The structure of our batch against the official posthog-node client's, both captured by the
// same fake: the envelope's keys, each event's keys, the properties' keys, the keys of
// "$exception_list" entries and of their "mechanism", and the JSON type of every value there.
// posthog-node's own extras are left out: "$lib", "$lib_version", "$is_server" (which library
// sent it), the JavaScript "stacktrace" of an entry, and the mechanism's "exception_id".
TEST(PostHogNodeCrossCheck, OurBatchHasTheStructureOfPostHogNodes) {
  const std::filesystem::path dir = KESTOVA_NODE_CROSSCHECK_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "posthog-node" / "package.json"))
      << "posthog-node is not installed: ./test.sh runs `npm ci` in " << dir;

  FakePostHog theirs_fake;
  const std::string command = "timeout 60 node '" + (dir / "send.js").string() + "' '" + theirs_fake.url() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_TRUE(theirs_fake.wait_for_events(2, 10));

  FakePostHog ours_fake;
  {
    PostHogOptions o;
    o.token = TOKEN;
    o.host = ours_fake.url();
    PostHogClient client(o);
    client.capture("client_started", DISTINCT, {{"version", "1.1"}});
    client.capture_exception(std::runtime_error("boom"), DISTINCT, {{"stage", "vlm"}});
    client.shutdown();
  }
  ASSERT_EQ(ours_fake.events().size(), 2u);

  const std::set<std::string> lib_extras = {"$lib", "$lib_version", "$is_server"};
  const auto envelope = [](const FakePostHog& fake) { return fake.requests().front().json; };
  const auto find = [](const FakePostHog& fake, const std::string& name) {
    for (const auto& event : fake.events()) {
      if (event["event"] == name) return event;
    }
    return json();
  };
  const auto same_types = [](const json& ours, const json& theirs, const std::string& where) {
    for (const auto& [key, value] : ours.items()) {
      if (theirs.contains(key)) {
        EXPECT_EQ(value.type_name(), theirs[key].type_name()) << where << '.' << key;
      }
    }
  };

  const json our_envelope = envelope(ours_fake);
  const json their_envelope = envelope(theirs_fake);
  EXPECT_EQ(keys(our_envelope), keys(their_envelope));
  same_types(our_envelope, their_envelope, "envelope");
  EXPECT_TRUE(std::regex_match(their_envelope["sent_at"].get<std::string>(), ISO_MILLIS));

  for (const char* name : {"client_started", "$exception"}) {
    SCOPED_TRACE(name);
    const json ours = find(ours_fake, name);
    const json theirs = find(theirs_fake, name);
    ASSERT_TRUE(ours.is_object() && theirs.is_object());
    EXPECT_EQ(keys(ours), keys(theirs));
    same_types(ours, theirs, name);
    EXPECT_TRUE(std::regex_match(theirs["timestamp"].get<std::string>(), ISO_MILLIS));
    EXPECT_EQ(ours["uuid"].get<std::string>().size(), theirs["uuid"].get<std::string>().size());
    EXPECT_EQ(keys(ours["properties"]), without(keys(theirs["properties"]), lib_extras));
    same_types(ours["properties"], theirs["properties"], std::string(name) + ".properties");
  }

  const json our_list = find(ours_fake, "$exception")["properties"]["$exception_list"];
  const json their_list = find(theirs_fake, "$exception")["properties"]["$exception_list"];
  ASSERT_EQ(our_list.size(), 1u);
  ASSERT_EQ(their_list.size(), 1u);
  EXPECT_EQ(keys(our_list[0]), without(keys(their_list[0]), {"stacktrace"}));
  same_types(our_list[0], their_list[0], "$exception_list[0]");
  EXPECT_EQ(our_list[0]["value"], their_list[0]["value"]);
  const json& our_mechanism = our_list[0]["mechanism"];
  const json& their_mechanism = their_list[0]["mechanism"];
  EXPECT_EQ(keys(our_mechanism), without(keys(their_mechanism), {"exception_id"}));
  for (const char* key : {"type", "handled", "synthetic"}) EXPECT_EQ(our_mechanism[key], their_mechanism[key]) << key;

  std::cout << "posthog-node cross-check compared: envelope keys and value types; event keys and value types "
               "(client_started, $exception); properties keys and value types; $exception_list entry keys; "
               "mechanism keys and values; timestamp and sent_at format. Left out as posthog-node's own: "
               "$lib, $lib_version, $is_server, stacktrace, exception_id.\n";
}

}  // namespace
}  // namespace kestova::telemetry
