#include "app/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "answer/pieces.h"
#include "app/prepare.h"
#include "wechat/bot.h"
#include "platform/quoted_error.h"
#include "sim_clock.h"

namespace kestova {
namespace {

using testing::SimClock;

// One recorded call of the pipeline's surroundings, with the simulated time it happened at.
struct Call {
  double t;
  std::string what;
};

// Returns the pictures' texts joined with "+", in order.
std::string joined(const Pictures& images) {
  std::string out;
  for (const auto& image : images) out += (out.empty() ? "" : "+") + *image;
  return out;
}

// Fakes for every facility of the pipeline, recording every call in order.
class Harness {
 public:
  // with_warm_up: the press also opens its connections ahead (a "warm" call).
  explicit Harness(bool with_warm_up = false) : with_warm_up_(with_warm_up) {}

  // What the fakes do: model time, and which stages fail.
  double model_seconds = 1.0;
  bool capture_fails = false;
  bool model_fails = false;
  bool answer_send_fails = false;
  std::optional<Delivery> answer_waits;  // the answer leaves in part or not at all
  bool confirmation_fails = false;
  std::optional<std::string> answer;  // the model's answer instead of "answer to IMAGE"
  int threads_left = -1;              // threads that can still be started; -1: any number
  bool numbered_captures = false;     // each capture gives "IMG1", "IMG2", … instead of "IMAGE"

  SimClock clock;
  const bool with_warm_up_;
  Pipeline pipeline{io()};

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> whats() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.what);
    return out;
  }
  int count(const std::string& what) {
    int n = 0;
    for (const auto& c : calls()) n += c.what == what;
    return n;
  }
  // Times, relative to start, of the calls whose text is what.
  std::vector<double> times_of(const std::string& what, double start = 1000.0) {
    std::vector<double> out;
    for (const auto& c : calls())
      if (c.what == what) out.push_back(c.t - start);
    return out;
  }
  // The messages of the last answer handed over.
  std::vector<std::string> answer_pieces() {
    std::lock_guard lock(mutex_);
    return pieces_;
  }
  void press_at(double t) {
    clock.set_now(t);
    pipeline.on_hotkey();
  }
  // A press of the keeping chord at t.
  void keep_at(double t) {
    clock.set_now(t);
    pipeline.on_keep_hotkey();
  }
  // The properties of each tracked event of that name, in order.
  std::vector<EventProps> props_of(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::vector<EventProps> out;
    for (const auto& [name, props] : tracked_)
      if (name == event) out.push_back(props);
    return out;
  }
  void finish() { ASSERT_TRUE(clock.wait_all_done()) << "a task or hint thread did not end"; }
  // The user writes to the bot at t; what the pipeline then does runs to its end.
  void user_writes_at(double t, const IncomingMessage& message) {
    clock.set_now(t);
    pipeline.on_user_message(message);
    finish();
  }

 private:
  void record(const std::string& what) {
    const double t = clock.monotonic();
    std::lock_guard lock(mutex_);
    calls_.push_back({t, what});
  }

