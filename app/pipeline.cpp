#include "app/pipeline.h"

#include <memory>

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

}  // namespace

void Pipeline::on_hotkey() {
  const double now = io_.clock->monotonic();
  // NOTE: the first press is always accepted, whatever the monotonic clock's origin.
  if (last_press_ && now - *last_press_ < DEBOUNCE_S) return;
  last_press_ = now;
  quietly([&] { io_.track("hotkey_triggered", {}); });
  io_.log("热键触发，开始截图…");
  quietly([&] { io_.beep(880, 80); });
  // The ticket is taken here, on the listener's thread, so that tickets follow the presses.
  const std::uint64_t ticket = io_.expect_answer();
  try {
    io_.spawn([this, ticket] { run_task(ticket); });
  } catch (const std::exception& e) {
    // The press is lost, not the program: the listener goes on with the next one.
    quietly([&] { io_.drop_answer(ticket); });
    io_.log("[失败] 无法启动任务: " + message_of(e));
    quietly([&] { io_.beep(300, 300); });
  }
}

void Pipeline::run_task() { run_task(io_.expect_answer()); }

void Pipeline::run_task(std::uint64_t ticket) {
  // Gives the reservation up on every way out before the answer is handed over.
  struct Reservation {
    const PipelineIo& io;
    std::uint64_t ticket;
    bool handed_over = false;
    ~Reservation() {
      if (!handed_over) quietly([&] { io.drop_answer(ticket); });
    }
  } reservation{io_, ticket};

  if (io_.warm_up) {
    // The connections are opened while the picture is made; a press goes on without them.
    quietly([&] { io_.spawn(io_.warm_up); });
  }

  std::string image;
  try {
    image = io_.capture();
  } catch (const std::exception& e) {
    quietly([&] { io_.capture_exception(e, {{"stage", "screenshot"}}); });
    io_.log("[失败] 截图: " + message_of(e));
    quietly([&] { io_.beep(300, 300); });
    return;
  }
  io_.log("已截图，正在请求模型解答…");

  // Shared with the hint thread, which may still be waking up after this task has ended.
  auto stop_hint = std::make_shared<Signal>();
  try {
    io_.spawn([this, stop_hint] { thinking_hint(*stop_hint); });
  } catch (const std::exception& e) {
    // The task goes on without hints; its answer still goes out.
    io_.log("无法启动进度提示（不影响解答）: " + message_of(e));
  }

  std::string answer;
  try {
    answer = io_.ask(image);
  } catch (const std::exception& e) {
    stop_hint->set();
    quietly([&] { io_.capture_exception(e, {{"stage", "vlm"}}); });
    io_.log("[失败] 模型请求: " + message_of(e));
    quietly([&] { io_.beep(300, 300); });
    return;
  }
  stop_hint->set();
  io_.log("已获取解答，正在通过微信发送…");

  reservation.handed_over = true;
  try {
    const Delivery delivery = io_.send_answer(ticket, answer);
    if (!delivery.delivered) {
      report_waiting(delivery, answer);
      return;
    }
  } catch (const std::exception& e) {
    quietly([&] { io_.capture_exception(e, {{"stage", "wechat_send"}}); });
    // One call, so the answer stands right under its failure line.
    io_.log("[失败] 微信发送: " + message_of(e) + "\n答案未丢失，内容如下:\n" + answer);
    quietly([&] { io_.beep(300, 300); });
    return;
  }

  try {
    // Left out when the allowance is short: the answers of other tasks come first.
    io_.send_extra(CONFIRMATION_TEXT);
  } catch (const std::exception& e) {
    io_.log("确认消息发送失败（不影响解答）: " + message_of(e));
  }
  quietly([&] { io_.track("answer_sent", {}); });
  io_.log("[完成] 已发送至微信");
  quietly([&] { io_.beep(1200, 100); });
  quietly([&] { io_.beep(1500, 150); });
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

void Pipeline::thinking_hint(Signal& stop_hint) {
  if (io_.clock->wait(stop_hint, FIRST_HINT_S)) return;
  quietly([&] { io_.send_extra(FIRST_HINT_TEXT); });
  for (int sent = 1; sent < MAX_HINTS; ++sent) {
    if (io_.clock->wait(stop_hint, NEXT_HINT_S)) return;
    quietly([&] { io_.send_extra(NEXT_HINT_TEXT); });
  }
}

}  // namespace kestova
