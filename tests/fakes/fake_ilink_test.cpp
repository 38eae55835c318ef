// The fake iLink service's rules: a fault the fake cannot produce is one the tests cannot see.
#include "tests/fakes/fake_ilink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "wechat/ilink.h"

namespace kestova::fakes {
namespace {

using Json = nlohmann::ordered_json;
constexpr char STATUS[] = "ilink/bot/get_qrcode_status?qrcode=q";
constexpr char UPDATES[] = "ilink/bot/getupdates";
constexpr char SEND[] = "ilink/bot/sendmessage";

// The fake on a clock the test moves, logged in once (which queues the user's first message).
class Service {
 public:
  explicit Service(ServiceRules rules = {}) : ilink_({}, 0, with_clock(std::move(rules))) { login(); }

  void login() {
    const Json status = _get(STATUS, std::nullopt, STATUS_TIMEOUT, ilink_.base_url());
    token_ = status["bot_token"].get<std::string>();
    context_ = fetch()["msgs"].back()["context_token"].get<std::string>();
  }
  Json fetch(const std::string& cursor = "") {
    Json body{{"get_updates_buf", cursor}, {"base_info", {{"channel_version", "1.0.0"}}}};
    return _post(UPDATES, body, token_, UPDATES_TIMEOUT, ilink_.base_url());
  }
  // Sends text with the newest context token (or another); returns the result code.
  int send(const std::string& text, std::optional<std::string> context = std::nullopt) {
    Json body{{"msg",
               {{"to_user_id", "u"},
                {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})},
                {"context_token", context.value_or(context_)}}}};
    const Json reply = _post(SEND, body, token_, CALL_TIMEOUT, ilink_.base_url());
    return reply.contains("ret") ? reply["ret"].get<int>() : reply["errcode"].get<int>();
  }
  void user_writes() { context_ = ilink_.deliver_user_message(); }
  const std::string& context() const { return context_; }

  std::atomic<double> now{1000.0};
  FakeIlink& ilink() { return ilink_; }
  const std::string& token() const { return token_; }

 private:
  ServiceRules with_clock(ServiceRules rules) {
    rules.clock = [this] { return now.load(); };
    rules.hold = std::chrono::milliseconds(200);
    return rules;
  }

  FakeIlink ilink_;
  std::string token_, context_;
};

struct SendCase {
  const char* name;
  std::function<void(Service&)> before;  // sends and clock moves that set the scene
  std::string text;
  int ret;
  std::string reason;  // refusal counted, or empty
};

class FakeIlinkSend : public ::testing::TestWithParam<SendCase> {};

TEST_P(FakeIlinkSend, JudgesEachSendByTheRealServicesRules) {
  const auto& c = GetParam();
  Service service;
  if (c.before) c.before(service);
  EXPECT_EQ(service.send(c.text), c.ret);
  const auto refused = service.ilink().stats().refused;
  if (c.reason.empty()) {
    EXPECT_TRUE(refused.empty());
  } else {
    EXPECT_EQ(refused.count(c.reason), 1u) << "refusal counted as " << c.reason;
  }
}

