// The WeChat link over a day of use, in one process: the real bot and pipeline against the fake
// iLink service playing by the real service's rules (an allowance of ten messages per user
// message, refused bursts, refused long texts, session expiry), on a simulated clock. Every
// scenario checks that each answer reaches the service exactly once and that the service never had
// to refuse a send that the bot could have known better than to make.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/link_console.h"
#include "app/pipeline.h"
#include "platform/text.h"
#include "sim_clock.h"
#include "tests/fakes/fake_ilink.h"
#include "wechat/bot.h"
#include "answer/pieces.h"

namespace kestova {
namespace {

using fakes::FakeReply;
using fakes::FakeRequest;
using Json = nlohmann::ordered_json;

constexpr char SEND[] = "ilink/bot/sendmessage";
constexpr char UPDATES[] = "ilink/bot/getupdates";
constexpr char STATUS[] = "ilink/bot/get_qrcode_status";
constexpr char CONNECTED[] = "✅ Mobrel连接成功！按 Alt+Q 提问，解答会发到这里。";
constexpr char RELINK[] = "微信会话已过期，请重新扫码连接（热键照常可用，解答会在连接后补发）";

// The answer of the nth press (from 1).
std::string short_answer(int n) { return "答案 " + std::to_string(n) + "：选 B"; }

// An answer of more pieces than one allowance carries.
std::string huge_answer(int n) {
  std::string text = "答案 " + std::to_string(n) + "\n";
  for (std::size_t line = 0; line < ANSWER_PIECE_CHARS * 11 / 60; ++line) text += std::string(59, 'y') + "\n";
  return text;
}

std::string long_answer(int n) {
  std::string text = "答案 " + std::to_string(n) + "\n";
  for (int line = 0; line < 100; ++line) text += std::string(60, 'x') + "；第 " + std::to_string(line) + " 行\n";
  return text;  // about 7,000 characters
}

// The program's WeChat side and pipeline on a simulated clock, with the fake service.
class LinkRun {
 public:
  std::function<std::string(int)> answer_of = short_answer;
  double model_seconds = 1.0;
  std::function<double(int)> model_seconds_of = [this](int) { return model_seconds; };
  // Presses whose model call ends only once the first piece of a long answer has left.
  std::set<int> answer_after_first_piece;
  std::size_t mark = 0;  // a count of accepted texts a scenario keeps for its check

  explicit LinkRun(fakes::FakeScenario scenario = {}, const std::function<void(fakes::ServiceRules&)>& service = nullptr)
      : ilink_(std::move(scenario), 0, rules(clock_, service)) {
    ilink_.on_request([this](const FakeRequest& r) {
      std::lock_guard lock(mutex_);
      arrivals_.push_back({r.path(), clock_.monotonic(), r.header("Authorization").value_or("")});
      if (r.path() == SEND && r.body.find("(1/") != std::string::npos) first_piece_.set();
    });
  }

  ~LinkRun() {
    pipeline_.reset();
    bot_.reset();
  }

  bool login() {
    try {
      bot_->login();
      return true;
    } catch (const std::exception& e) {
      log(std::string("login failed: ") + e.what());
      return false;
    }
  }

  // Presses the hotkey 0.7 s after the previous press (or later, when time has moved on) and
  // returns once the press's task has taken its screenshot, so that tasks start in press order.
  void press() {
    const int n = ++presses_;
    clock_.advance_to(last_press_ + 0.7);
    pipeline_->on_hotkey();
    // Read after the press: the tasks' sleeps may move the clock on while the pipeline takes it,
    // and the next press must come 0.7 s after the time the pipeline saw, or the debounce drops it.
    last_press_ = clock_.monotonic();
    wait_real([&] { return captures_.load() >= n; }, "the screenshot of press " + std::to_string(n));
  }

  void user_writes() { ilink_.deliver_user_message("好的"); }

  // Waits until every task has ended and every answer has reached the service.
  void settle() {
    ASSERT_TRUE(clock_.wait_all_done(60)) << "a task did not end";
    wait_real([&] { return delivered_answers().size() == static_cast<std::size_t>(presses_) && bot_->waiting() == 0; },
              "every answer at the service");
  }

