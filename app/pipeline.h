// What one hotkey press sets off: capture, the model call with progress hints, delivery to
// WeChat, usage events and sound cues.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/follow_up.h"
#include "app/kept_shots.h"
#include "app/phone_notes.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/key_listener.h"
#include "wechat/outbox.h"

namespace kestova {

using EventProps = std::map<std::string, std::string>;

inline constexpr double DEBOUNCE_S = 0.6;
inline constexpr double FIRST_HINT_S = 8.0;
inline constexpr double NEXT_HINT_S = 15.0;
// Hints one task sends at most, however long the model takes: the allowance is for answers.
inline constexpr int MAX_HINTS = 2;

inline constexpr const char* CONFIRMATION_TEXT = "✅ 解答已送达";
inline constexpr const char* FIRST_HINT_TEXT = "🤔 Mobrel正在思考，请稍候…";
inline constexpr const char* NEXT_HINT_TEXT = "🤔 仍在思考，请稍候…";
// The console line of a follow-up: this text and the question's first characters.
inline constexpr const char* FOLLOW_UP_LINE = "收到追问：";
inline constexpr std::size_t FOLLOW_UP_ECHO_CHARS = 30;

// Everything the pipeline reaches outside itself, so that tests can put fakes in every place.
struct PipelineIo {
  std::function<std::string()> capture;  // the image text
  // Opens the connections of the model request and of the answer's send, run on a thread of
  // its own while the picture is made; best effort, may be empty.
  std::function<void()> warm_up;
  // The pictures of one question in the order taken; the model's answer text.
  std::function<std::string(const Pictures& images)> ask;
  // A follow-up on the same pictures: the turns so far and the question; the model's answer text.
  std::function<std::string(const Pictures& images, const std::vector<Turn>& turns, const std::string& question)>
      ask_follow_up;
  // WeChat: a task reserves room for its answer when it begins (its place in press order), gives
  // the reservation up when it ends without one, and hands its answer over in the messages that
  // carry it. What cannot go out now waits for the user's next message; the delivery says which
  // pieces went and, for the console, why the rest waits.
  std::function<std::uint64_t()> expect_answer;
  std::function<void(std::uint64_t ticket)> drop_answer;
  std::function<Delivery(std::uint64_t ticket, std::vector<std::string> pieces)> send_answer;
  // A hint or the confirmation; false when it was left out to keep room for answers.
  std::function<bool(const std::string& text)> send_extra;
  // The typing indicator on the phone: true when a model call begins, false when it ends however
  // it ends. Best effort and quick; may be empty.
  std::function<void(bool thinking)> typing;
  std::function<void(const std::string& event, const EventProps&)> track;
  std::function<void(const std::exception& error, const EventProps&)> capture_exception;
  std::function<void(int freq, int ms)> beep;
  LogFn log;
  Clock* clock = nullptr;
  // The hotkey's name, for the reply that asks the user to press it again.
  std::string hotkey = platform::Chord{}.text;
  // Runs the function on a new detached thread that does not keep the process alive.
  std::function<void(std::function<void()>)> spawn;
};

// The hotkey callback and the tasks it starts. One object lives for the whole run; only
// on_hotkey touches the time of the last accepted press, always on the listener's thread.
class Pipeline {
 public:
  explicit Pipeline(PipelineIo io) : io_(std::move(io)) {}

  // Accepts a press at least 0.6 s after the last accepted one and starts its task, which asks
  // about the kept shots and its own.
  void on_hotkey();
  // Accepts a press of the keeping chord at least 0.6 s after its last accepted one and keeps a
  // screenshot for the next question.
  void on_keep_hotkey();
  // Runs the task that holds ticket, its place in press order, with the shots its press took:
  // capture, ask, deliver, confirm; handles every failure itself.
  void run_task(std::uint64_t ticket, const KeptShots::Taken& taken);
  // Captures the screenshot of a keeping press into its reserved shot.
  void run_keep(const std::shared_ptr<KeptShots::Shot>& shot, std::size_t number);
  // Sends the progress hints of one task until stop_hint is set; sent hears of each hint that
  // went out.
  void thinking_hint(Signal& stop_hint, const std::function<void(const std::string&)>& sent = {});

  // Reads a message of the linked user on the link's thread: a follow-up starts a task of its own.
  void on_user_message(const IncomingMessage& message);
  // Runs one follow-up task that holds ticket: ask about the kept picture, deliver, confirm.
  void run_follow_up(std::uint64_t ticket, const FollowUpDecision& follow_up);

 private:
  // The texts one task sent before its answer was kept, then handed on to the kept task.
  struct SentLog;
  // Runs the model call about that many pictures with progress hints and the typing indicator;
  // false after a failure, which it has reported, on the phone too in the room of the task's answer.
  bool ask_with_hints(std::uint64_t ticket, std::size_t pictures, const std::function<void()>& ask,
                      const std::shared_ptr<SentLog>& sent);
  // Tells the phone in one line that the task of ticket got no answer; the line goes out like an
  // answer, in the answer's turn and room.
  void fail_on_phone(std::uint64_t ticket, FailedStage stage, const std::exception& error);
  // Hands the messages that carry text over to WeChat, the first part only of an answer of more
  // than MAX_PHONE_PIECES; handed hears of the pieces as they go out when it went out or waits.
  // Returns whether it went out; a failure is reported.
  bool deliver(std::uint64_t ticket, const std::string& text, std::vector<std::string> messages,
               const std::function<void(std::vector<std::string> pieces)>& handed);
  // Logs an answer that waits: what went, what waits and what the user can do.
  void report_waiting(const Delivery& delivery, const std::string& answer);
  // Sends the confirmation and ends a delivered task that asked about that many pictures.
  void finish(SentLog& sent, std::size_t pictures);
  // Logs the line for old kept shots a press dropped.
  void report_expired(std::size_t expired);
  // Sends a follow-up's reply that its screenshot is gone.
  void reply_expired();

  PipelineIo io_;
  std::optional<double> last_press_;
  std::optional<double> last_keep_press_;  // touched only by on_keep_hotkey, on the listener's thread
  KeptShots kept_;
  RecentTasks recent_;
};

}  // namespace kestova
