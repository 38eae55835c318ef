#include "wechat/bot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "tests/fakes/fake_ilink.h"
#include "wechat/json_text.h"

namespace kestova {
namespace {

using fakes::FakeIlink;
using fakes::FakeReply;
using fakes::FakeRequest;
using Json = nlohmann::ordered_json;

constexpr char QR[] = "ilink/bot/get_bot_qrcode";
constexpr char STATUS[] = "ilink/bot/get_qrcode_status";
constexpr char UPDATES[] = "ilink/bot/getupdates";
constexpr char SEND[] = "ilink/bot/sendmessage";
constexpr char CONNECTED[] = "✅ Mobrel连接成功！按 Alt+Q 提问，解答会发到这里。";
constexpr char GUARD[] = "微信未登录或缺少发送权限，请重启程序完成扫码";

// Names each step the link tells of, in order, and gives the connected message.
class Recorder final : public LinkObserver {
 public:
  explicit Recorder(std::vector<std::string>& lines) : lines_(lines) {}

  std::string connected = CONNECTED;

  void event(LinkEvent what) override {
    static const char* const names[] = {"fetching_code",          "code_expired", "code_unconfirmed",
                                        "code_blocked",           "scanned",      "confirmed",
                                        "awaiting_first_message", "linked",       "renewal_begins",
                                        "renewal_stopped",        "renewed",      "fetch_recovered"};
    note(names[static_cast<int>(what)]);
  }
  void show_code(const std::string& content, bool renewing) override {
    note((renewing ? "renewal code " : "code ") + content);
  }
  std::string connected_message() override { return connected; }
  void failed(LinkFailure what, const std::string& error, Hold held) override {
    static const char* const names[] = {"connected_message", "renewal", "live_link", "receiver", "fetch"};
    note(std::string("failed ") + names[static_cast<int>(what)] + ": " + error +
         (held == Hold::none ? "" : " (held " + std::to_string(static_cast<int>(held)) + ")"));
  }

 private:
  void note(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string>& lines_;
};

// A wall clock that moves only when the bot pauses or a test advances it.
class FakeClock : public Clock {
 public:
  static constexpr double START = 1750000000.125;

  double monotonic() override { return wall() - START; }
  double wall() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(double seconds) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(seconds);
    now_ += seconds;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  void set(double now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  double now_ = START;
  std::vector<double> sleeps_;
};

// A reply broken off after its first bytes. (A connection closed without any answer is not a
// failed call: the client sends again on a new connection, as on any kept connection that the
// server closed while idle.)
FakeReply cut_short() {
  FakeReply reply = FakeReply::json({{"ret", 0}});
  reply.reset_after = 3;
  return reply;
}

Json confirmed(const Json& baseurl = nullptr) {
  Json reply{{"status", "confirmed"}, {"bot_token", "bot-token@im.bot"}, {"ilink_user_id", "user@im.wechat"}};
  if (!baseurl.is_null()) reply["baseurl"] = baseurl;
  return reply;
}

Json default_json(const char* path) { return Json::parse(FakeIlink::default_reply(path).body); }

std::vector<std::string> cursors_of(const std::vector<FakeRequest>& fetches) {
  std::vector<std::string> cursors;
  for (const auto& r : fetches) cursors.push_back(r.json()["get_updates_buf"].get<std::string>());
  return cursors;
}

class BotTest : public testing::Test {
 protected:
  WeChatBot::Options options() {
    WeChatBot::Options o;
    o.base = ilink.base_url();
    o.clock = &clock;
    o.live = false;  // these tests look at the login and single sends; the live link has its own
    o.observer = &recorder;
    return o;
  }