  PipelineIo io() {
    PipelineIo io;
    if (with_warm_up_) io.warm_up = [this] { record("warm"); };
    io.capture = [this]() -> std::string {
      if (capture_fails) throw std::runtime_error("no screen");
      if (numbered_captures) return "IMG" + std::to_string(++captures_);
      return "IMAGE";
    };
    io.ask = [this](const Pictures& images) -> std::string {
      clock.sleep(model_seconds);
      if (model_fails) throw std::runtime_error("HTTP 500: busy");
      return answer.value_or("answer to " + joined(images));
    };
    io.ask_follow_up = [this](const Pictures& images, const std::vector<Turn>& turns,
                              const std::string& question) -> std::string {
      clock.sleep(model_seconds);
      if (model_fails) throw std::runtime_error("HTTP 500: busy");
      std::string what = "ask " + joined(images);
      for (const auto& turn : turns)
        what += (turn.role == Turn::Role::assistant ? " | model: " : " | user: ") + turn.text;
      record(what + " | new: " + question);
      return "re: " + question;
    };
    io.hotkey = "Ctrl+Alt+A";
    io.expect_answer = [this] { return ++tickets_; };
    io.drop_answer = [](std::uint64_t) {};
    io.send_answer = [this](std::uint64_t, std::vector<std::string> pieces) {
      std::string text;
      for (const auto& piece : pieces) text += piece;
      record("send " + text);
      {
        std::lock_guard lock(mutex_);
        pieces_ = pieces;
      }
      if (answer_send_fails) throw std::runtime_error("ret=-2");
      if (answer_waits) return *answer_waits;
      Delivery delivered;
      delivered.delivered = true;
      delivered.sent = {text};
      return delivered;
    };
    io.send_extra = [this](const std::string& text) {
      record("send " + text);
      if (confirmation_fails && text == CONFIRMATION_TEXT) throw std::runtime_error("ret=-2");
      return true;
    };
    io.typing = [this](bool thinking) { record(thinking ? "typing on" : "typing off"); };
    io.track = [this](const std::string& event, const EventProps& props) {
      {
        std::lock_guard lock(mutex_);
        tracked_.emplace_back(event, props);
      }
      record("track " + event + (props.empty() ? "" : " +props"));
    };
    io.capture_exception = [this](const std::exception& e, const EventProps& props) {
      record("exception " + props.at("stage") + ": " + e.what());
    };
    io.beep = [this](int freq, int ms) { record("beep " + std::to_string(freq) + "/" + std::to_string(ms)); };
    io.log = [this](const std::string& line) { record("log " + line); };
    io.clock = &clock;
    io.spawn = [this](std::function<void()> f) {
      if (threads_left == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      if (threads_left > 0) --threads_left;
      clock.spawn(std::move(f));
    };
    return io;
  }

  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, EventProps>> tracked_;
  std::vector<std::string> pieces_;
  std::atomic<std::uint64_t> tickets_{0};
  std::atomic<int> captures_{0};
};

const std::string HINT1 = std::string("send ") + FIRST_HINT_TEXT;
const std::string HINT2 = std::string("send ") + NEXT_HINT_TEXT;
const std::string CONFIRM = std::string("send ") + CONFIRMATION_TEXT;

TEST(Pipeline, SuccessfulPressRunsEveryStepInOrder) {
  Harness h;
  h.press_at(1000.0);
  h.finish();
  const std::vector<std::string> expected = {
      "track hotkey_triggered",
      "log 热键触发，开始截图…",
      "beep 880/80",
      "log 已截图，正在请求模型解答…",
      "typing on",
      "typing off",
      "log 已获取解答，正在通过微信发送…",
      "send answer to IMAGE",
      CONFIRM,
      "track answer_sent +props",
      "log [完成] 已发送至微信",
      "beep 1200/100",
      "beep 1500/150",
  };
  EXPECT_EQ(h.whats(), expected);
}

struct DebounceCase {
  const char* name;
  std::vector<double> presses;  // seconds after start
  int tasks;
};

class Debounce : public ::testing::TestWithParam<DebounceCase> {};

TEST_P(Debounce, AcceptsOnlyPressesAtLeastSixTenthsOfASecondAfterTheLastAcceptedOne) {
  Harness h;
  h.model_seconds = 0.0;
  for (double t : GetParam().presses) h.press_at(1000.0 + t);
  h.finish();
  EXPECT_EQ(h.count("track hotkey_triggered"), GetParam().tasks);
  EXPECT_EQ(h.count("log 热键触发，开始截图…"), GetParam().tasks);
  EXPECT_EQ(h.count("beep 880/80"), GetParam().tasks);
  EXPECT_EQ(h.count("track answer_sent +props"), GetParam().tasks);
}

std::vector<double> held_key() {
  std::vector<double> presses;  // a key held for 2 s, repeating every 30 ms
  for (int i = 0; i <= 66; ++i) presses.push_back(i * 0.03);
  return presses;
}

INSTANTIATE_TEST_SUITE_P(Cases, Debounce,
                         ::testing::Values(DebounceCase{"first_press", {0.0}, 1},
                                           DebounceCase{"after_0_59", {0.0, 0.59}, 1},
                                           DebounceCase{"after_0_6", {0.0, 0.6}, 2},
                                           DebounceCase{"measured_from_the_accepted_press", {0.0, 0.5, 0.9, 1.2}, 2},
                                           DebounceCase{"held_key", held_key(), 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pipeline, AnswerWithinEightSecondsSendsNoHint) {
  Harness h;
  h.model_seconds = 7.9;
  h.press_at(1000.0);
  h.finish();
  EXPECT_EQ(h.count(HINT1), 0);
  EXPECT_EQ(h.count(HINT2), 0);
  EXPECT_EQ(h.count("send answer to IMAGE"), 1);
}

TEST(Pipeline, ThirtySecondModelGetsHintsAtEightAndTwentyThreeSeconds) {
  Harness h;
  h.model_seconds = 30.0;
  h.press_at(1000.0);
  h.finish();
  EXPECT_EQ(h.times_of(HINT1), std::vector<double>{8.0});
  EXPECT_EQ(h.times_of(HINT2), std::vector<double>{23.0});
  const auto w = h.whats();
  const auto answer = std::find(w.begin(), w.end(), "send answer to IMAGE");
  ASSERT_NE(answer, w.end());
  EXPECT_EQ(*(answer + 1), CONFIRM);
  EXPECT_EQ(std::count(answer, w.end(), HINT2), 0) << "no hint after the answer";
}

TEST(Pipeline, ASlowModelGetsTwoHintsAtMost) {
  Harness h;
  h.model_seconds = 120.0;
  h.press_at(1000.0);
  h.finish();
  EXPECT_EQ(h.times_of(HINT1), std::vector<double>{8.0});
  EXPECT_EQ(h.times_of(HINT2), std::vector<double>{23.0});
}

TEST(Pipeline, APartlyDeliveredAnswerShowsOnlyThePiecesThatWait) {
  Harness h;
  Delivery part;
  part.sent = {"(1/3)\n第一段"};
  part.waiting = {"(2/3)\n第二段", "(3/3)\n第三段"};
  part.reason = Hold::allowance;
  part.error = "本轮发送额度已用完";
  part.quote_at = part.error.size();
  part.advice = "发送额度已用完：在微信里给机器人发任意一条消息";
  h.answer_waits = part;
  h.press_at(1000.0);
  h.finish();
  const auto w = h.whats();
  const std::vector<std::string> tail(w.end() - 4, w.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"exception wechat_send: 本轮发送额度已用完",
                                            "log [失败] 微信发送: 本轮发送额度已用完\n已送达前 1 段（共 3 段），其余 2 "
                                            "段未丢失，内容如下:\n(2/3)\n第二段\n(3/3)\n第三段",
                                            "log 发送额度已用完：在微信里给机器人发任意一条消息", "beep 300/300"}));
  EXPECT_EQ(h.count(CONFIRM), 0);
}

TEST(Pipeline, ModelFailureAfterTenSecondsLeavesOneHintAndReportsTheVlmStage) {
  Harness h;
  h.model_seconds = 10.0;
  h.model_fails = true;
  h.press_at(1000.0);
  h.finish();
  EXPECT_EQ(h.times_of(HINT1), std::vector<double>{8.0});
  EXPECT_EQ(h.count(HINT2), 0);
  const auto w = h.whats();
  const std::vector<std::string> tail(w.end() - 5, w.end());
  // The indicator ends with the call; the phone hears of the failure in the answer's place.
  EXPECT_EQ(tail, (std::vector<std::string>{"typing off", "exception vlm: HTTP 500: busy",
                                            "log [失败] 模型请求: HTTP 500: busy", "beep 300/300",
                                            "send ❌ 这次没能得到解答：busy（详情见电脑）"}));
  EXPECT_EQ(h.count("track answer_sent +props"), 0);
  EXPECT_EQ(h.count("typing on"), 1);
}

TEST(Pipeline, FailedCaptureStartsNoHintThreadAndSendsOnlyItsFailureLine) {
  Harness h;
  h.capture_fails = true;
  h.model_seconds = 100.0;
  h.press_at(1000.0);
  h.finish();
  const std::vector<std::string> expected = {
      "track hotkey_triggered",
      "log 热键触发，开始截图…",
      "beep 880/80",
      "exception screenshot: no screen",
      "log [失败] 截图: no screen",
      "beep 300/300",
      "send ❌ 这次没能得到解答：截图失败，请再按一次 Ctrl+Alt+A（详情见电脑）",
  };
  EXPECT_EQ(h.whats(), expected);
}

TEST(Pipeline, FailedDeliveryPrintsTheWholeAnswerAndSendsNoConfirmation) {
  Harness h;
  h.answer_send_fails = true;
  h.press_at(1000.0);
  h.finish();
  const auto w = h.whats();
  const std::vector<std::string> tail(w.end() - 4, w.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"send answer to IMAGE", "exception wechat_send: ret=-2",
                                            "log [失败] 微信发送: ret=-2\n答案未丢失，内容如下:\nanswer to IMAGE",
                                            "beep 300/300"}));
  EXPECT_EQ(h.count(CONFIRM), 0);
  EXPECT_EQ(h.count("track answer_sent +props"), 0);
  EXPECT_EQ(std::count_if(w.begin(), w.end(), [](const std::string& c) { return c.rfind("send ❌", 0) == 0; }), 0)
      << "a delivery that failed cannot tell the phone";
}

