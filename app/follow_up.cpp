#include "app/follow_up.h"

#include <algorithm>

#include "platform/text.h"

namespace kestova {

namespace {

// Messages of one task remembered for quotes; a long conversation forgets its oldest.
constexpr std::size_t KEPT_MESSAGES = 64;

constexpr std::string_view BLANKS[] = {" ", "\t", "\n", "\r", "\v", "\f", "\u3000", "\u00a0"};
// What may stand between a prefix and the question.
constexpr std::string_view SEPARATORS[] = {":", "：", ",", "，", "、", "?", "？"};

// Returns the length of the entry of set that text starts with, or 0.
template <std::size_t N>
std::size_t starts_with_any(std::string_view text, const std::string_view (&set)[N]) {
  for (std::string_view s : set) {
    if (text.substr(0, s.size()) == s) return s.size();
  }
  return 0;
}

// Drops the blanks and separators a prefix may be followed by.
std::string_view skip_separators(std::string_view text) {
  for (;;) {
    std::size_t n = starts_with_any(text, BLANKS);
    if (n == 0) n = starts_with_any(text, SEPARATORS);
    if (n == 0) return text;
    text.remove_prefix(n);
  }
}

// Drops a leading "(i/n)" marker, the one an answer's pieces carry.
std::string_view skip_marker(std::string_view text) {
  if (text.empty() || text[0] != '(') return text;
  std::size_t i = 1;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (!digits() || i >= text.size() || text[i] != '/') return text;
  ++i;
  if (!digits() || i >= text.size() || text[i] != ')') return text;
  return text.substr(i + 1);
}

// Returns the question a prefixed text asks, or nullopt when it carries no prefix. "问" that runs
// straight into the question stays part of it ("问为什么…"); a sign or a separator is dropped.
std::optional<std::string> prefixed_question(std::string_view text) {
  for (std::string_view sign : {std::string_view("?"), std::string_view("？")}) {
    if (text.substr(0, sign.size()) == sign) return std::string(skip_separators(text.substr(sign.size())));
  }
  constexpr std::string_view ASK = "问";
  if (text.substr(0, ASK.size()) != ASK) return std::nullopt;
  const std::string_view rest = skip_separators(text.substr(ASK.size()));
  if (rest.empty()) return std::string();
  return std::string(rest.size() == text.size() - ASK.size() ? text : rest);
}

bool matches(const std::string& quote, const std::string& sent) {
  if (quote.empty() || sent.empty()) return false;
  if (quote.find(sent) != std::string::npos) return true;
  // WeChat may show only the start of a long message in a quote.
  return utf8_length(quote) >= QUOTE_PART_MIN_CHARS && sent.find(quote) != std::string::npos;
}

}  // namespace

IncomingMessage incoming_message(const UserMessage& message) {
  IncomingMessage out;
  out.id = message.id.value_or("");
  for (const std::string& text : message.texts) {
    if (!out.text.empty() && !text.empty()) out.text += '\n';
    out.text += text;
  }
  constexpr int VOICE_ITEM = 3;
  out.voice = std::find(message.item_types.begin(), message.item_types.end(), VOICE_ITEM) != message.item_types.end();
  out.transcript = message.voice_text;
  out.quotes = message.quoted_text.has_value() || message.quoted_title.has_value();
  out.quoted_text = message.quoted_text.value_or("");
  out.quoted_title = message.quoted_title.value_or("");
  return out;
}

std::string follow_up_expired_text(std::string_view hotkey) {
  std::string text = FOLLOW_UP_EXPIRED_TEXT;
  constexpr std::string_view slot = "{hotkey}";
  text.replace(text.find(slot), slot.size(), hotkey);
  return text;
}

std::string quote_key(std::string_view text) {
  text = skip_marker(trim(text));
  std::string key;
  key.reserve(text.size());
  while (!text.empty()) {
    if (std::size_t n = starts_with_any(text, BLANKS)) {
      text.remove_prefix(n);
      continue;
    }
    key += text[0];
    text.remove_prefix(1);
  }
  return key;
}

void RecentTasks::keep(TaskId task, Pictures images, std::string answer, std::vector<std::string> sent, double now) {
  std::lock_guard lock(mutex_);
  forget_expired_locked(now);
  Task* kept = find_locked(task);
  if (!kept) {
    tasks_.push_back(Task{task, {}, {}, {}, now, now});
    kept = &tasks_.back();
  }
  kept->images = std::move(images);
  kept->turns = {Turn{Turn::Role::assistant, std::move(answer)}};
  kept->last_used = now;
  kept->answered_at = now;
  for (auto& text : sent) {
    if (auto key = quote_key(text); !key.empty()) kept->sent_keys.push_back(std::move(key));
  }
  order_locked();
}

void RecentTasks::note_sent(TaskId task, std::string text) {
  std::lock_guard lock(mutex_);
  Task* kept = find_locked(task);
  if (!kept) return;
  if (auto key = quote_key(text); !key.empty()) kept->sent_keys.push_back(std::move(key));
  if (kept->sent_keys.size() > KEPT_MESSAGES) kept->sent_keys.erase(kept->sent_keys.begin());
}

void RecentTasks::add_exchange(TaskId task, std::string question, std::string answer, std::vector<std::string> sent,
                               double now) {
  std::lock_guard lock(mutex_);
  forget_expired_locked(now);
  Task* kept = find_locked(task);
  // A task forgotten while its follow-up ran: the answer went out, nothing is left to continue.
  if (!kept || kept->images.empty()) return;
  kept->turns.push_back(Turn{Turn::Role::user, std::move(question)});
  kept->turns.push_back(Turn{Turn::Role::assistant, std::move(answer)});
  // The original question (with the picture) and its answer stay; the oldest follow-up goes.
  while (1 + kept->turns.size() > FOLLOW_UP_KEPT_TURNS && kept->turns.size() >= 3) {
    kept->turns.erase(kept->turns.begin() + 1, kept->turns.begin() + 3);
  }
  kept->last_used = now;
  kept->answered_at = now;
  for (auto& text : sent) {
    if (auto key = quote_key(text); !key.empty()) kept->sent_keys.push_back(std::move(key));
  }
  while (kept->sent_keys.size() > KEPT_MESSAGES) kept->sent_keys.erase(kept->sent_keys.begin());
  order_locked();
}

FollowUpDecision RecentTasks::decide(const IncomingMessage& message, double now) {
  using Kind = FollowUpDecision::Kind;
  std::lock_guard lock(mutex_);
  forget_expired_locked(now);

  // A voice message asks by its transcript; one without a transcript says nothing we can read.
  std::string_view text = trim(message.text);
  if (text.empty() && message.voice && message.transcript) text = trim(*message.transcript);
  if (text.empty()) return {};

  // NOTE: copies the service delivers again never come here: the link drops them first.
  FollowUpDecision decision;

  Task* task = nullptr;
  if (message.quotes) {
    // A quote asks whatever follows it; a prefix the user typed out of habit is dropped.
    const auto prefixed = prefixed_question(text);
    decision.question = prefixed ? *prefixed : std::string(text);
    if (decision.question.empty()) return {};
    task = quoted_locked(message);
    if (!task) {
      decision.quote_unknown = true;
      task = newest_locked();
    }
  } else {
    const auto prefixed = prefixed_question(text);
    if (!prefixed || prefixed->empty()) return {};
    decision.question = *prefixed;
    task = newest_locked();
  }

  if (!task || task->images.empty()) {
    decision.kind = Kind::expired;
    decision.quote_unknown = false;
    return decision;
  }
  decision.kind = Kind::ask;
  task->last_used = now;
  decision.conversation = Conversation{task->id, task->images, task->turns};
  return decision;
}

std::size_t RecentTasks::live(double now) {
  std::lock_guard lock(mutex_);
  forget_expired_locked(now);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.images.empty(); }));
}

