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
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/link_console.h"
#include "app/phone_notes.h"
#include "app/pipeline.h"
#include "model/vlm.h"
#include "platform/quoted_error.h"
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

// An answer of seven pieces: two of them take more than one allowance carries.
std::string huge_answer(int n) {
  std::string text = "答案 " + std::to_string(n) + "\n";
  for (std::size_t line = 0; line < ANSWER_PIECE_CHARS * 6 / 60; ++line) text += std::string(59, 'y') + "\n";
  return text;
}

// An answer of about thirty pieces: more than the phone gets.
std::string giant_answer(int n) {
  std::string text = "答案 " + std::to_string(n) + "\n";
  for (std::size_t line = 0; line < ANSWER_PIECE_CHARS * 30 / 60; ++line) text += std::string(59, 'z') + "\n";
  return text;
}

// Joins the messages of one answer as the service got them: markers taken off.
std::string joined(const std::vector<std::string>& messages) {
  std::string text;
  for (const auto& m : messages) text += m.rfind("(", 0) == 0 ? m.substr(m.find(")\n") + 2) : m;
  return text;
}

// The model's failure for a wrong key, quoting the service's reply with the key in it.
constexpr char BAD_KEY_QUOTE[] = "Incorrect API key provided: sk-link-5e2b7d";
constexpr char BAD_KEY_LINE[] = "❌ 这次没能得到解答：API Key 无效或已过期，请检查 VLM_API_KEY（详情见电脑）";

std::string long_answer(int n) {
  std::string text = "答案 " + std::to_string(n) + "\n";
  for (int line = 0; line < 100; ++line) text += std::string(60, 'x') + "；第 " + std::to_string(line) + " 行\n";
  return text;  // about 7,000 characters
}

// The program's WeChat side and pipeline on a simulated clock, with the fake service.
class LinkRun {
 public:
  std::function<std::string(int)> answer_of = short_answer;
  // The answer the service gets for a press; empty: answer_of's.
  std::function<std::string(int)> expected_of;
  // Presses whose model call fails (a wrong key) instead of answering.
  std::set<int> model_fails;
  double model_seconds = 1.0;
  std::function<double(int)> model_seconds_of = [this](int) { return model_seconds; };
  // Presses whose model call ends only once the first piece of a long answer has left.
  std::set<int> answer_after_first_piece;
  // The model's time for press n begins only once the indicator has shown n times: the
  // indicator's thread takes no part in the simulated clock, which could end the call first.
  bool model_waits_for_typing = false;
  std::size_t mark = 0;  // a count of accepted texts a scenario keeps for its check