TEST(Pipeline, AnAnswerOfMoreThanEightPiecesSendsItsFirstPartAndShowsTheWholeInTheConsole) {
  Harness h;
  std::string answer;
  for (int line = 0; line < 400; ++line) answer += "第 " + std::to_string(line) + " 行：" + std::string(50, 'x') + "\n";
  h.answer = answer;
  h.press_at(1000.0);
  h.finish();
  const std::vector<std::string> pieces = h.answer_pieces();
  ASSERT_EQ(pieces.size(), MAX_PHONE_PIECES);
  EXPECT_EQ(pieces.front().rfind("(1/8)\n第 0 行：", 0), 0u);
  EXPECT_TRUE(pieces.back().ends_with(std::string("\n\n") + REST_ON_COMPUTER_TEXT)) << pieces.back();
  for (const auto& piece : pieces) EXPECT_LE(message_units(piece), ANSWER_PIECE_CHARS - PIECE_ROOM_FOR_BOT);
  const std::string shown = "log 解答较长（共 " + std::to_string(split_answer(answer).size()) +
                            " 段），微信上只发送前 8 段，完整解答如下:\n" + answer;
  EXPECT_EQ(h.count(shown), 1) << "the whole answer stands in the console";
  EXPECT_EQ(h.count(CONFIRM), 1) << "the answer counts as delivered";
}

