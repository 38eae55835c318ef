#include "app/follow_up.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestova {
namespace {

using Kind = FollowUpDecision::Kind;

constexpr const char* FIRST_HINT = "🤔 Mobrel正在思考，请稍候…";
constexpr const char* NEXT_HINT = "🤔 仍在思考，请稍候…";
constexpr const char* CONFIRMATION = "✅ 解答已送达";
constexpr const char* ANSWER_1 = "第一题选 B：由 x+1=3 得 x=2。";
constexpr const char* PIECE_2A =
    "(1/2)\n```java\npublic class Main {\n  public static void main(String[] a) {}\n}\n```\n";
constexpr const char* PIECE_2B = "(2/2)\n时间复杂度 O(n log n)，空间 O(n)。\n\n（回复任意消息，可继续接收解答）";

// Two kept tasks: task 1 answered at 1000 s after two hints, task 2, a long answer in two pieces,
// at 1100 s after the first hint.
struct Fixture {
  RecentTasks tasks;
  std::shared_ptr<const std::string> image1 = std::make_shared<const std::string>("iVBORw0KGgo=1");
  std::shared_ptr<const std::string> image2 = std::make_shared<const std::string>("iVBORw0KGgo=2");

  Fixture() {
    tasks.keep(1, {image1}, ANSWER_1, {FIRST_HINT, NEXT_HINT, ANSWER_1}, 1000);
    tasks.note_sent(1, CONFIRMATION);
    tasks.keep(2, {image2}, std::string(PIECE_2A).substr(6) + std::string(PIECE_2B).substr(6),
               {FIRST_HINT, PIECE_2A, PIECE_2B}, 1100);
  }
};

// Returns a new message id for each message a case does not name.
std::string next_id() {
  static int n = 0;
  return "auto" + std::to_string(++n);
}

IncomingMessage text(std::string t, std::string id = next_id()) {
  IncomingMessage m;
  m.id = std::move(id);
  m.text = std::move(t);
  return m;
}

IncomingMessage quote(std::string quoted, std::string t, std::string title = "") {
  IncomingMessage m = text(std::move(t));
  m.quotes = true;
  m.quoted_text = std::move(quoted);
  m.quoted_title = std::move(title);
  return m;
}

IncomingMessage voice(std::optional<std::string> transcript) {
  IncomingMessage m;
  m.id = next_id();
  m.voice = true;
  m.transcript = std::move(transcript);
  return m;
}

struct DecideCase {
  const char* name;
  IncomingMessage message;
  double at;
  Kind kind;
  TaskId task = 0;            // ask: the conversation's task
  std::string question = "";  // ask
  bool quote_unknown = false;
  std::optional<IncomingMessage> earlier = std::nullopt;  // decided first, at earlier_at
  double earlier_at = 0;
};

class DecideFollowUp : public ::testing::TestWithParam<DecideCase> {};

TEST_P(DecideFollowUp, TellsAFollowUpFromAMessageThatOnlyRenewsTheAllowance) {
  const auto& c = GetParam();
  Fixture f;
  if (c.earlier) f.tasks.decide(*c.earlier, c.earlier_at);
  const FollowUpDecision d = f.tasks.decide(c.message, c.at);
  EXPECT_EQ(d.kind, c.kind);
  if (c.kind == Kind::ask) {
    EXPECT_EQ(d.conversation.task, c.task);
    EXPECT_EQ(d.question, c.question);
    EXPECT_EQ(d.quote_unknown, c.quote_unknown);
    EXPECT_EQ(d.conversation.images, Pictures{c.task == 1 ? f.image1 : f.image2}) << "the picture as sent, not a copy";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecideFollowUp,
    ::testing::Values(
        // Quotes: the quoted text names the task.
        DecideCase{"quote_of_an_older_answer", quote(ANSWER_1, "为什么是 B？"), 1200, Kind::ask, 1, "为什么是 B？"},
        DecideCase{"quote_of_a_piece_without_its_marker_and_with_other_line_breaks",
                   quote("时间复杂度 O(n log n)，空间 O(n)。 （回复任意消息，可继续接收解答）", "能更快吗"), 1200,
                   Kind::ask, 2, "能更快吗"},
        DecideCase{"quote_of_a_piece_with_its_marker", quote(PIECE_2A, "改成 Python"), 1200, Kind::ask, 2,
                   "改成 Python"},
        DecideCase{"quote_holding_more_than_the_message", quote(std::string("机器人：") + ANSWER_1, "再讲讲"), 1200,
                   Kind::ask, 1, "再讲讲"},
        DecideCase{"quote_of_the_start_of_a_long_piece", quote("```java\npublic class Main", "这行什么意思"), 1200,
                   Kind::ask, 2, "这行什么意思"},
        DecideCase{"quote_in_the_title_alone", quote("", "继续", ANSWER_1), 1200, Kind::ask, 1, "继续"},
        DecideCase{"quote_of_a_hint_only_one_task_sent", quote(NEXT_HINT, "好了吗"), 1200, Kind::ask, 1, "好了吗"},
        DecideCase{"quote_of_a_hint_both_sent_means_the_newest", quote(FIRST_HINT, "还要多久"), 1200, Kind::ask, 2,
                   "还要多久"},
        DecideCase{"quote_of_the_confirmation", quote(CONFIRMATION, "第二题呢"), 1200, Kind::ask, 1, "第二题呢"},
        DecideCase{"quote_of_nothing_known_asks_the_newest_and_says_so",
                   quote("我自己发的一句话，和解答无关", "这是什么"), 1200, Kind::ask, 2, "这是什么", true},
        DecideCase{"short_quote_inside_an_answer_is_not_a_match", quote("选 B", "为什么"), 1200, Kind::ask, 2, "为什么",
                   true},
        DecideCase{"quote_with_a_prefix_drops_the_prefix", quote(ANSWER_1, "问：为什么"), 1200, Kind::ask, 1, "为什么"},
        DecideCase{"quote_with_a_bare_prefix_only_renews", quote(ANSWER_1, " 问 "), 1200, Kind::renew},
        DecideCase{"quote_without_text_only_renews", quote(ANSWER_1, ""), 1200, Kind::renew},
        // Prefixes ask about the newest task.
        DecideCase{"ask_prefix_running_into_the_question", text("问为什么第三步成立"), 1200, Kind::ask, 2,
                   "问为什么第三步成立"},
        DecideCase{"ask_prefix_with_a_colon", text("问：为什么第三步成立"), 1200, Kind::ask, 2, "为什么第三步成立"},
        DecideCase{"ascii_question_mark", text("?改成 Python"), 1200, Kind::ask, 2, "改成 Python"},
        DecideCase{"full_width_question_mark_after_blanks", text("  ？ 能用递归吗 "), 1200, Kind::ask, 2, "能用递归吗"},
        DecideCase{"bare_ask_prefix", text("问"), 1200, Kind::renew},
        DecideCase{"bare_question_marks", text("？？"), 1200, Kind::renew},
        DecideCase{"question_mark_and_blanks", text("?  "), 1200, Kind::renew},
        DecideCase{"question_mark_inside_a_text", text("为什么？"), 1200, Kind::renew},
        // Voice follows the same rule on its transcript.
        DecideCase{"voice_whose_transcript_asks", voice("问第三步为什么成立"), 1200, Kind::ask, 2,
                   "问第三步为什么成立"},
        DecideCase{"voice_whose_transcript_does_not_ask", voice("好的收到"), 1200, Kind::renew},
        DecideCase{"voice_without_a_transcript", voice(std::nullopt), 1200, Kind::renew},
        // Everything else only renews the allowance.
        DecideCase{"one", text("1"), 1200, Kind::renew}, DecideCase{"hao", text("好"), 1200, Kind::renew},
        DecideCase{"ok", text("ok"), 1200, Kind::renew}, DecideCase{"thanks", text("谢谢"), 1200, Kind::renew},
        DecideCase{"sticker_or_image_without_text", text(""), 1200, Kind::renew},
        // The same question again is asked again: copies of one message are the link's to drop.
        DecideCase{"same_question_again_asks_again", text("问为什么", "m2"), 1204, Kind::ask, 2, "问为什么", false,
                   text("问为什么", "m1"), 1200},
        DecideCase{"other_text_within_5_s", text("问还有呢", "m2"), 1201, Kind::ask, 2, "问还有呢", false,
                   text("问为什么", "m1"), 1200},
        DecideCase{"same_text_quoting_another_message", quote(ANSWER_1, "为什么"), 1201, Kind::ask, 1, "为什么", false,
                   quote(PIECE_2A, "为什么"), 1200},
        // Expired tasks: task 1 was last used at 1000 s, task 2 at 1100 s.
        DecideCase{"quote_of_an_expired_task", quote(ANSWER_1, "为什么"), 1000 + KEEP_TASK_S + 1, Kind::expired},
        DecideCase{"prefix_while_the_newest_is_kept", text("问为什么"), 1000 + KEEP_TASK_S + 1, Kind::ask, 2,
                   "问为什么"},
        DecideCase{"prefix_when_every_task_expired", text("问为什么"), 1100 + KEEP_TASK_S + 1, Kind::expired},
        DecideCase{"unknown_quote_when_every_task_expired", quote("别的", "为什么"), 1100 + KEEP_TASK_S + 1,
                   Kind::expired},
        DecideCase{"kept_exactly_30_minutes", quote(ANSWER_1, "为什么"), 1000 + KEEP_TASK_S, Kind::ask, 1, "为什么"},
        DecideCase{"a_follow_up_renews_its_task", quote(ANSWER_1, "为什么"), 1000 + KEEP_TASK_S + 1000, Kind::ask, 1,
                   "为什么", false, quote(ANSWER_1, "是吗"), 1000 + KEEP_TASK_S - 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecideFollowUp, AFollowUpWithNoTaskKeptIsExpired) {
  RecentTasks tasks;
  EXPECT_EQ(tasks.decide(text("问为什么"), 10).kind, Kind::expired);
  EXPECT_EQ(tasks.decide(quote("某条解答", "为什么"), 20).kind, Kind::expired);
  EXPECT_EQ(tasks.decide(text("好"), 30).kind, Kind::renew);
}

TEST(RecentTasks, KeepsTheFiveNewestTasksAndForgetsTheOldest) {
  RecentTasks tasks;
  for (TaskId id = 1; id <= KEPT_TASKS + 1; ++id) {
    tasks.keep(id, {std::make_shared<const std::string>("img")}, "解答编号" + std::to_string(id) + "：内容",
               {"解答编号" + std::to_string(id) + "：内容"}, 100.0 * id);
  }
  EXPECT_EQ(tasks.live(700), KEPT_TASKS);
  const auto gone = tasks.decide(quote("解答编号1：内容", "为什么"), 700);
  EXPECT_EQ(gone.kind, Kind::ask);
  EXPECT_TRUE(gone.quote_unknown) << "the first task is no longer known";
  EXPECT_EQ(gone.conversation.task, KEPT_TASKS + 1);
  const auto kept = tasks.decide(quote("解答编号2：内容", "为什么"), 701);
  EXPECT_EQ(kept.conversation.task, 2u);
  EXPECT_FALSE(kept.quote_unknown);
}

TEST(RecentTasks, DropsThePictureOfAnExpiredTask) {
  RecentTasks tasks;
  auto image = std::make_shared<const std::string>("img");
  std::weak_ptr<const std::string> watch = image;
  tasks.keep(1, {std::move(image)}, "答", {"答"}, 0);
  EXPECT_EQ(tasks.live(KEEP_TASK_S), 1u);
  EXPECT_EQ(tasks.live(KEEP_TASK_S + 0.5), 0u);
  EXPECT_TRUE(watch.expired()) << "the screenshot stays in memory no longer than the task";
}

TEST(RecentTasks, AFollowUpsAnswerBecomesTheTasksNewestAndTheConversationGoesOn) {
  RecentTasks tasks;
  // Renders the turns as "role: text" lines.
  const auto turns = [](const FollowUpDecision& d) {
    std::vector<std::string> out;
    for (const Turn& t : d.conversation.turns) {
      out.push_back((t.role == Turn::Role::assistant ? "assistant: " : "user: ") + t.text);
    }
    return out;
  };
  tasks.keep(7, {std::make_shared<const std::string>("img")}, "答0", {"答0"}, 0);

  tasks.add_exchange(7, "问1", "答1", {"答1"}, 10);
  auto d = tasks.decide(text("问2"), 20);
  ASSERT_EQ(d.kind, Kind::ask);
  EXPECT_EQ(turns(d), (std::vector<std::string>{"assistant: 答0", "user: 问1", "assistant: 答1"}))
      << "with the original question, a second follow-up is a request of five turns";

  tasks.add_exchange(7, "问2", "答2", {"答2"}, 30);
  d = tasks.decide(quote("答2", "问3"), 40);
  EXPECT_EQ(d.conversation.turns.size() + 1, FOLLOW_UP_KEPT_TURNS);

  tasks.add_exchange(7, "问3", "答3", {"答3"}, 50);
  d = tasks.decide(quote("答0", "问4"), 60);
  ASSERT_EQ(d.kind, Kind::ask);
  EXPECT_EQ(turns(d),
            (std::vector<std::string>{"assistant: 答0", "user: 问2", "assistant: 答2", "user: 问3", "assistant: 答3"}))
      << "past six turns the oldest follow-up drops out; the picture's own answer stays";
  d = tasks.decide(quote("答1", "还记得吗"), 70);
  EXPECT_EQ(d.conversation.task, 7u);
  EXPECT_FALSE(d.quote_unknown) << "a dropped exchange's message still names its task";
}

TEST(RecentTasks, TheTaskAnsweredLastIsTheNewest) {
  RecentTasks tasks;
  tasks.keep(1, {std::make_shared<const std::string>("a")}, "甲的解答内容", {"甲的解答内容"}, 0);
  tasks.keep(2, {std::make_shared<const std::string>("b")}, "乙的解答内容", {"乙的解答内容"}, 10);
  EXPECT_EQ(tasks.decide(text("问x"), 20).conversation.task, 2u);
  tasks.add_exchange(1, "为什么", "因为甲", {"因为甲"}, 30);
  EXPECT_EQ(tasks.decide(text("问y"), 40).conversation.task, 1u);
}

TEST(RecentTasks, AFollowUpOnAForgottenTaskLeavesNothingBehind) {
  RecentTasks tasks;
  tasks.keep(1, {std::make_shared<const std::string>("a")}, "答", {"答"}, 0);
  tasks.add_exchange(1, "问", "晚到的解答", {"晚到的解答"}, KEEP_TASK_S + 1);
  EXPECT_EQ(tasks.decide(text("问还在吗"), KEEP_TASK_S + 2).kind, Kind::expired);
  tasks.add_exchange(99, "问", "答", {"答"}, 5);
  EXPECT_EQ(tasks.live(6), 0u);
}

TEST(FollowUpText, TheExpiredReplyNamesTheConfiguredHotkey) {
  EXPECT_EQ(follow_up_expired_text("Ctrl+Alt+A"), "截图已过期，请在电脑上按 Ctrl+Alt+A 重新截图");
}

TEST(QuoteKey, DropsBlanksAndThePieceMarker) {
  EXPECT_EQ(quote_key(" (2/13)\n甲 乙\n\n丙\u3000丁 "), "甲乙丙丁");
  EXPECT_EQ(quote_key("(2/x) 甲"), "(2/x)甲") << "only a marker of two numbers is dropped";
  EXPECT_EQ(quote_key("甲 (1/2)"), "甲(1/2)") << "only a leading marker is dropped";
  EXPECT_EQ(quote_key(" \n "), "");
}

TEST(IncomingMessage, ReadsTheLinksMessageAsTheRuleNeedsIt) {
  UserMessage voice_only;
  voice_only.id = "42";
  voice_only.item_types = {3};
  voice_only.voice_text = "问为什么";
  const IncomingMessage v = incoming_message(voice_only);
  EXPECT_EQ(v.id, "42");
  EXPECT_TRUE(v.voice);
  EXPECT_EQ(v.transcript, "问为什么");
  EXPECT_FALSE(v.quotes);

  UserMessage quoted;
  quoted.item_types = {1, 1};
  quoted.texts = {"第一段", "第二段"};
  quoted.quoted_title = "标题";
  const IncomingMessage q = incoming_message(quoted);
  EXPECT_EQ(q.text, "第一段\n第二段");
  EXPECT_FALSE(q.voice);
  EXPECT_TRUE(q.quotes) << "a quote with a title alone is a quote";
  EXPECT_EQ(q.quoted_title, "标题");

  UserMessage sticker;
  sticker.item_types = {2};
  EXPECT_EQ(RecentTasks().decide(incoming_message(sticker), 0).kind, Kind::renew);
}

}  // namespace
}  // namespace kestova