void RecentTasks::forget_expired_locked(double now) {
  for (Task& task : tasks_) {
    // The picture and the answers go; the messages stay, so that a quote of one is known expired.
    if (!task.images.empty() && now - task.last_used > KEEP_TASK_S) {
      task.images.clear();
      task.images.shrink_to_fit();
      task.turns.clear();
      task.turns.shrink_to_fit();
    }
  }
}

RecentTasks::Task* RecentTasks::find_locked(TaskId task) {
  for (Task& t : tasks_) {
    if (t.id == task) return &t;
  }
  return nullptr;
}

RecentTasks::Task* RecentTasks::newest_locked() { return tasks_.empty() ? nullptr : &tasks_.back(); }

RecentTasks::Task* RecentTasks::quoted_locked(const IncomingMessage& message) {
  for (const std::string* quoted : {&message.quoted_text, &message.quoted_title}) {
    const std::string quote = quote_key(*quoted);
    if (quote.empty()) continue;
    // The same hint or confirmation went out for several tasks: the newest one is meant.
    for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) {
      for (const std::string& sent : it->sent_keys) {
        if (matches(quote, sent)) return &*it;
      }
    }
  }
  return nullptr;
}

void RecentTasks::order_locked() {
  std::stable_sort(tasks_.begin(), tasks_.end(),
                   [](const Task& a, const Task& b) { return a.answered_at < b.answered_at; });
  while (tasks_.size() > KEPT_TASKS) tasks_.pop_front();
}

}  // namespace kestova