TEST(Pipeline, FailedConfirmationStillEndsAsSuccess) {
  Harness h;
  h.confirmation_fails = true;
  h.press_at(1000.0);
  h.finish();
  const auto w = h.whats();
  const std::vector<std::string> tail(w.end() - 6, w.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{CONFIRM, "log 确认消息发送失败（不影响解答）: ret=-2", "track answer_sent +props",
                                      "log [完成] 已发送至微信", "beep 1200/100", "beep 1500/150"}));
}

TEST(Pipeline, ATaskWhoseHintThreadCannotStartStillDeliversItsAnswer) {
  Harness h;
  h.model_seconds = 30.0;
  h.threads_left = 1;  // the task's own thread, not its hint thread
  h.press_at(1000.0);
  h.finish();
  EXPECT_EQ(h.count("send answer to IMAGE"), 1);
  EXPECT_EQ(h.count(HINT1), 0);
  EXPECT_EQ(h.count("track answer_sent +props"), 1);
  const auto w = h.whats();
  EXPECT_EQ(std::count_if(w.begin(), w.end(),
                          [](const std::string& c) { return c.rfind("log 无法启动进度提示（不影响解答）: ", 0) == 0; }),
            1);
}

TEST(Pipeline, APressWhoseTaskCannotStartSaysSoAndTheNextPressWorks) {
  Harness h;
  h.threads_left = 0;
  h.press_at(1000.0);
  const auto w = h.whats();
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[3].rfind("log [失败] 无法启动任务: ", 0), 0u) << w[3];
  EXPECT_EQ(w[4], "beep 300/300");
  h.threads_left = -1;
  h.press_at(1001.0);
  h.finish();
  EXPECT_EQ(h.count("send answer to IMAGE"), 1);
}