  // Runs login; returns the error's message, or empty text when it succeeded.
  std::string login(WeChatBot& bot) {
    try {
      bot.login();
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  static std::string send_error(WeChatBot& bot, const std::string& text) {
    try {
      bot.send_text(text);
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  FakeClock clock;
  // The service's rules run on the bot's clock, so that paced sends are no burst to it.
  FakeIlink ilink{{}, 0, on_clock(clock)};
  std::vector<std::string> lines;
  Recorder recorder{lines};

  static fakes::ServiceRules on_clock(FakeClock& c) {
    fakes::ServiceRules rules;
    rules.clock = [&c] { return c.monotonic(); };
    return rules;
  }
};

TEST_F(BotTest, LoginLinksTheBotAndSendsTheConnectedMessage) {
  std::vector<std::chrono::milliseconds> timeouts;
  auto o = options();
  o.transport.post = [&](const std::string& url, const platform::HttpHeaders& h, const std::string& body,
                         std::chrono::milliseconds timeout) {
    timeouts.push_back(timeout);
    return platform::http_post(url, h, body, timeout);
  };
  o.transport.get = [&](const std::string& url, const platform::HttpHeaders& h, std::chrono::milliseconds timeout) {
    timeouts.push_back(timeout);
    return platform::http_get(url, h, timeout);
  };
  WeChatBot bot(o);
  ASSERT_EQ(login(bot), "");

  const Json qr = default_json(QR);
  const Json status = default_json(STATUS);
  const Json message = default_json(UPDATES)["msgs"][0];
  const std::string code = "code " + qr["qrcode_img_content"].get<std::string>();
  const std::vector<std::string> expected{"fetching_code", code, "confirmed", "awaiting_first_message", "linked"};
  EXPECT_EQ(lines, expected);

  const auto requests = ilink.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_EQ(requests[0].body, R"({"local_token_list": []})");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/ilink/bot/get_qrcode_status?qrcode=" + qr["qrcode"].get<std::string>());
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
  const std::string bearer = "Bearer " + status["bot_token"].get<std::string>();
  EXPECT_EQ(requests[2].target, "/ilink/bot/getupdates");
  EXPECT_EQ(requests[2].body, R"({"get_updates_buf": "", "base_info": {"channel_version": "1.0.0"}})");
  EXPECT_EQ(requests[2].header("Authorization"), bearer);
  EXPECT_EQ(requests[3].target, "/ilink/bot/sendmessage");
  EXPECT_EQ(requests[3].header("Authorization"), bearer);
  const Json sent{{"msg",
                   {{"from_user_id", ""},
                    {"to_user_id", status["ilink_user_id"]},
                    {"client_id", "kestova:1750000000125"},
                    {"message_type", 2},
                    {"message_state", 2},
                    {"item_list", Json::array({Json{{"type", 1}, {"text_item", {{"text", CONNECTED}}}}})},
                    {"context_token", message["context_token"]}}},
                  {"base_info", {{"channel_version", "1.0.0"}}}};
  EXPECT_EQ(requests[3].body, json_dumps(sent));

  EXPECT_EQ(bot.link().base_url, ilink.base_url());
  EXPECT_EQ(bot.link().token, status["bot_token"].get<std::string>());
  EXPECT_EQ(bot.link().user_id, status["ilink_user_id"].get<std::string>());
  EXPECT_EQ(bot.link().context_token, message["context_token"].get<std::string>());
  using std::chrono::milliseconds;
  EXPECT_EQ(timeouts, (std::vector<milliseconds>{milliseconds(15000), milliseconds(35000), milliseconds(40000),
                                                 milliseconds(15000)}));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(BotTest, StatusPollCarriesThePercentEncodedIdentifier) {
  ilink.script(QR, {FakeReply::json({{"qrcode", "a b/c+d~é?&"}, {"qrcode_img_content", "https://x/q"}})});
  WeChatBot bot(options());
  ASSERT_EQ(login(bot), "");
  EXPECT_EQ(ilink.requests(STATUS).at(0).target, "/ilink/bot/get_qrcode_status?qrcode=a%20b/c%2Bd~%C3%A9%3F%26");
}

TEST_F(BotTest, QrReplyWithoutIdentifierOrContentEndsTheLoginAtOnce) {
  struct Case {
    FakeReply reply;
    std::string error;
  };
  const Json cases_json[] = {
      Json{{"qrcode", "id"}},
      Json{{"qrcode_img_content", "https://x/q"}},
      Json{{"qrcode", ""}, {"qrcode_img_content", "https://x/q"}},
      Json{{"qrcode", "id"}, {"qrcode_img_content", nullptr}},
      Json{{"qrcode", 7}, {"qrcode_img_content", "https://x/q"}},
      Json{{"ret", 0}},
  };
  std::vector<Case> cases;
  for (const auto& reply : cases_json) cases.push_back({FakeReply::json(reply), "获取二维码失败: " + reply.dump()});
  std::string note;
  for (int i = 0; i < 300; ++i) note += "长";
  const Json long_reply{{"qrcode", "id"}, {"note", note}};
  cases.push_back({FakeReply::json(long_reply), "获取二维码失败: " + utf8_prefix(long_reply.dump(), 200)});
  cases.push_back({FakeReply::json(Json::array({1})), "微信接口 ilink/bot/get_bot_qrcode 返回格式异常: [1]"});
  cases.push_back({FakeReply::text("busy", 500), "微信接口 ilink/bot/get_bot_qrcode?bot_type=3 HTTP 500: busy"});
  for (const auto& c : cases) {
    FakeIlink service({{QR, {c.reply}}});
    auto o = options();
    o.base = service.base_url();
    WeChatBot bot(o);
    lines.clear();
    EXPECT_EQ(login(bot), c.error);
    EXPECT_EQ(lines, std::vector<std::string>{"fetching_code"});
    EXPECT_EQ(service.requests().size(), 1u) << c.error;
  }
}

TEST_F(BotTest, StatusRepliesDecideBetweenPollingAgainAndEndingTheScan) {
  struct Case {
    std::string name;
    std::vector<FakeReply> statuses;
    std::string error;  // empty: the login succeeds
    std::size_t polls;
    std::size_t codes = 1;  // QR codes fetched
  };
  const Json no_token{{"status", "confirmed"}, {"ilink_user_id", "u"}};
  const Json empty_token{{"status", "confirmed"}, {"bot_token", ""}, {"ilink_user_id", "u"}};
  const Case cases[] = {
      {"a reply without status counts as wait", {FakeReply::json(Json::object()), FakeReply::json(confirmed())}, "", 2},
      {"other and capitalised words are pending",
       {FakeReply::json({{"status", "wait"}}), FakeReply::json({{"status", "scaned"}}),
        FakeReply::json({{"status", "Confirmed"}}), FakeReply::json({{"status", "EXPIRED"}}),
        FakeReply::json({{"status", nullptr}}), FakeReply::json(confirmed())},
       "",
       6},
      {"failed polls are retried silently",
       {FakeReply::text("busy", 500), FakeReply::text("<html></html>", 200, "text/html"), cut_short(),
        FakeReply::json(confirmed())},
       "",
       4},
      {"an expired code is replaced in place, three codes at most",
       {FakeReply::json({{"status", "wait"}}), FakeReply::json({{"status", "expired"}})},
       "二维码已过期，请重启程序重新扫码",
       4,
       3},
      {"an expired code's successor can still be confirmed",
       {FakeReply::json({{"status", "expired"}}), FakeReply::json(confirmed())},
       "",
       2,
       2},
      {"confirmed without a token", {FakeReply::json(no_token)}, "扫码确认成功但未返回 token: " + no_token.dump(), 1},
      {"confirmed with an empty token",
       {FakeReply::json(empty_token)},
       "扫码确认成功但未返回 token: " + empty_token.dump(),
       1},
      {"a reply that is not an object",
       {FakeReply::json(Json::array())},
       "微信接口 ilink/bot/get_qrcode_status 返回格式异常: []",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock case_clock;
    FakeIlink service({{STATUS, c.statuses}});
    auto o = options();
    o.base = service.base_url();
    o.clock = &case_clock;
    WeChatBot bot(o);
    EXPECT_EQ(login(bot), c.error);
    EXPECT_EQ(service.requests(STATUS).size(), c.polls);
    EXPECT_EQ(service.requests(QR).size(), c.codes);
    EXPECT_EQ(case_clock.sleeps(), std::vector<double>(c.polls - c.codes, 2.0));
    EXPECT_EQ(service.requests(UPDATES).size(), c.error.empty() ? 1u : 0u);
  }
}

TEST_F(BotTest, ScanDeadlineIsTestedOnlyBeforeEachPoll) {
  struct Case {
    std::string name;
    std::vector<FakeReply> statuses;
    double first_poll_takes, later_polls_take;
    std::string error;
    std::size_t polls;
  };
  const std::string timeout = "扫码超时（5 分钟），请重启程序重试";
  const Case cases[] = {
      {"pending until the deadline", {FakeReply::json({{"status", "wait"}})}, 0, 0, timeout, 150},  // per code
      {"a poll begun before the deadline confirms after it",
       {FakeReply::json({{"status", "wait"}}), FakeReply::json(confirmed())},
       297.5,
       35,
       "",
       2},
      {"a poll begun before the deadline is still pending after it",
       {FakeReply::json({{"status", "wait"}})},
       297.5,
       35,
       timeout,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock case_clock;
    FakeIlink service({{STATUS, c.statuses}});
    int polls = 0;
    service.on_request([&](const FakeRequest& r) {
      if (r.path() == STATUS) case_clock.advance(++polls == 1 ? c.first_poll_takes : c.later_polls_take);
    });
    auto o = options();
    o.base = service.base_url();
    o.clock = &case_clock;
    WeChatBot bot(o);
    EXPECT_EQ(login(bot), c.error);
    // The polls of the first code: those before the second QR request.
    std::size_t first_code_polls = 0, codes = 0;
    for (const auto& r : service.requests()) {
      codes += r.path() == QR;
      first_code_polls += r.path() == STATUS && codes == 1;
    }
    EXPECT_EQ(first_code_polls, c.polls);
    EXPECT_EQ(codes, c.error.empty() ? 1u : 3u) << "an unconfirmed code is replaced twice";
  }
}

TEST_F(BotTest, ConfirmedBaseUrlMovesOnlyTheUpdateAndSendCalls) {
  FakeIlink other;
  struct Case {
    Json baseurl;  // null: absent
    bool moves;
  };
  const Case cases[] = {
      {other.base_url(), true}, {other.base_url() + "/", true}, {"", false},
      {nullptr, false},         {"ftp://127.0.0.1/", false},    {"file:///etc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseurl.dump());
    // The other host knows nothing of the session that home confirmed: it speaks from a script.
    Json updates = default_json(UPDATES);
    updates["msgs"][0]["from_user_id"] = confirmed()["ilink_user_id"];
    other.script(UPDATES, {FakeReply::json(updates)});
    other.script(SEND, {FakeReply::json({{"ret", 0}})});
    FakeIlink home({{STATUS, {FakeReply::json(confirmed(c.baseurl))}}});
    const std::string away_base = c.baseurl.is_string() && c.moves ? c.baseurl.get<std::string>() : "";
    auto o = options();
    o.base = home.base_url();
    WeChatBot bot(o);
    const std::size_t other_before = other.requests().size();
    ASSERT_EQ(login(bot), "");
    EXPECT_EQ(home.requests(QR).size(), 1u);
    EXPECT_EQ(home.requests(STATUS).size(), 1u);
    EXPECT_EQ(home.requests(UPDATES).size(), c.moves ? 0u : 1u);
    EXPECT_EQ(home.requests(SEND).size(), c.moves ? 0u : 1u);
    EXPECT_EQ(other.requests().size() - other_before, c.moves ? 2u : 0u);
    EXPECT_EQ(bot.link().base_url, c.moves ? away_base : home.base_url());
  }
}

TEST_F(BotTest, ConfirmedWithoutUserIdLinksButEverySendFailsTheGuard) {
  ilink.script(STATUS, {FakeReply::json({{"status", "confirmed"}, {"bot_token", "tok"}})});
  WeChatBot bot(options());
  ASSERT_EQ(login(bot), "");
  EXPECT_EQ(bot.link().user_id, "");
  EXPECT_EQ(lines.back(), std::string("failed connected_message: ") + GUARD);
  EXPECT_EQ(send_error(bot, "answer"), GUARD);
  EXPECT_TRUE(ilink.requests(SEND).empty());
}

TEST_F(BotTest, UpdateRepliesMoveTheCursorAndYieldTheNewestContextTokenOfTheUser) {
  struct Case {
    std::string name;
    std::vector<FakeReply> updates;
    std::string error;
    std::vector<std::string> cursors;
    std::string context_token;
    std::vector<double> sleeps;
  };
  const std::string user = default_json(STATUS)["ilink_user_id"].get<std::string>();
  // A message of the linked user with a context token.
  const auto mine = [&](const Json& token) { return Json{{"from_user_id", user}, {"context_token", token}}; };
  const Json not_array{{"msgs", "abc"}};
  const Case cases[] = {
      {"cursor kept or replaced",
       {FakeReply::json({{"get_updates_buf", "c1"}, {"msgs", Json::array()}}),
        FakeReply::json({{"msgs", Json::array({mine(""), Json{{"from_user_id", user}}})}}),
        FakeReply::json({{"get_updates_buf", ""}, {"msgs", nullptr}}),
        FakeReply::json({{"get_updates_buf", "c2"}, {"msgs", Json::array({mine("t1")})}})},
       "",
       {"", "c1", "c1", "c1"},
       "t1",
       {}},
      {"the newest of the user's context tokens wins",
       {FakeReply::json({{"msgs", Json::array({mine(nullptr), mine("first"), mine("second"), mine("")})}})},
       "",
       {""},
       "second",
       {}},
      {"others' messages, the bot's echoes and non-objects are passed over",
       {FakeReply::json(
           {{"msgs", Json::array({mine("t"), 5, Json{{"from_user_id", "someone"}, {"context_token", "x"}},
                                  Json{{"from_user_id", user}, {"message_type", 2}, {"context_token", "echo"}}})}})},
       "",
       {""},
       "t",
       {}},
      {"a batch from others only keeps the wait going",
       {FakeReply::json({{"msgs", Json::array({Json{{"from_user_id", "someone"}, {"context_token", "x"}}})}}),
        FakeReply::json({{"msgs", Json::array({mine("t")})}})},
       "",
       {"", ""},
       "t",
       {}},
      {"failed fetches pause three seconds",
       {FakeReply::text("busy", 500), FakeReply::text("<html></html>", 200, "text/html"), cut_short(),
        FakeReply::json({{"get_updates_buf", "c9"}, {"msgs", Json::array({mine("t")})}})},
       "",
       {"", "", "", ""},
       "t",
       {3, 3, 3}},
      {"a reply that is not an object",
       {FakeReply::json(Json::array())},
       "微信接口 ilink/bot/getupdates 返回格式异常: []",
       {""},
       "",
       {}},
      {"msgs that is not an array",
       {FakeReply::json(not_array)},
       "微信接口 ilink/bot/getupdates 返回格式异常: " + not_array.dump(),
       {""},
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock case_clock;
    FakeIlink service({{UPDATES, c.updates}});
    auto o = options();
    o.base = service.base_url();
    o.clock = &case_clock;
    WeChatBot bot(o);
    EXPECT_EQ(login(bot), c.error);
    const auto fetches = service.requests(UPDATES);
    EXPECT_EQ(cursors_of(fetches), c.cursors);
    for (const auto& f : fetches)
      EXPECT_EQ(f.header("Authorization"), "Bearer " + default_json(STATUS)["bot_token"].get<std::string>());
    EXPECT_EQ(bot.link().context_token.value_or(""), c.context_token);
    EXPECT_EQ(case_clock.sleeps(), c.sleeps);
    EXPECT_EQ(service.requests(SEND).size(), c.error.empty() ? 1u : 0u);
  }
}

// A service whose user never writes, and whose long polls end at once in real time.
fakes::ServiceRules silent_user() {
  fakes::ServiceRules rules;
  rules.first_message = false;
  rules.hold = std::chrono::milliseconds(1);
  return rules;
}

TEST_F(BotTest, NoContextTokenWithinTenMinutesEndsTheLogin) {
  FakeIlink service({}, 0, silent_user());
  service.on_request([this](const FakeRequest& r) {
    if (r.path() == UPDATES) clock.advance(35);  // the service holds each long poll
  });
  auto o = options();
  o.base = service.base_url();
  WeChatBot bot(o);
  EXPECT_EQ(login(bot), "10 分钟内未收到您的微信消息，请重启程序后再发一条");
  EXPECT_EQ(service.requests(UPDATES).size(), 18u);  // fetches begin at 0, 35, ..., 595 s
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(BotTest, RejectedConnectedMessageStillCompletesTheLogin) {
  const Json refusal{{"ret", -2}, {"errmsg", "unknown error"}};
  ilink.script(SEND, {FakeReply::json(refusal)});
  WeChatBot bot(options());
  ASSERT_EQ(login(bot), "");
  EXPECT_EQ(lines.back(), "failed connected_message: 微信发送失败 ret=-2: " + refusal.dump());
  EXPECT_EQ(ilink.requests(SEND).size(), 1u);
}

TEST_F(BotTest, ConnectedMessageIsTheObserversTextAndNoneWhenItIsEmpty) {
  recorder.connected = "linked\nsecond line";
  {
    WeChatBot bot(options());
    ASSERT_EQ(login(bot), "");
    const Json sent = Json::parse(ilink.requests(SEND).at(0).body);
    EXPECT_EQ(sent["msg"]["item_list"][0]["text_item"]["text"], "linked\nsecond line");
  }
  recorder.connected.clear();
  FakeIlink quiet({}, 0, on_clock(clock));
  auto o = options();
  o.base = quiet.base_url();
  WeChatBot bot(o);
  ASSERT_EQ(login(bot), "");
  EXPECT_TRUE(quiet.requests(SEND).empty());
  EXPECT_EQ(lines.back(), "linked");
}

TEST_F(BotTest, SendAcceptsOnlyNullOrZeroResultCodes) {
  WeChatBot bot(options());
  ASSERT_EQ(login(bot), "");
  struct Case {
    Json reply;
    std::string code;  // empty: accepted
  };
  const Case cases[] = {
      {Json::object(), ""},
      {Json{{"ret", 0}}, ""},
      {Json{{"ret", 0.0}}, ""},
      {Json{{"ret", false}}, ""},
      {Json{{"ret", nullptr}, {"errcode", -1}}, ""},
      {Json{{"errcode", 0}, {"errmsg", ""}}, ""},
      {Json{{"errcode", nullptr}}, ""},
      {Json{{"ret", -1}}, "-1"},
      {Json{{"ret", -2}, {"errmsg", "rate limited"}}, "-2"},
      {Json{{"errcode", -1}}, "-1"},
      {Json{{"ret", 0}, {"errcode", -1}}, ""},
      {Json{{"ret", "0"}}, "\"0\""},
      {Json{{"ret", true}}, "true"},
      {Json{{"ret", 1.5}}, "1.5"},
      {Json{{"ret", Json::array({0})}}, "[0]"},
      {Json{{"ret", Json::object()}}, "{}"},
  };
  for (const auto& c : cases) {
    ilink.script(SEND, {FakeReply::json(c.reply)});
    EXPECT_EQ(send_error(bot, "answer"), c.code.empty() ? "" : "微信发送失败 ret=" + c.code + ": " + c.reply.dump())
        << c.reply.dump();
  }
  ilink.script(SEND, {FakeReply::json(Json::array({"x"}))});
  EXPECT_EQ(send_error(bot, "answer"), "微信接口 ilink/bot/sendmessage 返回格式异常: [\"x\"]");
  ilink.script(SEND, {FakeReply::text("down", 503)});
  EXPECT_EQ(send_error(bot, "answer"), "微信接口 ilink/bot/sendmessage HTTP 503: down");
  // A failed send changes nothing: the next one goes out the same way.
  ilink.script(SEND, {FakeReply::json({{"ret", 0}})});
  EXPECT_EQ(send_error(bot, "answer"), "");
  const auto sends = ilink.requests(SEND);
  EXPECT_EQ(sends.front().header("Authorization"), sends.back().header("Authorization"));
  EXPECT_EQ(sends[1].json()["msg"]["context_token"], sends.back().json()["msg"]["context_token"]);
}

TEST_F(BotTest, SendRefusesBeforeALinkIsComplete) {
  struct Case {
    std::string name;
    std::function<void(FakeIlink&, FakeClock&)> script;  // null: no login at all
  };
  const Case cases[] = {
      {"a new bot", nullptr},
      {"after an expired QR code",
       [](FakeIlink& s, FakeClock&) {
         s.script(STATUS, {FakeReply::json({{"status", "expired"}})});
       }},
      {"after the first-message deadline",
       [](FakeIlink& s, FakeClock& c) {
         s.on_request([&c](const FakeRequest& r) {
           if (r.path() == UPDATES) c.advance(100);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock case_clock;
    FakeIlink service({}, 0, silent_user());
    auto o = options();
    o.base = service.base_url();
    o.clock = &case_clock;
    WeChatBot bot(o);
    if (c.script) {
      c.script(service, case_clock);
      EXPECT_NE(login(bot), "");
    }
    EXPECT_EQ(send_error(bot, "answer"), GUARD);
    EXPECT_TRUE(service.requests(SEND).empty());
  }
}

TEST_F(BotTest, SendPutsTheWholeTextIntoOneMessageStampedWithTheWallClock) {
  auto o = options();
  o.pace = 0;  // two sends in one millisecond
  WeChatBot bot(o);
  ASSERT_EQ(login(bot), "");
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += i % 100 == 99 ? "\n" : "答";
  clock.set(1750000123.9999);
  ASSERT_EQ(send_error(bot, long_text), "");
  ASSERT_EQ(send_error(bot, ""), "");
  const auto sends = ilink.requests(SEND);
  ASSERT_EQ(sends.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    const Json msg = sends[i].json()["msg"];
    EXPECT_EQ(msg["item_list"][0]["text_item"]["text"], i == 1 ? long_text : "");
    EXPECT_EQ(msg["client_id"], "kestova:1750000123999");  // same millisecond, same identifier
  }
}

TEST_F(BotTest, ConcurrentSendsAllArriveWellFormed) {
  ilink.script(SEND, {FakeReply::json({{"ret", 0}})});  // more than one allowance
  WeChatBot bot(options());
  ASSERT_EQ(login(bot), "");
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < 50;) {
        if (!send_error(bot, "答案 " + std::to_string(i) + " 😀").empty()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const auto sends = ilink.requests(SEND);
  ASSERT_EQ(sends.size(), 51u);  // the connected message and the 50 answers
  std::set<std::string> texts;
  for (std::size_t i = 1; i < sends.size(); ++i) {
    const Json body = sends[i].json();
    EXPECT_EQ(json_dumps(body), sends[i].body);
    EXPECT_EQ(sends[i].header("Content-Length"), std::to_string(sends[i].body.size()));
    texts.insert(body["msg"]["item_list"][0]["text_item"]["text"].get<std::string>());
  }
  EXPECT_EQ(texts.size(), 50u);
  EXPECT_EQ(texts.count("答案 49 😀"), 1u);
}

TEST_F(BotTest, AScannedCodeSaysSoOnceAndARedirectMovesThePollsToTheNamedHost) {
  FakeIlink other;  // confirms by its own rules
  const std::string host = other.base_url().substr(std::string("http://").size());
  ilink.script(STATUS, {FakeReply::json({{"status", "scaned"}}), FakeReply::json({{"status", "scaned"}}),
                        FakeReply::json({{"status", "scaned_but_redirect"}, {"redirect_host", host}})});
  WeChatBot bot(options());
  ASSERT_EQ(login(bot), "");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "scanned"), 1);
  EXPECT_EQ(ilink.requests(STATUS).size(), 3u);
  EXPECT_EQ(other.requests(STATUS).size(), 1u);
  EXPECT_EQ(other.requests(STATUS)[0].target, ilink.requests(STATUS)[0].target) << "the same code, polled there";

  // A named host that is no bare host name is not followed.
  FakeIlink home;
  home.script(STATUS, {FakeReply::json({{"status", "scaned_but_redirect"}, {"redirect_host", "evil.example/x?"}}),
                       FakeReply::rules()});
  auto o = options();
  o.base = home.base_url();
  WeChatBot second(o);
  ASSERT_EQ(login(second), "");
  EXPECT_EQ(home.requests(STATUS).size(), 2u);
}

TEST_F(BotTest, TheLinkedUsersMessagesReachTheHookReadWithCare) {
  fakes::ServiceRules rules;
  rules.first_message = false;
  rules.hold = std::chrono::milliseconds(1);
  const std::string user = rules.user_id;
  const Json quote{{"from_user_id", user},
                   {"message_id", 42},
                   {"create_time_ms", 1750000000000},
                   {"context_token", "t2"},
                   {"item_list",
                    Json::array(
                        {Json{{"type", 1},
                              {"text_item", {{"text", "问 为什么"}}},
                              {"ref_msg", {{"title", 7}, {"message_item", {{"text_item", {{"text", "答案"}}}}}}}},
                         Json{{"type", 3}, {"voice_item", {{"text", nullptr}}}}})}};
  FakeIlink service(
      {{UPDATES,
        {FakeReply::json({{"msgs", Json::array({Json{{"from_user_id", "other"}, {"context_token", "x"}},
                                                Json{{"from_user_id", user}, {"context_token", "t1"}}})}}),
         FakeReply::json({{"msgs", Json::array({quote})}})}}},
      0, rules);
  std::mutex mutex;
  std::vector<UserMessage> seen;
  Signal two;
  auto o = options();
  o.base = service.base_url();
  o.live = true;
  o.on_user_message = [&](const UserMessage& m) {
    std::lock_guard lock(mutex);
    seen.push_back(m);
    if (seen.size() == 2) two.set();
  };
  WeChatBot bot(o);
  ASSERT_EQ(login(bot), "");
  ASSERT_TRUE(two.wait_for(10));
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].context_token, "t1");
  EXPECT_EQ(seen[1].id, "42");
  EXPECT_EQ(seen[1].sent_at, 1750000000.0);
  EXPECT_EQ(seen[1].texts, std::vector<std::string>{"问 为什么"});
  EXPECT_EQ(seen[1].item_types, (std::vector<int>{1, 3}));
  EXPECT_EQ(seen[1].quoted_text, "答案");
  EXPECT_FALSE(seen[1].quoted_title) << "a title that is no text is taken for absent";
  EXPECT_FALSE(seen[1].voice_text);
  EXPECT_EQ(bot.link().context_token, "t2");
}

TEST_F(BotTest, ATaskThatIsNoPressSendsThroughTheSameTicketsAndLearnsWhatWent) {
  WeChatBot bot(options());
  ASSERT_EQ(login(bot), "");
  const auto press = bot.expect_answer();
  const auto reply = bot.expect_answer();
  const Delivery d = bot.send_answer(reply, {"回复：因为第二步用了换元"});
  EXPECT_TRUE(d.delivered);
  EXPECT_EQ(d.sent, std::vector<std::string>{"回复：因为第二步用了换元"});
  EXPECT_TRUE(d.waiting.empty());
  bot.drop_answer(press);
  EXPECT_EQ(ilink.stats().accepted.back(), "回复：因为第二步用了换元");
}

}  // namespace
}  // namespace kestova

namespace kestova {
namespace {

// Types the scripted digits, one line per ask; none left: the console has no input.
class PairCodeTyper final : public LinkObserver {
 public:
  std::vector<std::string> codes;
  std::vector<std::string> heard;
  std::mutex mutex;

  std::optional<std::string> pair_code(bool again) override {
    std::lock_guard lock(mutex);
    heard.push_back(again ? "asked again" : "asked");
    if (codes.empty()) return std::nullopt;
    std::string code = codes.front();
    codes.erase(codes.begin());
    return code;
  }
  void event(LinkEvent what) override {
    std::lock_guard lock(mutex);
    if (what == LinkEvent::code_blocked) heard.push_back("blocked");
    if (what == LinkEvent::fetch_recovered) heard.push_back("recovered");
  }
  void failed(LinkFailure what, const std::string& error, Hold) override {
    std::lock_guard lock(mutex);
    if (what == LinkFailure::fetch) heard.push_back("fetch failing: " + error);
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return heard;
  }
};

TEST(BotPairCode, ALoginThatAsksForDigitsPollsWithWhatTheUserTyped) {
  const struct {
    const char* name;
    std::vector<std::string> typed;
    std::vector<std::string> heard;
    std::string error;  // empty: linked
    int codes;          // QR codes fetched
  } cases[] = {
      {"right_at_once", {"246810"}, {"asked"}, "", 1},
      {"wrong_then_right", {"111111", "246810"}, {"asked", "asked again"}, "", 1},
      {"blocked_then_a_new_code",
       {"1", "2", "3", "246810"},
       {"asked", "asked again", "asked again", "blocked", "asked"},
       "",
       2},
      {"no_console_input", {}, {"asked"}, "已停止", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    fakes::ServiceRules rules;
    rules.clock = [&clock] { return clock.monotonic(); };
    rules.pair_code = "246810";
    FakeIlink service({}, 0, rules);
    PairCodeTyper typer;
    typer.codes = c.typed;
    WeChatBot::Options o;
    o.base = service.base_url();
    o.clock = &clock;
    o.live = false;
    o.observer = &typer;
    WeChatBot bot(o);
    std::string error;
    try {
      bot.login();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(typer.copy(), c.heard);
    EXPECT_EQ(service.requests(QR).size(), static_cast<std::size_t>(c.codes));
    const auto polls = service.requests(STATUS);
    if (c.error.empty()) {
      EXPECT_NE(polls.back().target.find("&verify_code=246810"), std::string::npos) << polls.back().target;
      EXPECT_EQ(bot.link().token, rules.bot_token);
    }
    EXPECT_EQ(polls.front().target.find("verify_code"), std::string::npos) << "the first poll carries no code";
  }
}

// A clock whose waits, too, only move it: a live link's pauses take no real time.
class WaitlessClock final : public FakeClock {
 public:
  bool wait(Signal& signal, double seconds) override {
    if (signal.is_set()) return true;
    sleep(seconds);
    std::this_thread::yield();
    return signal.is_set();
  }
};

// A live bot against the fake's rules, on a clock that moves only by the bot's pauses.
struct LiveBot {
  WaitlessClock clock;
  FakeIlink service;
  PairCodeTyper observer;
  std::mutex mutex;
  std::vector<UserMessage> seen;
  std::unique_ptr<WeChatBot> bot;

  explicit LiveBot(const std::function<void(fakes::ServiceRules&)>& change = {}, fakes::FakeScenario script = {},
                   const std::function<void(WeChatBot::Options&)>& adjust = {})
      : service(std::move(script), 0, rules(change)) {
    WeChatBot::Options o;
    o.base = service.base_url();
    o.clock = &clock;
    o.observer = &observer;
    o.on_user_message = [this](const UserMessage& m) {
      std::lock_guard lock(mutex);
      seen.push_back(m);
    };
    if (adjust) adjust(o);
    bot = std::make_unique<WeChatBot>(o);
    bot->login();
  }
  fakes::ServiceRules rules(const std::function<void(fakes::ServiceRules&)>& change) {
    fakes::ServiceRules r;
    r.clock = [this] { return clock.monotonic(); };
    r.hold = std::chrono::milliseconds(20);
    if (change) change(r);
    return r;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& m : seen) out.push_back(m.texts.empty() ? "" : m.texts[0]);
    return out;
  }
  // Waits real time until done() holds (at most 10 s).
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST(BotLiveLink, ACopyOfAMessageIsDroppedOnceWithOrWithoutItsId) {
  LiveBot run;
  run.service.deliver_user_message("问为什么");
  ASSERT_TRUE(LiveBot::eventually([&] { return run.texts().size() == 2; }));
  run.service.deliver_copy(true);
  run.service.deliver_copy(false);
  run.service.deliver_user_message("问还有呢");
  ASSERT_TRUE(LiveBot::eventually([&] { return run.texts().size() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"你好", "问为什么", "问还有呢"}));
}

TEST(BotLiveLink, PollsThatComeBackAtOnceWithNothingAreASecondApart) {
  LiveBot run([](fakes::ServiceRules& r) {
    r.hold = std::chrono::milliseconds(0);
    r.longpolling_timeout_ms = 90000;
  });
  ASSERT_TRUE(LiveBot::eventually([&] { return run.service.requests(UPDATES).size() >= 6; }));
  run.bot.reset();
  const auto sleeps = run.clock.sleeps();
  // Every pause of the live link is the poll spacing: the fake answers each poll at once.
  ASSERT_GE(sleeps.size(), 4u);
  for (const double s : sleeps) EXPECT_NEAR(s, 1.0, 1e-9);
}

TEST(BotLiveLink, AReplysLongPollingTimeoutSetsTheNextPollsTimeOutWithinTenToSixtySeconds) {
  const struct {
    Json asked;  // the reply's longpolling_timeout_ms; null: none
    std::chrono::milliseconds next;
  } cases[] = {
      {nullptr, UPDATES_TIMEOUT},
      {25000, std::chrono::milliseconds(25000)},
      {nullptr, std::chrono::seconds(25)},
      {5000, std::chrono::seconds(10)},
      {0, std::chrono::seconds(10)},
      {-3000, std::chrono::seconds(10)},
      {90000, std::chrono::seconds(60)},
      {"15000", std::chrono::seconds(60)},
      {59999.6, std::chrono::milliseconds(59999)},
      {10001, std::chrono::milliseconds(10001)},
  };
  fakes::FakeScenario script;
  script[UPDATES] = {FakeReply::rules()};  // the login's fetch
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Json reply{{"ret", 0}, {"msgs", Json::array()}, {"get_updates_buf", "c" + std::to_string(i)}};
    if (!cases[i].asked.is_null()) reply["longpolling_timeout_ms"] = cases[i].asked;
    script[UPDATES].push_back(FakeReply::json(reply));
  }
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> timeouts;
  LiveBot run({}, script, [&](WeChatBot::Options& o) {
    o.transport.post = [&](const std::string& url, const platform::HttpHeaders& h, const std::string& body,
                           std::chrono::milliseconds timeout) {
      if (url.find(UPDATES) != std::string::npos) {
        std::lock_guard lock(mutex);
        timeouts.push_back(timeout);
      }
      return platform::http_post(url, h, body, timeout);
    };
  });
  const auto polls = [&] {
    std::lock_guard lock(mutex);
    return timeouts;
  };
  ASSERT_TRUE(LiveBot::eventually([&] { return polls().size() >= std::size(cases) + 2; }));
  const auto seen = polls();
  // The login's fetch and the first live poll wait as long as a poll always did.
  EXPECT_EQ(seen[0], UPDATES_TIMEOUT);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i + 2], cases[i].next) << "after a reply asking for " << cases[i].asked.dump();
  }
}

TEST(BotLiveLink, ABatchWithABadByteAndALoneSurrogateStillReachesTheUser) {
  LiveBot run;
  run.service.deliver_bad_text("第三步");
  run.service.deliver_user_message("问下一题");
  ASSERT_TRUE(LiveBot::eventually([&] { return run.texts().size() == 3; }));
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"你好", "\xef\xbf\xbd第三步\xef\xbf\xbd", "问下一题"}));
}

TEST(BotLiveLink, AFetchThatKeepsFailingIsToldOnceWithItsReasonAndOnceWhenItWorksAgain) {
  fakes::FakeScenario script;
  // The login's fetch, then failures, then the rules again.
  script[UPDATES] = {FakeReply::rules(),           FakeReply::text("busy", 500), FakeReply::text("busy", 500),
                     FakeReply::text("busy", 500), FakeReply::text("busy", 500), FakeReply::rules()};
  LiveBot run({}, script);
  ASSERT_TRUE(LiveBot::eventually([&] { return run.observer.copy().size() >= 2; }));
  EXPECT_EQ(run.observer.copy(),
            (std::vector<std::string>{"fetch failing: 微信接口 ilink/bot/getupdates HTTP 500: busy", "recovered"}));
}

}  // namespace
}  // namespace kestova