// Sends n messages one second apart, starting at the current time.
void paced(Service& s, int n) {
  for (int i = 0; i < n; ++i) {
    s.now = s.now + 1.0;
    ASSERT_EQ(s.send("x"), 0);
  }
  s.now = s.now + 1.0;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeIlinkSend,
    ::testing::Values(SendCase{"the_first_send_of_an_allowance", nullptr, "答案", 0, ""},
                      SendCase{"the_tenth_send", [](Service& s) { paced(s, 9); }, "答案", 0, ""},
                      SendCase{"the_eleventh_send", [](Service& s) { paced(s, 10); }, "答案", -2, "allowance"},
                      SendCase{"a_new_user_message_opens_a_new_allowance",
                               [](Service& s) {
                                 paced(s, 10);
                                 s.user_writes();
                               },
                               "答案", 0, ""},
                      SendCase{"the_third_send_within_a_second",
                               [](Service& s) {
                                 ASSERT_EQ(s.send("a"), 0);
                                 s.now = s.now + 0.5;
                                 ASSERT_EQ(s.send("b"), 0);
                                 s.now = s.now + 0.4;
                               },
                               "c", -2, "burst"},
                      SendCase{"a_send_long_after_a_burst_is_still_refused",
                               [](Service& s) {
                                 for (int i = 0; i < 3; ++i) s.send("burst");
                                 s.now = s.now + 30;
                               },
                               "late", -2, "burst"},
                      SendCase{"two_sends_in_one_second", [](Service& s) { ASSERT_EQ(s.send("a"), 0); }, "b", 0, ""},
                      SendCase{"six_thousand_characters", nullptr, std::string(6000, 'x'), 0, ""},
                      SendCase{"seven_thousand_characters", nullptr, std::string(7000, 'x'), -2, "length"},
                      SendCase{"a_day_after_the_users_message", [](Service& s) { s.now = s.now + 24 * 3600 + 1; },
                               "答案", -2, "silence"},
                      SendCase{"after_the_session_expired", [](Service& s) { s.ilink().expire_session(); }, "答案", -14,
                               "expired"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FakeIlink, PlaysTheTypingIndicatorByItsTicketsAndCountsItAgainstNoAllowance) {
  Service service;
  const std::string user = ServiceRules{}.user_id;
  const auto ret = [](const Json& reply) { return reply.value("ret", 0); };
  // getconfig wants the user and a context token the service issued.
  const Json no_user = getconfig("", service.context(), service.token(), service.ilink().base_url());
  EXPECT_EQ(ret(no_user), -2);
  EXPECT_EQ(no_user["errmsg"], "ilink_user_id required");
  EXPECT_EQ(ret(getconfig(user, "made-up", service.token(), service.ilink().base_url())), -2);
  const Json config = getconfig(user, service.context(), service.token(), service.ilink().base_url());
  ASSERT_EQ(ret(config), 0);
  const std::string ticket = config["typing_ticket"].get<std::string>();
  for (int i = 0; i < 12; ++i) {
    const auto status = i % 2 == 0 ? TypingStatus::typing : TypingStatus::cancel;
    EXPECT_EQ(ret(sendtyping(user, ticket, status, service.token(), service.ilink().base_url())), 0);
  }
  EXPECT_EQ(ret(sendtyping(user, "made-up", TypingStatus::typing, service.token(), service.ilink().base_url())), -2);
  service.ilink().expire_typing_tickets();
  EXPECT_EQ(ret(sendtyping(user, ticket, TypingStatus::typing, service.token(), service.ilink().base_url())), -2);
  const auto stats = service.ilink().stats();
  EXPECT_EQ(stats.typing.size(), 12u);
  EXPECT_FALSE(stats.typing_shown) << "the last status taken ended it";
  EXPECT_EQ(stats.typing_tickets, 1);
  EXPECT_EQ(stats.typing_refused, 4);
  // Twelve typing calls and the allowance is whole: ten sends go, the eleventh is refused.
  for (int i = 0; i < 10; ++i) {
    service.now = service.now + 2;  // past the burst rule
    EXPECT_EQ(service.send("答案 " + std::to_string(i)), 0) << i;
  }
  service.now = service.now + 2;
  EXPECT_EQ(service.send("答案 10"), -2);
  EXPECT_EQ(service.ilink().stats().refused.at("allowance"), 1);
}

TEST(FakeIlink, RefusesAContextTokenItNeverIssued) {
  Service service;
  EXPECT_EQ(service.send("答案", "made-up"), -2);
  EXPECT_EQ(service.ilink().stats().refused.at("context"), 1);
}

TEST(FakeIlink, HoldsAnIdleLongPollUntilTheUserWrites) {
  Service service;
  const std::string cursor = service.fetch()["get_updates_buf"].get<std::string>();
  auto start = std::chrono::steady_clock::now();
  Json idle = service.fetch(cursor);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190)) << "held for the hold time";
  EXPECT_EQ(idle["ret"], 0);
  EXPECT_TRUE(idle["msgs"].empty());
  EXPECT_EQ(idle["get_updates_buf"], cursor);

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    service.user_writes();
  });
  const Json woken = service.fetch(cursor);
  writer.join();
  ASSERT_EQ(woken["msgs"].size(), 1u);
  EXPECT_EQ(woken["msgs"][0]["message_type"], 1);
  EXPECT_NE(woken["get_updates_buf"], cursor);
}