  // Waits until tasks have ended and at least count answers wait in the bot.
  void settle_waiting(std::size_t count) {
    ASSERT_TRUE(clock_.wait_all_done(60)) << "a task did not end";
    wait_real([&] { return bot_->waiting() >= count; }, std::to_string(count) + " waiting answers");
  }

  // The answers the service accepted, in order: pieces joined, markers and the keep-writing line
  // taken off.
  std::vector<std::string> delivered_answers() const {
    std::vector<std::string> answers;
    std::string joining;
    for (std::string text : ilink_.stats().accepted) {
      if (text.rfind("答案 ", 0) != 0 && text.rfind("(", 0) != 0) continue;
      const std::string keep = std::string("\n\n") + KEEP_WRITING_TEXT;
      if (text.size() >= keep.size() && text.compare(text.size() - keep.size(), keep.size(), keep) == 0) {
        text.resize(text.size() - keep.size());
      }
      bool last_piece = true;
      if (text.rfind("(", 0) == 0) {
        const std::size_t slash = text.find('/'), close = text.find(")\n");
        last_piece = text.substr(1, slash - 1) == text.substr(slash + 1, close - slash - 1);
        text = text.substr(close + 2);
      }
      joining += text;
      if (last_piece) {
        answers.push_back(joining);
        joining.clear();
      }
    }
    return answers;
  }

  std::vector<std::string> expected_answers() const {
    std::vector<std::string> out;
    for (int n = 1; n <= presses_; ++n) out.push_back(answer_of(n));
    return out;
  }