TEST(Pipeline, EachPressOpensItsConnectionsAheadAndGoesOnWithoutThemWhenNoThreadIsLeft) {
  Harness h(true);
  h.press_at(1000.0);
  h.press_at(1001.0);
  h.finish();
  EXPECT_EQ(h.count("warm"), 2);
  EXPECT_EQ(h.count("send answer to IMAGE"), 2);

  Harness starved(true);
  starved.threads_left = 1;  // the task's own thread only
  starved.press_at(1000.0);
  starved.finish();
  EXPECT_EQ(starved.count("warm"), 0);
  EXPECT_EQ(starved.count("send answer to IMAGE"), 1);
  const auto w = starved.whats();
  EXPECT_EQ(std::count_if(w.begin(), w.end(), [](const std::string& c) { return c.find("失败") != std::string::npos; }),
            0);
}

TEST(Pipeline, OverlappingTasksEachDeliverTheirAnswer) {
  Harness h;
  h.model_seconds = 20.0;
  h.press_at(1000.0);
  h.press_at(1000.7);
  h.finish();
  EXPECT_EQ(h.count("send answer to IMAGE"), 2);
  EXPECT_EQ(h.count(CONFIRM), 2);
  EXPECT_EQ(h.count(HINT1), 2);
  EXPECT_EQ(h.count("track answer_sent +props"), 2);
}

IncomingMessage user_text(std::string text, std::string id) {
  IncomingMessage m;
  m.id = std::move(id);
  m.text = std::move(text);
  return m;
}

IncomingMessage user_quote(std::string quoted, std::string text, std::string id) {
  IncomingMessage m = user_text(std::move(text), std::move(id));
  m.quotes = true;
  m.quoted_text = std::move(quoted);
  return m;
}

// Returns the calls from the first one equal to from onwards.
std::vector<std::string> calls_from(const std::vector<std::string>& calls, const std::string& from) {
  const auto at = std::find(calls.begin(), calls.end(), from);
  return {at, calls.end()};
}

TEST(FollowUp, AQuotedAnswerAsksAboutTheSamePictureAndAnswersLikeAPress) {
  Harness h;
  h.press_at(1000.0);
  h.finish();
  h.user_writes_at(1100.0, user_quote("answer to IMAGE", "为什么？", "m1"));
  const std::vector<std::string> expected = {
      "track follow_up",
      "log 收到追问：为什么？",
      "beep 880/80",
      "typing on",
      "ask IMAGE | model: answer to IMAGE | new: 为什么？",
      "typing off",
      "log 已获取解答，正在通过微信发送…",
      "send re: 为什么？",
      CONFIRM,
      "track answer_sent +props",
      "log [完成] 已发送至微信",
      "beep 1200/100",
      "beep 1500/150",
  };
  EXPECT_EQ(calls_from(h.whats(), "track follow_up"), expected);

  // A second follow-up by prefix continues the conversation: five turns with the new question.
  h.user_writes_at(1200.0, user_text("问换成 Python", "m2"));
  EXPECT_EQ(h.count("ask IMAGE | model: answer to IMAGE | user: 为什么？ | model: re: 为什么？ | new: 问换成 Python"),
            1);
  // And a quote of the follow-up's answer names the same task.
  h.user_writes_at(1300.0, user_quote("re: 问换成 Python", "再短一点", "m3"));
  EXPECT_EQ(h.count("ask IMAGE | model: answer to IMAGE | user: 为什么？ | model: re: 为什么？ | user: 问换成 Python | "
                    "model: re: 问换成 Python | new: 再短一点"),
            1);
  EXPECT_EQ(h.count("send re: 再短一点"), 1);
}

TEST(FollowUp, MessagesThatAskNothingLeaveNoTrace) {
  Harness h;
  h.press_at(1000.0);
  h.finish();
  const auto before = h.whats().size();
  h.user_writes_at(1100.0, user_text("1", "m1"));
  h.user_writes_at(1101.0, user_text("好", "m2"));
  h.user_writes_at(1102.0, user_text("问", "m3"));
  h.user_writes_at(1103.0, user_text("", "m4"));
  EXPECT_EQ(h.whats().size(), before);
}

