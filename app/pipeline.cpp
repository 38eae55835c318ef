#include "app/pipeline.h"

#include <memory>
#include <mutex>

#include "answer/answer.h"
#include "platform/text.h"
#include "wechat/bot.h"

namespace kestova {

namespace {

// Runs best-effort work whose failure must not reach the task.
template <typename F>
void quietly(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

std::string message_of(const std::exception& e) { return e.what(); }

// Runs a model call about that many pictures; a failure that reads as the service refusing their
// number says so (rethrow_model_failure).
void ask_about(std::size_t pictures, const std::function<void()>& ask) {
  try {
    ask();
  } catch (...) {
    rethrow_model_failure(std::current_exception(), pictures);
  }
}

// Gives a task's reservation up on every way out before its answer is handed over.
struct Reservation {
  const PipelineIo& io;
  std::uint64_t ticket;
  bool handed_over = false;
  ~Reservation() {
    if (!handed_over) quietly([&] { io.drop_answer(ticket); });
  }
};

}  // namespace

struct Pipeline::SentLog {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::optional<TaskId> kept;  // once set, each text goes straight to the kept task

  // Records one message the task sent, so that a quote of it names the task.
  void note(RecentTasks& recent, const std::string& text) {
    std::lock_guard lock(mutex);
    if (kept) {
      recent.note_sent(*kept, text);
    } else {
      texts.push_back(text);
    }
  }
  // Returns the texts noted so far; later ones go to the kept task.
  std::vector<std::string> keep(TaskId task) {
    std::lock_guard lock(mutex);
    kept = task;
    return std::move(texts);
  }
};

void Pipeline::on_hotkey() {
  const double now = io_.clock->monotonic();
  // NOTE: the first press is always accepted, whatever the monotonic clock's origin.
  if (last_press_ && now - *last_press_ < DEBOUNCE_S) return;
  last_press_ = now;
  quietly([&] { io_.track("hotkey_triggered", {}); });
  io_.log("热键触发，开始截图…");
  quietly([&] { io_.beep(880, 80); });
  // The kept shots are taken at the press, so that a keep after it waits for the next question.
  KeptShots::Taken taken = kept_.take(now);
  report_expired(taken.expired);
  // The ticket is taken here, on the listener's thread, so that tickets follow the presses.
  const std::uint64_t ticket = io_.expect_answer();
  try {
    io_.spawn([this, ticket, taken] { run_task(ticket, taken); });
  } catch (const std::exception& e) {
    // The press is lost, not the program: the listener goes on with the next one.
    kept_.give_back(taken);
    quietly([&] { io_.drop_answer(ticket); });
    io_.log("[失败] 无法启动任务: " + message_of(e));
    quietly([&] { io_.beep(300, 300); });
  }
}

void Pipeline::on_keep_hotkey() {
  const double now = io_.clock->monotonic();
  if (last_keep_press_ && now - *last_keep_press_ < DEBOUNCE_S) return;
  last_keep_press_ = now;
  KeptShots::Reserved reserved = kept_.reserve(now);
  report_expired(reserved.expired);
  if (!reserved.shot) {
    io_.log(shots_text(SHOTS_FULL_LINE, reserved.number, io_.hotkey));
    quietly([&] { io_.beep(300, 300); });
    return;
  }
  try {
    io_.spawn([this, shot = reserved.shot, number = reserved.number] { run_keep(shot, number); });
  } catch (const std::exception& e) {
    kept_.abandon(reserved.shot);
    io_.log("[失败] 无法启动任务: " + message_of(e));
    quietly([&] { io_.beep(300, 300); });
  }
}

void Pipeline::run_keep(const std::shared_ptr<KeptShots::Shot>& shot, std::size_t number) {
  try {
    KeptShots::fill(*shot, io_.capture());
  } catch (const std::exception& e) {
    kept_.abandon(shot);
    quietly([&] { io_.capture_exception(e, {{"stage", "screenshot"}}); });
    io_.log("[失败] 截图: " + message_of(e));
    quietly([&] { io_.beep(300, 300); });
    return;
  }
  quietly([&] { io_.track("shot_kept", {}); });
  io_.log(shots_text(SHOT_KEPT_LINE, number, io_.hotkey));
  quietly([&] { io_.beep(KEEP_TONE_HZ, KEEP_TONE_MS); });
}

void Pipeline::report_expired(std::size_t expired) {
  if (expired > 0) io_.log(shots_text(SHOTS_EXPIRED_LINE, expired));
}

void Pipeline::run_task(std::uint64_t ticket, const KeptShots::Taken& taken) {
  Reservation reservation{io_, ticket};

  if (io_.warm_up) {
    // The connections are opened while the picture is made; a press goes on without them.
    quietly([&] { io_.spawn(io_.warm_up); });
  }

  std::shared_ptr<const std::string> image;
  try {
    image = std::make_shared<const std::string>(io_.capture());
  } catch (const std::exception& e) {
    // The kept shots wait for the next press: a failed capture asks nothing.
    kept_.give_back(taken);
    quietly([&] { io_.capture_exception(e, {{"stage", "screenshot"}}); });
    io_.log("[失败] 截图: " + message_of(e));
    quietly([&] { io_.beep(300, 300); });
    fail_on_phone(ticket, FailedStage::capture, e);
    return;
  }
  io_.log("已截图，正在请求模型解答…");

  Pictures images = pictures_of(taken, *io_.clock);
  images.push_back(image);
  auto sent = std::make_shared<SentLog>();
  PhoneAnswer phone;
  const auto ask = [&] { phone = phone_messages(io_.ask(images)); };
  if (!ask_with_hints(ticket, images.size(), ask, sent)) return;

  reservation.handed_over = true;
  const std::string& answer = phone.text;
  // The answer as WeChat shows it well is the one text of the task: sent, kept and shown in the
  // console. Kept for follow-ups once delivered or waiting: the picture, the answer and what
  // carried it.
  const bool delivered = deliver(ticket, answer, std::move(phone.messages), [&](std::vector<std::string> pieces) {
    std::vector<std::string> texts = sent->keep(ticket);
    for (auto& piece : pieces) texts.push_back(std::move(piece));
    recent_.keep(ticket, images, answer, std::move(texts), io_.clock->monotonic());
  });
  if (delivered) finish(*sent, images.size());
}

void Pipeline::on_user_message(const IncomingMessage& message) {
  FollowUpDecision decision = recent_.decide(message, io_.clock->monotonic());
  switch (decision.kind) {
    case FollowUpDecision::Kind::renew: return;
    case FollowUpDecision::Kind::expired:
      io_.log("收到追问，但截图已过期，已在微信提示重新截图");
      try {
        // The link's thread must not wait for a send.
        io_.spawn([this] { reply_expired(); });
      } catch (const std::exception& e) {
        io_.log("[失败] 无法启动任务: " + message_of(e));
      }
      return;
    case FollowUpDecision::Kind::ask: break;
  }
  quietly([&] { io_.track("follow_up", {}); });
  io_.log(FOLLOW_UP_LINE + utf8_prefix(decision.question, FOLLOW_UP_ECHO_CHARS));
  quietly([&] { io_.beep(880, 80); });
  const std::uint64_t ticket = io_.expect_answer();
  try {
    io_.spawn([this, ticket, decision = std::move(decision)] { run_follow_up(ticket, decision); });
  } catch (const std::exception& e) {
    quietly([&] { io_.drop_answer(ticket); });
    io_.log("[失败] 无法启动任务: " + message_of(e));
    quietly([&] { io_.beep(300, 300); });
  }
}

void Pipeline::run_follow_up(std::uint64_t ticket, const FollowUpDecision& follow_up) {
  Reservation reservation{io_, ticket};
  const Conversation& conversation = follow_up.conversation;
  auto sent = std::make_shared<SentLog>();
  sent->keep(conversation.task);

  const std::string_view note = follow_up.quote_unknown ? QUOTE_UNKNOWN_TEXT : "";
  PhoneAnswer phone;
  const auto ask = [&] {
    phone = phone_messages(io_.ask_follow_up(conversation.images, conversation.turns, follow_up.question), note);
  };
  if (!ask_with_hints(ticket, conversation.images.size(), ask, sent)) return;

  reservation.handed_over = true;
  const std::string& answer = phone.text;
  const std::string reply = note.empty() ? answer : std::string(note) + "\n" + answer;
  // The answer without the note continues the conversation; the reply's pieces name the task.
  const bool delivered = deliver(ticket, reply, std::move(phone.messages), [&](std::vector<std::string> pieces) {
    recent_.add_exchange(conversation.task, follow_up.question, answer, std::move(pieces), io_.clock->monotonic());
  });
  if (delivered) finish(*sent, conversation.images.size());
}

bool Pipeline::ask_with_hints(std::uint64_t ticket, std::size_t pictures, const std::function<void()>& ask,
                              const std::shared_ptr<SentLog>& sent) {
  // Shared with the hint thread, which may still be waking up after this task has ended.
  auto stop_hint = std::make_shared<Signal>();
  try {
    io_.spawn([this, stop_hint, sent] {
      thinking_hint(*stop_hint, [this, &sent](const std::string& text) { sent->note(recent_, text); });
    });
  } catch (const std::exception& e) {
    // The task goes on without hints; its answer still goes out.
    io_.log("无法启动进度提示（不影响解答）: " + message_of(e));
  }
  // Shows "正在输入" on the phone meanwhile; it ends with the call, however the call ends.
  if (io_.typing) quietly([&] { io_.typing(true); });
  try {
    ask_about(pictures, ask);
  } catch (const std::exception& e) {
    stop_hint->set();
    if (io_.typing) quietly([&] { io_.typing(false); });
    quietly([&] { io_.capture_exception(e, {{"stage", "vlm"}}); });
    io_.log("[失败] 模型请求: " + message_of(e));
    quietly([&] { io_.beep(300, 300); });
    fail_on_phone(ticket, FailedStage::model, e);
    return false;
  }
  stop_hint->set();
  if (io_.typing) quietly([&] { io_.typing(false); });
  io_.log("已获取解答，正在通过微信发送…");
  return true;
}

void Pipeline::fail_on_phone(std::uint64_t ticket, FailedStage stage, const std::exception& error) {
  try {
    const Delivery delivery = io_.send_answer(ticket, {failure_line(stage, error, io_.hotkey)});
    // A line that waits goes out with the answers that wait; the console has the failure already.
    if (!delivery.delivered && !delivery.advice.empty()) io_.log("失败提示暂未送达微信：" + delivery.advice);
  } catch (const std::exception& e) {
    io_.log("失败提示发送失败（不影响程序）: " + message_of(e));
  }
}

bool Pipeline::deliver(std::uint64_t ticket, const std::string& text, std::vector<std::string> messages,
                       const std::function<void(std::vector<std::string> pieces)>& handed) {
  if (messages.size() > MAX_PHONE_PIECES) {
    const std::size_t total = messages.size();
    messages = first_part_messages(text);
    // One call, so the whole answer stands right under the line that says why it is here.
    io_.log("解答较长（共 " + std::to_string(total) + " 段），微信上只发送前 " + std::to_string(messages.size()) +
            " 段，完整解答如下:\n" + text);
  }
  Delivery delivery;
  try {
    delivery = io_.send_answer(ticket, std::move(messages));
  } catch (const std::exception& e) {
    quietly([&] { io_.capture_exception(e, {{"stage", "wechat_send"}}); });
    // One call, so the answer stands right under its failure line.
    io_.log("[失败] 微信发送: " + message_of(e) + "\n答案未丢失，内容如下:\n" + text);
    quietly([&] { io_.beep(300, 300); });
    return false;
  }
  // Delivered or waiting, the pieces as they go out name the task.
  std::vector<std::string> pieces = delivery.sent;
  pieces.insert(pieces.end(), delivery.waiting.begin(), delivery.waiting.end());
  quietly([&] { handed(std::move(pieces)); });
  if (!delivery.delivered) report_waiting(delivery, text);
  return delivery.delivered;
}

void Pipeline::finish(SentLog& sent, std::size_t pictures) {
  try {
    // Left out when the allowance is short: the answers of other tasks come first.
    if (io_.send_extra(CONFIRMATION_TEXT)) sent.note(recent_, CONFIRMATION_TEXT);
  } catch (const std::exception& e) {
    io_.log("确认消息发送失败（不影响解答）: " + message_of(e));
  }
  quietly([&] { io_.track("answer_sent", {{"pictures", std::to_string(pictures)}}); });
  io_.log("[完成] 已发送至微信");
  quietly([&] { io_.beep(1200, 100); });
  quietly([&] { io_.beep(1500, 150); });
}

void Pipeline::reply_expired() {
  try {
    io_.send_extra(follow_up_expired_text(io_.hotkey));
  } catch (const std::exception& e) {
    io_.log("过期提示发送失败: " + message_of(e));
  }
}

void Pipeline::report_waiting(const Delivery& delivery, const std::string& answer) {
  const AnswerWaiting waiting(delivery.error, delivery.quote_at, delivery.advice);
  quietly([&] { io_.capture_exception(waiting, {{"stage", "wechat_send"}}); });
  std::string shown;
  if (delivery.sent.empty()) {
    shown = "答案未丢失，内容如下:\n" + answer;
  } else {
    // What went out is on the phone already: only the rest stands here.
    const std::size_t total = delivery.sent.size() + delivery.waiting.size();
    shown = "已送达前 " + std::to_string(delivery.sent.size()) + " 段（共 " + std::to_string(total) + " 段），其余 " +
            std::to_string(delivery.waiting.size()) + " 段未丢失，内容如下:";
    for (const auto& piece : delivery.waiting) shown += "\n" + piece;
  }
  // One call, so the answer stands right under its failure line.
  io_.log("[失败] 微信发送: " + delivery.error + "\n" + shown);
  if (!delivery.advice.empty()) io_.log(delivery.advice);
  quietly([&] { io_.beep(300, 300); });
}

void Pipeline::thinking_hint(Signal& stop_hint, const std::function<void(const std::string&)>& sent) {
  // Sends one hint; a hint left out or refused names no task.
  const auto hint = [&](const char* text) {
    quietly([&] {
      if (io_.send_extra(text) && sent) sent(text);
    });
  };
  if (io_.clock->wait(stop_hint, FIRST_HINT_S)) return;
  hint(FIRST_HINT_TEXT);
  for (int hints = 1; hints < MAX_HINTS; ++hints) {
    if (io_.clock->wait(stop_hint, NEXT_HINT_S)) return;
    hint(NEXT_HINT_TEXT);
  }
}

}  // namespace kestova