  explicit LinkRun(fakes::FakeScenario scenario = {},
                   const std::function<void(fakes::ServiceRules&)>& service = nullptr)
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
    wait_real([&] { return delivered_answers().size() == expected_answers().size() && bot_->waiting() == 0; },
              "every answer at the service");
  }

  // Waits until every task has ended and the typing indicator was ended ends times.
  void settle_typing(int ends) {
    ASSERT_TRUE(clock_.wait_all_done(60)) << "a task did not end";
    wait_real(
        [&] {
          const auto stats = ilink_.stats();
          return !stats.typing_shown && std::count(stats.typing.begin(), stats.typing.end(), 2) >= ends;
        },
        "the typing indicator ended");
  }

  // Waits until the tasks have ended; every press's model call has ended by then.
  void tasks_done() { ASSERT_TRUE(clock_.wait_all_done(60)) << "a task did not end"; }

  // The texts the service accepted that begin with prefix.
  std::vector<std::string> accepted_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& text : ilink_.stats().accepted) {
      if (text.rfind(prefix, 0) == 0) out.push_back(text);
    }
    return out;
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
    for (int n = 1; n <= presses_; ++n) {
      if (!model_fails.count(n)) out.push_back(expected_of ? expected_of(n) : answer_of(n));
    }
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
    io.ask = [this](const Pictures& images) {
      const std::string& image = *images.back();
      const int n = std::stoi(image.substr(6));
      if (model_waits_for_typing) {
        wait_real(
            [&] {
              // Shown again since the indicator of the press before ended: renewals of an
              // earlier press count for nothing here.
              const auto typing = ilink_.stats().typing;
              auto since = typing.begin();
              for (int ends = 1; ends < n && since != typing.end(); ++ends) {
                since = std::find(since, typing.end(), 2);
                if (since != typing.end()) ++since;
              }
              return std::find(since, typing.end(), 1) != typing.end();
            },
            "the typing indicator of press " + std::to_string(n));
      }
      clock_.sleep(model_seconds_of(n));
      if (answer_after_first_piece.count(n)) clock_.wait(first_piece_, 3600);
      if (model_fails.count(n)) {
        throw Quoted<VlmError>("HTTP 401: API Key 无效或已过期，请检查 VLM_API_KEY；服务返回: ", BAD_KEY_QUOTE);
      }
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
         EXPECT_EQ(run.bot().shutdown_line(),
                   "程序结束：有 " + std::to_string(run.bot().waiting()) + " 条解答未能送达微信（内容已在上方显示）");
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
           if (accepted[i].rfind("答案 ", 0) == 0)
             late.push_back(std::stoi(accepted[i].substr(std::string("答案 ").size())));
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
       {{SEND,
         {FakeReply::rules(), FakeReply::json(Json{{"ret", -2}, {"errmsg", "unknown error"}}), FakeReply::rules()}}},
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
         EXPECT_TRUE(
             contains(run.console(), "微信暂时拒收：在微信里给机器人发任意一条消息，待发送的 1 条解答会自动补发"));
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
         const auto last_send =
             std::find_if(arrivals.rbegin(), arrivals.rend(), [](const auto& a) { return a.path == SEND; });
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
         run.tasks_done();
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
         EXPECT_NE(last.find(KEEP_WRITING_TEXT), std::string::npos)
             << "the last piece before the cut asks the user to write";
         const auto pieces = split_answer(huge_answer(2));
         ASSERT_EQ(pieces.size(), 7u);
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
         run.wait_for_console(
             [&] { return run.console_count("请用微信扫描下方二维码:") > 4 || mentions(run.console(), "按回车"); });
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
      {"AFailedModelCallTellsThePhoneInOneLineInItsAnswersTurn",
       {},
       [](LinkRun& run) { run.model_fails = {2}; },
       [](LinkRun& run) {
         for (int i = 0; i < 3; ++i) {
           run.press();
           run.tasks_done();
         }
         run.settle();
       },
       [](LinkRun& run) {
         EXPECT_EQ(run.accepted_starting("❌"), std::vector<std::string>{BAD_KEY_LINE});
         const auto accepted = run.ilink().stats().accepted;
         const auto at = [&](const std::string& text) { return std::find(accepted.begin(), accepted.end(), text); };
         EXPECT_LT(at(short_answer(1)), at(BAD_KEY_LINE));
         EXPECT_LT(at(BAD_KEY_LINE), at(short_answer(3))) << "the line goes in its press's turn";
         for (const auto& text : accepted) EXPECT_EQ(text.find("sk-link"), std::string::npos) << text;
         EXPECT_TRUE(contains(run.console(), "[失败] 模型请求: HTTP 401: API Key 无效或已过期"))
             << "the console line stays";
       }},
      {"AFailureLineTakesItsAnswersRoomAndWaitsLikeAnAnswer",
       {},
       [](LinkRun& run) { run.model_fails = {9}; },
       [](LinkRun& run) {
         // The connected message, eight answers and one confirmation fill the allowance.
         for (int i = 0; i < 9; ++i) {
           run.press();
           run.tasks_done();
         }
         run.settle_waiting(1);
         EXPECT_TRUE(run.accepted_starting("❌").empty());
         EXPECT_TRUE(mentions(run.console(), "失败提示暂未送达微信：发送额度已用完"));
         run.user_writes();
         run.settle();
         EXPECT_EQ(run.accepted_starting("❌"), std::vector<std::string>{BAD_KEY_LINE})
             << "it goes with the next allowance";
       },
       [](LinkRun&) {}},
      {"TheTypingIndicatorShowsWhileTheModelThinksAndEndsWithTheCallHoweverItEnds",
       {},
       [](LinkRun& run) {
         run.model_seconds = 12;
         run.model_fails = {2};
         run.model_waits_for_typing = true;
       },
       [](LinkRun& run) {
         run.press();
         run.tasks_done();
         run.settle_typing(1);
         const auto first = run.ilink().stats().typing;
         ASSERT_GE(first.size(), 2u);
         EXPECT_EQ(first.front(), 1);
         EXPECT_EQ(first.back(), 2) << "ended once the answer came";
         // NOTE: its renewals every 5 s are counted in typing_test: the indicator's thread takes no
         // part in this test's clock, which may jump past them.
         EXPECT_GE(std::count(first.begin(), first.end(), 1), 1);
         run.press();
         run.settle_typing(2);
         run.settle();
       },
       [](LinkRun& run) {
         const auto stats = run.ilink().stats();
         EXPECT_EQ(std::count(stats.typing.begin(), stats.typing.end(), 2), 2) << "a failed call ends it too";
         EXPECT_FALSE(stats.typing_shown);
         EXPECT_EQ(stats.typing_tickets, 1) << "one ticket for the chat's context token";
         EXPECT_EQ(stats.typing_refused, 0);
         for (const auto& r : run.ilink().requests("ilink/bot/getconfig")) {
           EXPECT_EQ(r.json()["ilink_user_id"], fakes::ServiceRules{}.user_id);
           EXPECT_EQ(r.json()["context_token"], fakes::ServiceRules{}.context_token);
         }
       }},
      {"ARefusedTypingTicketIsFetchedAgainAndAFailingIndicatorDelaysNothing",
       {{"ilink/bot/sendtyping",
         {FakeReply::json(Json{{"ret", -2}, {"errmsg", "invalid typing_ticket"}}), FakeReply::rules(),
          FakeReply::text("busy", 500)}}},
       [](LinkRun& run) {
         run.model_seconds = 12;
         run.model_waits_for_typing = true;
       },
       [](LinkRun& run) {
         run.press();
         run.settle();
       },
       [](LinkRun& run) {
         // NOTE: the indicator's thread takes no part in the test's clock: its calls are waited for.
         ASSERT_TRUE(run.ilink().wait_for_requests("ilink/bot/sendtyping", 2, std::chrono::seconds(10)));
         EXPECT_EQ(run.ilink().requests("ilink/bot/getconfig").size(), 2u) << "a new ticket after the refusal";
         const auto typing = run.ilink().requests("ilink/bot/sendtyping");
         EXPECT_NE(typing[0].json()["typing_ticket"], typing[1].json()["typing_ticket"]);
         EXPECT_EQ(run.ilink().stats().typing.size(), 1u) << "the refreshed ticket was taken";
         EXPECT_FALSE(mentions(run.console(), "[失败]")) << "the indicator's failures are silent";
       }},
      {"NinePressesOneAfterAnotherGetSevenAnswersBeforeTheUserMustWrite",
       {},
       [](LinkRun& run) { run.model_seconds_of = [](int n) { return 24.0 + (n * 5) % 7; }; },
       [](LinkRun& run) {
         for (int i = 0; i < 9; ++i) {
           run.press();
           run.tasks_done();
         }
         const std::size_t before = run.delivered_answers().size();
         const auto extras = run.accepted_starting("🤔").size() + run.accepted_starting(CONFIRMATION_TEXT).size();
         std::printf("nine presses with a 24-30 s model: %zu of 9 answers before the user must write, %zu extras\n",
                     before, extras);
         ::testing::Test::RecordProperty("answers_before_the_user_writes", static_cast<int>(before));
         EXPECT_GE(before, 7u);
         EXPECT_LE(extras, 2u) << "the connected message counts: room for two extras in all";
         EXPECT_EQ(run.ilink().stats().accepted.size(), static_cast<std::size_t>(SEND_ALLOWANCE));
         run.user_writes();
         run.settle();
       },
       [](LinkRun& run) { EXPECT_GE(run.ilink().stats().typing.size(), 9u * 2) << "each call shows and ends it"; }},
      {"AnAnswerLongerThanEightPiecesSendsItsFirstPartAndTheWholeStandsInTheConsole",
       {},
       [](LinkRun& run) {
         run.answer_of = giant_answer;
         run.expected_of = [](int n) { return joined(first_part_messages(giant_answer(n))); };
       },
       [](LinkRun& run) {
         run.press();
         run.settle();
       },
       [](LinkRun& run) {
         const auto pieces = run.accepted_starting("(");
         ASSERT_EQ(pieces.size(), MAX_PHONE_PIECES);
         EXPECT_EQ(pieces.front().rfind("(1/8)\n", 0), 0u);
         // The rest-on-the-computer line ends the answer; the line that asks the user to write may follow.
         EXPECT_NE(pieces.back().find(std::string("\n\n") + REST_ON_COMPUTER_TEXT), std::string::npos) << pieces.back();
         EXPECT_GT(message_units(pieces.back()), ANSWER_PIECE_CHARS / 2) << "the last piece carries the answer too";
         EXPECT_TRUE(contains(run.console(), "解答较长（共 " + std::to_string(split_answer(giant_answer(1)).size()) +
                                                 " 段），微信上只发送前 8 段，完整解答如下:\n" +
                                                 giant_answer(1).substr(0, 20)));
         EXPECT_TRUE(mentions(run.console(), std::string(59, 'z') + "\n" + std::string(59, 'z')));
         EXPECT_EQ(run.bot().waiting(), 0u) << "nothing waits behind it";
       }},
      {"WhileTheRetryTimerResendsTheConsoleSaysSoAndAsksNobodyToWrite",
       {{SEND, {FakeReply::rules(), FakeReply::text("busy", 502), FakeReply::rules()}}},
       nullptr,
       [](LinkRun& run) {
         run.press();
         run.press();
         run.settle();
       },
       [](LinkRun& run) {
         EXPECT_TRUE(mentions(run.console(), "会自动重试发送"));
         EXPECT_TRUE(mentions(run.console(), "已补发 "));
         EXPECT_FALSE(mentions(run.console(), "给机器人发任意一条消息")) << "the timer sends by itself";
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