TEST(FollowUp, TheSameQuestionInTwoMessagesIsAskedTwiceForTheLinkDropsCopiesFirst) {
  Harness h;
  h.press_at(1000.0);
  h.finish();
  h.user_writes_at(1100.0, user_text("?为什么", "m1"));
  h.user_writes_at(1102.0, user_text("?为什么", "m2"));
  EXPECT_EQ(h.count("send re: 为什么"), 2);
  EXPECT_EQ(h.count("track follow_up"), 2);
}

TEST(FollowUp, AFollowUpWithNoScreenshotKeptGetsTheExpiredReplyNamingTheHotkey) {
  Harness h;
  h.user_writes_at(1000.0, user_text("问为什么", "m1"));
  EXPECT_EQ(h.whats(), (std::vector<std::string>{"log 收到追问，但截图已过期，已在微信提示重新截图",
                                                 "send 截图已过期，请在电脑上按 Ctrl+Alt+A 重新截图"}));

  h.press_at(1100.0);
  h.finish();
  h.user_writes_at(1101.0 + KEEP_TASK_S + 1, user_quote("answer to IMAGE", "为什么", "m2"));  // answered at 1101
  EXPECT_EQ(h.count("send 截图已过期，请在电脑上按 Ctrl+Alt+A 重新截图"), 2) << "the task expired 30 minutes later";
}

TEST(FollowUp, AQuoteOfNothingKnownIsAnsweredForTheNewestTaskWithOneLineSayingSo) {
  Harness h;
  h.press_at(1000.0);
  h.finish();
  h.user_writes_at(1100.0, user_quote("一条别的消息，不是解答", "这是什么", "m1"));
  EXPECT_EQ(h.count(std::string("send ") + QUOTE_UNKNOWN_TEXT + "\nre: 这是什么"), 1);
  h.user_writes_at(1200.0, user_text("问然后呢", "m2"));
  EXPECT_EQ(h.count("ask IMAGE | model: answer to IMAGE | user: 这是什么 | model: re: 这是什么 | new: 问然后呢"), 1)
      << "the conversation keeps the answer without the note";
}

TEST(FollowUp, AnAnswerThatWaitsIsKeptForFollowUps) {
  Harness h;
  Delivery waits;
  waits.waiting = {"answer to IMAGE"};
  waits.error = "本轮发送额度已用完";
  h.answer_waits = waits;
  h.press_at(1000.0);
  h.finish();
  h.answer_waits.reset();
  h.user_writes_at(1100.0, user_text("问为什么", "m1"));
  EXPECT_EQ(h.count("ask IMAGE | model: answer to IMAGE | new: 问为什么"), 1);
}

TEST(FollowUp, AFailedFollowUpReportsLikeAPressAndLeavesTheConversationAsItWas) {
  Harness h;
  h.press_at(1000.0);
  h.finish();
  h.model_seconds = 10.0;
  h.model_fails = true;
  h.user_writes_at(1100.0, user_text("问为什么", "m1"));
  const auto w = h.whats();
  EXPECT_EQ(std::vector<std::string>(w.end() - 6, w.end()),
            (std::vector<std::string>{HINT1, "typing off", "exception vlm: HTTP 500: busy",
                                      "log [失败] 模型请求: HTTP 500: busy", "beep 300/300",
                                      "send ❌ 这次没能得到解答：busy（详情见电脑）"}));
  h.model_fails = false;
  h.model_seconds = 1.0;
  h.user_writes_at(1200.0, user_quote(FIRST_HINT_TEXT, "再试一次", "m2"));
  EXPECT_EQ(h.count("ask IMAGE | model: answer to IMAGE | new: 再试一次"), 1)
      << "the failed follow-up's hint names its task, and its question left no turn";
}

TEST(FollowUp, TheConsoleShowsTheQuestionsFirstThirtyCharacters) {
  Harness h;
  h.press_at(1000.0);
  h.finish();
  std::string question;
  for (int i = 0; i < 40; ++i) question += "问";
  h.user_writes_at(1100.0, user_text("?" + question, "m1"));
  EXPECT_EQ(h.count("log 收到追问：" + question.substr(0, 30 * 3)), 1);
}

// Records the preparation's calls in order.
struct PrepareRecorder {
  std::vector<std::string> calls;
  std::string login_error;
  std::string quoted_reply;  // a reply the login error quotes after login_error
  EventProps failed_props;