  std::vector<std::string> console() {
    std::lock_guard lock(mutex_);
    return console_;
  }
  int console_count(const std::string& prefix) {
    int n = 0;
    for (const auto& line : console()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  struct Arrival {
    std::string path;
    double at;
    std::string authorization;
  };
  std::vector<Arrival> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

  // Waits real time until done() holds (at most 30 s).
  void wait_for_console(const std::function<bool()>& done) { wait_real(done, "a console line"); }
  // The user presses Enter in the console.
  void press_enter() { enter_.set(); }
  // The console's input ends (stdin closed): no Enter can come.
  void end_input() {
    input_ended_ = true;
    enter_.set();
  }

  fakes::FakeIlink& ilink() { return ilink_; }
  WeChatBot& bot() { return *bot_; }
  int relinked() const { return relinked_; }

 private:
  static fakes::ServiceRules rules(testing::SimClock& clock, const std::function<void(fakes::ServiceRules&)>& service) {
    fakes::ServiceRules r;
    r.clock = [&clock] { return clock.monotonic(); };
    r.hold = std::chrono::milliseconds(50);
    if (service) service(r);
    return r;
  }

  void log(const std::string& line) {
    std::lock_guard lock(mutex_);
    console_.push_back(line);
  }

  void wait_real(const std::function<bool()>& done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "timed out waiting for " << what;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  WeChatBot::Options bot_options() {
    WeChatBot::Options o;
    o.base = ilink_.base_url();
    o.clock = &clock_;
    o.observer = &view_;
    return o;
  }

  LinkConsoleIo view_io() {
    LinkConsoleIo io;
    io.log = [this](const std::string& line) { log(line); };
    io.read_line = [this](std::string&) { return enter_.wait_for(30) && !input_ended_; };
    io.call_attention = [] {};
    io.renewed = [this] { ++relinked_; };
    return io;
  }

  PipelineIo pipeline_io() {
    PipelineIo io;
    io.capture = [this] { return "IMAGE " + std::to_string(++captures_); };
    io.ask = [this](const std::string& image) {
      const int n = std::stoi(image.substr(6));
      clock_.sleep(model_seconds_of(n));
      if (answer_after_first_piece.count(n)) clock_.wait(first_piece_, 3600);
      return answer_of(n);
    };
    io.expect_answer = [this] { return bot_->expect_answer(); };
    io.drop_answer = [this](std::uint64_t ticket) { bot_->drop_answer(ticket); };
    io.send_answer = explained_sends(*bot_, view_);
    io.send_extra = [this](const std::string& text) { return bot_->send_extra(text); };
    io.typing = [this](bool thinking) { thinking ? bot_->begin_typing() : bot_->end_typing(); };
    io.track = [](const std::string&, const EventProps&) {};
    io.capture_exception = [](const std::exception&, const EventProps&) {};
    io.beep = [](int, int) {};
    io.log = [this](const std::string& line) { log(line); };
    io.clock = &clock_;
    io.spawn = [this](std::function<void()> f) { clock_.spawn(std::move(f)); };
    return io;
  }

  testing::SimClock clock_;
  fakes::FakeIlink ilink_;
  LinkConsole view_{view_io()};
  std::unique_ptr<WeChatBot> bot_ = std::make_unique<WeChatBot>(bot_options());
  std::unique_ptr<Pipeline> pipeline_ = std::make_unique<Pipeline>(pipeline_io());
  std::mutex mutex_;
  std::vector<std::string> console_;
  std::vector<Arrival> arrivals_;
  std::atomic<int> captures_{0};
  std::atomic<int> relinked_{0};
  Signal enter_;
  std::atomic<bool> input_ended_{false};
  Signal first_piece_;
  int presses_ = 0;
  double last_press_ = 0;
};

struct Scenario {
  const char* name;
  fakes::FakeScenario script;
  std::function<void(LinkRun&)> setup;  // before the login
  std::function<void(LinkRun&)> play;   // after it; ends with settle()
  std::function<void(LinkRun&)> check;  // what this scenario shows besides the common checks
  // Refusals the bot cannot avoid: a send that left before the bot could know of an expiry.
  std::map<std::string, int> unavoidable = {};
  std::function<void(fakes::ServiceRules&)> service = nullptr;  // the fake's rules, changed
};

bool contains(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// True when some console entry holds text anywhere.
bool mentions(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A send the service holds while the user writes, then refuses.
FakeReply held_then_refused() {
  FakeReply reply = FakeReply::json(Json{{"ret", -2}, {"errmsg", "unknown error"}});
  reply.until_user_message = true;
  reply.delay_ms = 200;
  return reply;
}

std::vector<Scenario> scenarios() {
  return {
      {"PressesPastTheAllowanceWaitForTheUsersNextMessage",
       {},
       nullptr,
       [](LinkRun& run) {
         for (int i = 0; i < 12; ++i) run.press();
         run.settle_waiting(1);
         EXPECT_TRUE(contains(run.console(), "发送额度已用完：在微信里给机器人发任意一条消息，待发送的 "));
         EXPECT_EQ(run.bot().shutdown_line(), "程序结束：有 " + std::to_string(run.bot().waiting()) +
                                                 " 条解答未能送达微信（内容已在上方显示）");
         run.mark = run.ilink().stats().accepted.size();
         run.user_writes();
         run.settle();
       },
       [](LinkRun& run) {
         EXPECT_TRUE(contains(run.console(), "已补发 "));
         // The answers sent after the user wrote are the waiting ones: in press order.
         const auto accepted = run.ilink().stats().accepted;
         std::vector<int> late;
         for (std::size_t i = run.mark; i < accepted.size(); ++i) {
           if (accepted[i].rfind("答案 ", 0) == 0) late.push_back(std::stoi(accepted[i].substr(std::string("答案 ").size())));
         }
         EXPECT_FALSE(late.empty());
         EXPECT_TRUE(std::is_sorted(late.begin(), late.end()));
         bool nudged = false;
         for (const auto& text : run.ilink().stats().accepted) {
           nudged |= text.find(KEEP_WRITING_TEXT) != std::string::npos;
         }
         EXPECT_TRUE(nudged) << "an answer that leaves little of the allowance asks the user to write";
       }},
      {"OverlappingTasksWithHintsKeepRoomForEveryAnswer",
       {},
       [](LinkRun& run) { run.model_seconds = 30; },
       [](LinkRun& run) {
         for (int i = 0; i < 4; ++i) run.press();
         run.settle();
       },
       [](LinkRun& run) {
         EXPECT_EQ(run.bot().waiting(), 0u);
         EXPECT_EQ(run.bot().shutdown_line(), "") << "nothing to say at the end";
         EXPECT_FALSE(contains(run.console(), "[失败]")) << "no answer had to wait";
       }},
      {"ARefusedAnswerWaitsWithTheAnswersAfterItUntilTheUserWrites",
       {{SEND, {FakeReply::rules(), FakeReply::json(Json{{"ret", -2}, {"errmsg", "unknown error"}}), FakeReply::rules()}}},
       nullptr,
       [](LinkRun& run) {
         run.press();
         run.settle_waiting(1);
         run.press();
         run.settle_waiting(2);
         run.user_writes();
         run.settle();
       },
       [](LinkRun& run) {
         EXPECT_TRUE(contains(run.console(), "[失败] 微信发送: 微信发送失败 ret=-2: "));
         EXPECT_TRUE(contains(run.console(), "微信暂时拒收：在微信里给机器人发任意一条消息，待发送的 1 条解答会自动补发"));
         EXPECT_TRUE(contains(run.console(), "[失败] 微信发送: 微信已拒收此前的消息"));
         EXPECT_TRUE(contains(run.console(), "已补发 2 条此前未能送达的解答"));
         EXPECT_EQ(run.delivered_answers(), run.expected_answers()) << "waiting answers go out in press order";
         int sends_before_user_wrote = 0;
         for (const auto& a : run.arrivals()) sends_before_user_wrote += a.path == SEND;
         EXPECT_EQ(sends_before_user_wrote, 1 + 1 + 2) << "connected, refused, then only the two late answers";
       }},
      {"AnExpiredSessionIsRenewedInPlaceAndTheAnswersGoOutAfterIt",
       {},
       nullptr,
       [](LinkRun& run) {
         run.press();
         run.settle();
         run.ilink().expire_session();
         run.press();
         run.settle();
       },
       [](LinkRun& run) {
         EXPECT_EQ(run.console_count(RELINK), 1);
         EXPECT_EQ(run.console_count("微信登录成功。"), 2);
         EXPECT_EQ(run.console_count("请用微信扫描下方二维码:"), 2);
         EXPECT_EQ(run.relinked(), 1);
         EXPECT_EQ(run.ilink().stats().sessions, 2);
         // The second answer left with the new session's token.
         const auto arrivals = run.arrivals();
         const auto last_send = std::find_if(arrivals.rbegin(), arrivals.rend(), [](const auto& a) { return a.path == SEND; });
         ASSERT_NE(last_send, arrivals.rend());
         EXPECT_EQ(last_send->authorization, "Bearer " + run.bot().link().token.value_or(""));
         EXPECT_NE(last_send->authorization, "Bearer " + fakes::ServiceRules{}.bot_token);
       },
       {{"expired", 1}}},
      {"ARenewalWhoseCodeExpiresStartsAgainWithANewCode",
       {{STATUS, {FakeReply::rules(), FakeReply::json(Json{{"status", "expired"}}), FakeReply::rules()}}},
       nullptr,
       [](LinkRun& run) {
         run.ilink().expire_session();
         run.press();
         run.settle();
       },
       [](LinkRun& run) {
         EXPECT_EQ(run.console_count("二维码已过期，正在获取新的二维码…"), 1);
         EXPECT_EQ(run.console_count("请用微信扫描下方二维码:"), 3);
         EXPECT_EQ(run.relinked(), 1);
       },
       {{"expired", 1}}},
      {"ALongAnswerGoesOutInPiecesThatTheServiceAccepts",
       {},
       [](LinkRun& run) { run.answer_of = long_answer; },
       [](LinkRun& run) {
         run.press();
         run.settle();
       },
       [](LinkRun& run) {
         const auto accepted = run.ilink().stats().accepted;
         int pieces = 0;
         for (const auto& text : accepted) pieces += text.rfind("(", 0) == 0;
         EXPECT_EQ(pieces, static_cast<int>(split_answer(long_answer(1)).size()));
         EXPECT_GE(pieces, 3);
       }},
      {"ANonZeroRetDuringTheLoginIsAFailedFetchWithItsPause",
       {{UPDATES, {FakeReply::json(Json{{"ret", -1}, {"errmsg", "system busy"}})}}},
       nullptr,
       [](LinkRun& run) {
         run.press();
         run.settle();
       },
       [](LinkRun& run) {
         std::vector<double> fetches;
         for (const auto& a : run.arrivals()) {
           if (a.path == UPDATES) fetches.push_back(a.at);
         }
         ASSERT_GE(fetches.size(), 2u);
         EXPECT_DOUBLE_EQ(fetches[1] - fetches[0], 3.0);
       }},
      {"ASendTimedOutAloneWaitsForTheUsersNextMessageWithoutANewCode",
       {},
       nullptr,
       [](LinkRun& run) {
         run.press();
         run.settle();
         run.ilink().expire_sends();
         run.press();
         run.settle_waiting(1);
         run.user_writes();
         run.settle();
       },
       [](LinkRun& run) {
         EXPECT_EQ(run.console_count("请用微信扫描下方二维码:"), 1) << "the user's message is enough";
         EXPECT_EQ(run.ilink().stats().sessions, 1);
         EXPECT_EQ(run.delivered_answers(), run.expected_answers());
       },
       {{"expired", 1}}},
      {"AMessageOfTheUserWhileASendIsInFlightCountsForThatSend",
       {{SEND, {FakeReply::rules(), held_then_refused(), FakeReply::rules()}}},
       nullptr,
       [](LinkRun& run) {
         run.press();
         ASSERT_TRUE(run.ilink().wait_for_requests(SEND, 2, std::chrono::seconds(10)));
         run.user_writes();
         run.settle();
       },
       [](LinkRun& run) {
         EXPECT_FALSE(mentions(run.console(), "[失败] 微信发送")) << "the message the user wrote was enough";
         EXPECT_EQ(run.delivered_answers(), run.expected_answers());
       }},
      {"AnEarlierPressesAnswerNeverLandsBetweenThePiecesOfALongOne",
       {},
       [](LinkRun& run) {
         run.answer_of = [](int n) { return n == 2 ? long_answer(n) : short_answer(n); };
         run.answer_after_first_piece = {1};
       },
       [](LinkRun& run) {
         run.press();
         run.press();
         run.settle();
       },
       [](LinkRun& run) {
         std::vector<int> pieces;
         const auto accepted = run.ilink().stats().accepted;
         for (std::size_t i = 0; i < accepted.size(); ++i) {
           if (accepted[i].rfind("(", 0) == 0) pieces.push_back(static_cast<int>(i));
         }
         ASSERT_GE(pieces.size(), 3u);
         EXPECT_EQ(pieces.back() - pieces.front() + 1, static_cast<int>(pieces.size())) << "the pieces went together";
       }},
      {"AnAnswerCutByTheAllowanceAsksForAMessageWithItsLastPieceThatWent",
       {},
       [](LinkRun& run) { run.answer_of = huge_answer; },
       [](LinkRun& run) {
         run.press();
         run.settle_waiting(1);
         run.mark = run.ilink().stats().accepted.size();
         run.user_writes();
         run.settle();
       },
       [](LinkRun& run) {
         const auto accepted = run.ilink().stats().accepted;
         ASSERT_EQ(run.mark, static_cast<std::size_t>(SEND_ALLOWANCE));
         const std::string& last = accepted[run.mark - 1];
         EXPECT_NE(last.find(KEEP_WRITING_TEXT), std::string::npos) << "the last piece before the cut asks the user to write";
         const auto pieces = split_answer(huge_answer(1));
         EXPECT_FALSE(mentions(run.console(), pieces.front().substr(pieces.front().find('\n') + 1, 200)))
             << "the console does not reprint what was delivered";
         EXPECT_TRUE(mentions(run.console(), pieces.back().substr(pieces.back().find('\n') + 1, 200)))
             << "it shows what waits";
       }},
      {"ARenewalNobodyScansStopsFetchingCodesAfterThree",
       {{STATUS, {FakeReply::rules(), FakeReply::json(Json{{"status", "wait"}})}}},
       nullptr,
       [](LinkRun& run) {
         run.ilink().expire_session();
         run.press();
         run.wait_for_console([&] {
           return run.console_count("请用微信扫描下方二维码:") > 4 || mentions(run.console(), "按回车");
         });
         EXPECT_EQ(run.console_count("请用微信扫描下方二维码:"), 1 + 3);
         for (const auto& line : run.console()) {
           if (line.rfind("请用微信扫描下方二维码:", 0) == 0) {
             EXPECT_GT(std::count(line.begin(), line.end(), '\n'), 10) << "one write per code";
           }
         }
         run.ilink().script(STATUS, {FakeReply::rules()});
         run.press_enter();
         run.settle();
       },
       [](LinkRun& run) { EXPECT_EQ(run.console_count("请用微信扫描下方二维码:"), 1 + 3 + 1); },
       {{"expired", 1}}},
      {"TheFirstMessageWaitTakesTheNewestTokenOfTheUsersOwnMessages",
       {},
       nullptr,
       [](LinkRun& run) {
         run.press();
         run.settle();
       },
       [](LinkRun&) {},
       {},
       [](fakes::ServiceRules& rules) {
         rules.first_batch = 2;
         rules.first_strangers = true;
       }},
  };
}

class LinkScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(LinkScenario, EveryAnswerReachesTheServiceOnceWithinItsRules) {
  const Scenario& s = GetParam();
  LinkRun run(s.script, s.service);
  if (s.setup) s.setup(run);
  ASSERT_TRUE(run.login());
  s.play(run);
  std::string console;
  for (const auto& line : run.console()) console += line + "\n";
  SCOPED_TRACE("console:\n" + console);

  // Answers that overlap go out as they are finished; here the simulated clock may finish them in
  // any order. The scenarios of waiting answers check their press order.
  auto delivered = run.delivered_answers(), expected = run.expected_answers();
  std::sort(delivered.begin(), delivered.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(delivered, expected) << "each answer exactly once";
  for (const auto& [reason, n] : run.ilink().stats().refused) {
    EXPECT_LE(n, s.unavoidable.count(reason) ? s.unavoidable.at(reason) : 0) << "the service refused for " << reason;
  }
  EXPECT_EQ(run.ilink().stats().accepted.front(), CONNECTED);
  // No two sends less than a second apart: the service refuses bursts.
  double last = -1e9;
  for (const auto& a : run.arrivals()) {
    if (a.path != SEND) continue;
    EXPECT_GE(a.at - last, SEND_PACE_S);
    last = a.at;
  }
  s.check(run);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LinkScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

// Without console input (stdin closed, as under nohup) nobody can ask for a code: a renewal that
// nobody scans must not start over with three more codes every quarter of an hour.
TEST(LinkRenewal, StopsForGoodAfterThreeCodesWhenTheConsoleHasNoInput) {
  LinkRun run({{STATUS, {FakeReply::rules(), FakeReply::json(Json{{"status", "wait"}})}}}, nullptr);
  ASSERT_TRUE(run.login());
  run.end_input();
  run.ilink().expire_session();
  run.press();
  run.wait_for_console([&] {
    return run.console_count("请用微信扫描下方二维码:") > 4 || mentions(run.console(), "已停止重新连接微信");
  });
  run.settle_waiting(1);
  run.press();
  run.settle_waiting(2);
  std::string console;
  for (const auto& line : run.console()) console += line + "\n";
  SCOPED_TRACE("console:\n" + console);
  EXPECT_EQ(run.console_count("请用微信扫描下方二维码:"), 1 + 3);
  EXPECT_FALSE(mentions(run.console(), "重新连接失败")) << "the renewal does not start over";
  EXPECT_TRUE(mentions(run.console(), "请重新启动程序并扫码重新连接")) << "a later press says to restart, not to scan";
  EXPECT_TRUE(run.delivered_answers().empty());
}

}  // namespace
}  // namespace kestova
