// Follow-up questions from WeChat: the memory of recent tasks (picture, answers, the bot's
// messages) and the one rule that tells a follow-up from a message that only renews the allowance.
// No I/O and no threads: times come in as arguments, read from the run's Clock by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kept_shots.h"
#include "model/vlm.h"
#include "wechat/link_policy.h"

namespace kestova {

// Tasks kept for follow-ups: the newest ones whose answer was delivered or is waiting.
inline constexpr std::size_t KEPT_TASKS = 5;
// A kept task is forgotten this long after its last use (its answer, or a follow-up on it).
inline constexpr double KEEP_TASK_S = 30 * 60;
// A quote shorter than this matches a kept message only as a whole, never as a part of it.
inline constexpr std::size_t QUOTE_PART_MIN_CHARS = 8;

// The reply to a follow-up whose screenshot is gone; {hotkey} is the chord's name.
inline constexpr const char* FOLLOW_UP_EXPIRED_TEXT = "截图已过期，请在电脑上按 {hotkey} 重新截图";
// The line in front of an answer whose quote matched none of the kept messages.
inline constexpr const char* QUOTE_UNKNOWN_TEXT = "（未找到所引用的消息，以下针对最近一次截图作答）";
// The line the link message gains: how to ask a follow-up.
inline constexpr const char* FOLLOW_UP_HELP_TEXT = "追问：引用某条解答后输入问题，或以“问”开头";

using TaskId = std::uint64_t;

// One message of the linked user as the follow-up rule reads it.
struct IncomingMessage {
  std::string id;
  std::string text;                       // the text items, joined
  bool voice = false;                     // a voice item
  std::optional<std::string> transcript;  // WeChat's transcript of the voice item
  bool quotes = false;                    // the text quotes an earlier message
  std::string quoted_text;                // ref_msg.message_item.text_item.text
  std::string quoted_title;               // ref_msg.title
};

// Returns the link's reading of a message in the form the follow-up rule reads.
IncomingMessage incoming_message(const UserMessage& message);

// What a follow-up is asked with: the pictures as sent and the turns so far, oldest first, the
// first one the answer to the original question; at most FOLLOW_UP_KEPT_TURNS with the pictures'.
struct Conversation {
  TaskId task = 0;
  Pictures images;
  std::vector<Turn> turns;
};

// What a message of the linked user means.
struct FollowUpDecision {
  enum class Kind {
    renew,    // not a follow-up: it only renews the allowance
    ask,      // a follow-up on conversation
    expired,  // a follow-up whose screenshot is gone: reply with the expired text
  };
  Kind kind = Kind::renew;
  std::string question;        // ask: the question without its prefix
  bool quote_unknown = false;  // ask: the quote matched no kept message; the newest task answers
  Conversation conversation;   // ask
};

// Returns the reply to a follow-up whose screenshot is gone, naming the hotkey.
std::string follow_up_expired_text(std::string_view hotkey);

// Returns text with the ends trimmed, its "(i/n)" marker line removed and every blank dropped:
// the form in which a quote and a sent message are compared.
std::string quote_key(std::string_view text);

// The recent tasks and the rule for the user's messages. Kept in memory only; safe to call from
// the link's thread and from task threads at once.
class RecentTasks {
 public:
  // Keeps a task whose answer was handed to WeChat: the pictures as sent, the answer as sent and
  // the texts of the bot's messages for it so far. The oldest task beyond KEPT_TASKS goes.
  void keep(TaskId task, Pictures images, std::string answer, std::vector<std::string> sent, double now);
  // Adds the text of one more message the bot sent for a kept task (a confirmation, say).
  void note_sent(TaskId task, std::string text);
  // Adds a follow-up's question and answer to its task: the answer becomes the task's newest, and
  // sent holds the texts of the messages that carried it.
  void add_exchange(TaskId task, std::string question, std::string answer, std::vector<std::string> sent, double now);

  // Decides what a message of the linked user means; a follow-up renews its task's time.
  FollowUpDecision decide(const IncomingMessage& message, double now);

  // Returns how many tasks hold a picture now.
  std::size_t live(double now);

 private:
  struct Task {
    TaskId id;
    Pictures images;  // empty once expired
    std::vector<Turn> turns;
    std::vector<std::string> sent_keys;  // quote_key of each message the bot sent
    double last_used;
    double answered_at;  // orders the tasks: newest last
  };

  void forget_expired_locked(double now);
  Task* find_locked(TaskId task);
  Task* newest_locked();
  // Returns the newest task one of whose messages the quote matches, or nullptr.
  Task* quoted_locked(const IncomingMessage& message);
  void order_locked();

  std::mutex mutex_;
  std::deque<Task> tasks_;  // oldest answer first; expired ones keep their messages for quotes
};

}  // namespace kestova