  PrepareIo io() {
    PrepareIo io;
    io.start_telemetry = [this] { calls.push_back("init"); };
    io.login = [this] {
      calls.push_back("login");
      if (!quoted_reply.empty()) throw Quoted<std::runtime_error>(login_error, quoted_reply);
      if (!login_error.empty()) throw std::runtime_error(login_error);
    };
    io.track = [this](const std::string& event, const EventProps& props) {
      calls.push_back("track " + event);
      if (event == "wechat_login_failed") failed_props = props;
    };
    io.shutdown_telemetry = [this] { calls.push_back("shutdown"); };
    io.log = [this](const std::string& line) { calls.push_back("log " + line); };
    io.pause_exit = [this] { calls.push_back("pause_exit"); };
    return io;
  }
};

TEST(Prepare, SuccessfulLoginIsTrackedAndHandsOverTheCallback) {
  PrepareRecorder r;
  EXPECT_TRUE(prepare_run(r.io()));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"init", "login", "track wechat_login_ok"}));
}

TEST(Prepare, LoginFailureSendsTwoHundredCharactersAndLogsTheWholeMessage) {
  PrepareRecorder r;
  std::string message;
  for (int i = 0; i < 250; ++i) message += (i % 2 ? "码" : "x");
  r.login_error = message;
  EXPECT_FALSE(prepare_run(r.io()));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"init", "login", "track wechat_login_failed", "shutdown",
                                               "log [失败] 微信登录: " + message, "pause_exit"}));
  const std::string reason = r.failed_props.at("reason");
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += (i % 2 ? "码" : "x");
  EXPECT_EQ(reason, expected);
}

TEST(Prepare, LoginFailureReasonLeavesOutTheReplyItQuotes) {
  PrepareRecorder r;
  r.login_error = "扫码确认成功但未返回 token: ";
  r.quoted_reply = R"({"status": "confirmed", "ilink_user_id": "wxid_user@im.wechat"})";
  EXPECT_FALSE(prepare_run(r.io()));
  EXPECT_EQ(r.failed_props.at("reason"), "扫码确认成功但未返回 token: ");
  EXPECT_EQ(r.calls.at(4), "log [失败] 微信登录: " + r.login_error + r.quoted_reply) << "the console keeps it whole";
}

// The lines that start with prefix, in order.
std::vector<std::string> starting_with(const std::vector<std::string>& whats, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& w : whats)
    if (w.rfind(prefix, 0) == 0) out.push_back(w);
  return out;
}

TEST(KeptShotsInThePipeline, TwoKeepsAndAPressAskOnceAboutAllThreeInTheOrderTaken) {
  Harness h;
  h.numbered_captures = true;
  h.keep_at(1000.0);
  h.finish();
  h.keep_at(1001.0);
  h.finish();
  const std::vector<std::string> after_keeps = h.whats();
  EXPECT_EQ(after_keeps, (std::vector<std::string>{
                             "track shot_kept",
                             "log 已暂存第 1 张截图（按 Ctrl+Alt+A 提问）",
                             "beep 1000/60",
                             "track shot_kept",
                             "log 已暂存第 2 张截图（按 Ctrl+Alt+A 提问）",
                             "beep 1000/60",
                         }))
      << "a kept shot sends nothing to WeChat and asks no model";
  h.press_at(1002.0);
  h.finish();
  EXPECT_EQ(starting_with(h.whats(), "send "), (std::vector<std::string>{"send answer to IMG1+IMG2+IMG3", CONFIRM}));
  ASSERT_EQ(h.props_of("answer_sent").size(), 1u);
  EXPECT_EQ(h.props_of("answer_sent")[0], (EventProps{{"pictures", "3"}}));
  EXPECT_TRUE(h.props_of("shot_kept")[0].empty()) << "shot_kept carries no content";

  // The kept shots went with that question: the next one asks about its own picture alone.
  h.press_at(1003.0);
  h.finish();
  EXPECT_EQ(starting_with(h.whats(), "send answer").back(), "send answer to IMG4");
  EXPECT_EQ(h.props_of("answer_sent")[1], (EventProps{{"pictures", "1"}}));
}