TEST(FakeIlink, EchoesTheBotsOwnMessagesIntoTheUpdates) {
  Service service;
  const std::string cursor = service.fetch()["get_updates_buf"].get<std::string>();
  ASSERT_EQ(service.send("答案"), 0);
  const Json updates = service.fetch(cursor);
  ASSERT_EQ(updates["msgs"].size(), 1u);
  EXPECT_EQ(updates["msgs"][0]["message_type"], 2);
  EXPECT_EQ(updates["msgs"][0]["item_list"][0]["text_item"]["text"], "答案");
}

TEST(FakeIlink, AnExpiredSessionAnswersMinusFourteenUntilTheNextLogin) {
  Service service;
  const std::string old_token = service.token();
  service.ilink().expire_session();
  EXPECT_EQ(service.fetch()["ret"], -14);
  service.login();
  EXPECT_NE(service.token(), old_token) << "a new session has a new token";
  EXPECT_EQ(service.fetch()["ret"], 0);
  EXPECT_EQ(service.send("答案"), 0);
  EXPECT_EQ(service.ilink().stats().sessions, 2);
}

TEST(FakeIlink, SendsAloneTimeOutUntilTheUserWritesWhileTheUpdatesGoOn) {
  Service service;
  service.ilink().expire_sends();
  EXPECT_EQ(service.send("答案"), -14);
  EXPECT_EQ(service.fetch()["ret"], 0) << "the long poll keeps working";
  service.user_writes();
  EXPECT_EQ(service.send("答案"), 0);
}

TEST(FakeIlink, RefusesAStaleContextTokenOnceTheUserWroteAgain) {
  Service service;
  const std::string old = service.context();
  service.user_writes();
  EXPECT_EQ(service.send("答案", old), -2);
  EXPECT_EQ(service.ilink().stats().refused.at("stale"), 1);
  EXPECT_EQ(service.send("答案"), 0);
}

TEST(FakeIlink, AFirstBatchCanHoldAStrangerATokenlessMessageAndSeveralOfTheUsers) {
  ServiceRules rules;
  rules.first_batch = 2;
  rules.first_strangers = true;
  Service service(rules);
  const Json msgs = service.fetch()["msgs"];
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_NE(msgs[0]["from_user_id"], msgs[2]["from_user_id"]);
  EXPECT_FALSE(msgs[1].contains("context_token"));
  EXPECT_EQ(service.send("答案", msgs[2]["context_token"].get<std::string>()), -2) << "not the newest";
  EXPECT_EQ(service.send("答案", msgs[3]["context_token"].get<std::string>()), 0);
}

TEST(FakeIlink, RefusalsCanLastLongerThanAMinute) {
  Service service;
  service.ilink().refuse_sends_for(300);
  service.now = service.now + 120;
  EXPECT_EQ(service.send("答案"), -2);
  service.now = service.now + 181;
  EXPECT_EQ(service.send("答案"), 0);
}

TEST(FakeIlink, AHeldSendIsAnsweredOnlyOnceAFetchCarriedTheUsersNewMessage) {
  Service service;
  const std::string cursor = service.fetch()["get_updates_buf"].get<std::string>();
  service.ilink().hold_next_send();
  std::atomic<int> ret{1};
  std::thread sender([&] { ret = service.send("答案"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ret, 1) << "still held";
  service.user_writes();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ret, 1) << "held until the bot has fetched the message";
  EXPECT_EQ(service.fetch(cursor)["msgs"].size(), 1u);
  sender.join();
  EXPECT_EQ(ret, -2);
}

}  // namespace
}  // namespace kestova::fakes