TEST(KeptShotsInThePipeline, AFollowUpOnTheAnswerSendsAllItsPictures) {
  Harness h;
  h.numbered_captures = true;
  h.keep_at(1000.0);
  h.finish();
  h.press_at(1001.0);
  h.finish();
  h.user_writes_at(1010.0, user_text("问为什么", "m1"));
  EXPECT_EQ(starting_with(h.whats(), "ask ").back(), "ask IMG1+IMG2 | model: answer to IMG1+IMG2 | new: 问为什么");
}

TEST(KeptShotsInThePipeline, EachChordHasItsOwnDebounce) {
  Harness h;
  h.numbered_captures = true;
  h.model_seconds = 0.0;
  // Keeps at 0, 0.3 (dropped), 0.6; the asking press at 0.1 is not held back by the keep at 0.
  h.keep_at(1000.0);
  h.finish();
  h.press_at(1000.1);
  h.finish();
  h.keep_at(1000.3);
  h.keep_at(1000.6);
  h.finish();
  h.press_at(1000.65);
  h.finish();
  EXPECT_EQ(h.count("track shot_kept"), 2);
  EXPECT_EQ(h.count("track hotkey_triggered"), 1) << "an asking press 0.55 s after the last one is dropped";
  h.press_at(1000.7);
  h.finish();
  EXPECT_EQ(starting_with(h.whats(), "send answer"),
            (std::vector<std::string>{"send answer to IMG1+IMG2", "send answer to IMG3+IMG4"}));
}

TEST(KeptShotsInThePipeline, AKeepPastTheLimitSaysSoAndTheQuestionCarriesFourPictures) {
  Harness h;
  h.numbered_captures = true;
  for (int i = 0; i < 4; ++i) {
    h.keep_at(1000.0 + i);
    h.finish();
  }
  EXPECT_EQ(h.count("track shot_kept"), 3);
  EXPECT_EQ(starting_with(h.whats(), "log 已暂存 "),
            (std::vector<std::string>{"log 已暂存 3 张截图，达到上限（每次提问最多 4 张，含提问时的截图），请按 "
                                      "Ctrl+Alt+A 提问"}));
  EXPECT_EQ(h.count("beep 300/300"), 1);
  h.press_at(1010.0);
  h.finish();
  EXPECT_EQ(starting_with(h.whats(), "send answer"), (std::vector<std::string>{"send answer to IMG1+IMG2+IMG3+IMG4"}));
}

TEST(KeptShotsInThePipeline, ShotsOlderThanTenMinutesAreDroppedWithOneLineAtTheNextPress) {
  Harness h;
  h.numbered_captures = true;
  h.keep_at(1000.0);
  h.finish();
  h.keep_at(1100.0);
  h.finish();
  h.press_at(1000.0 + KEPT_SHOT_MAX_AGE_S + 1);
  h.finish();
  EXPECT_EQ(starting_with(h.whats(), "log 已丢弃"),
            (std::vector<std::string>{"log 已丢弃 1 张暂存超过 10 分钟的截图"}));
  EXPECT_EQ(starting_with(h.whats(), "send answer"), (std::vector<std::string>{"send answer to IMG2+IMG3"}));
}

TEST(KeptShotsInThePipeline, AFailedKeepCaptureKeepsNothingAndAFailedQuestionCaptureKeepsTheShots) {
  Harness h;
  h.numbered_captures = true;
  h.capture_fails = true;
  h.keep_at(1000.0);
  h.finish();
  EXPECT_EQ(h.count("log [失败] 截图: no screen"), 1);
  EXPECT_EQ(h.count("track shot_kept"), 0);
  h.capture_fails = false;
  h.keep_at(1001.0);
  h.finish();
  EXPECT_EQ(h.count("log 已暂存第 1 张截图（按 Ctrl+Alt+A 提问）"), 1) << "the failed keep gave its place back";
  h.capture_fails = true;
  h.press_at(1002.0);
  h.finish();
  h.capture_fails = false;
  h.press_at(1003.0);
  h.finish();
  EXPECT_EQ(starting_with(h.whats(), "send answer"), (std::vector<std::string>{"send answer to IMG1+IMG2"}))
      << "the shots kept for a question whose own capture failed wait for the next press";
}

}  // namespace
}  // namespace kestova
