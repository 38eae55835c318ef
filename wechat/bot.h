// The bot link: QR login, the right to send, and text messages to the user's own WeChat, kept
// alive for the whole run within the service's rules.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/quoted_error.h"
#include "wechat/ilink.h"
#include "wechat/sender.h"

namespace kestova {

// Messages the bot may send per message of the user: each message of the user carries a fresh
// context token and opens a new allowance; past it the service refuses every send.
inline constexpr int SEND_ALLOWANCE = 10;
// An answer that leaves this few messages or fewer in the allowance asks the user to write.
inline constexpr int LOW_ALLOWANCE = 2;
// The service refuses sends this long after the user's last message; the bot stops a little
// earlier, as its clock and the service's need not agree.
inline constexpr double SILENCE_LIMIT_S = 24 * 3600 - 600;
// The line an answer ends with when it leaves little of the allowance.
inline constexpr const char* KEEP_WRITING_TEXT = "（回复任意消息，可继续接收解答）";

// A login or send that failed; the message is ready for the console.
class WeChatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An answer that could not go out now and waits in memory for the user's next message (or for a
// renewed link). what() says why, quoting the service's reply from quote_at when the service
// refused it; advice() is the console line that tells the user what to do.
class AnswerWaiting : public WeChatError, public ReplyQuote {
 public:
  AnswerWaiting(const std::string& message, std::size_t quote_at, std::string advice)
      : WeChatError(message), ReplyQuote(quote_at), advice_(std::move(advice)) {}
  const std::string& advice() const { return advice_; }
  const std::type_info& reported_type() const override { return typeid(AnswerWaiting); }

 private:
  std::string advice_;
};

class WeChatBot {
 public:
  // Where the bot's calls go and what they wait with; the program keeps the defaults.
  struct Options {
    std::string base = std::string(BASE_URL);  // the service: QR and status calls, default base_url
    Clock* clock = nullptr;                    // nullptr: the system clock
    IlinkTransport transport;
    // Keeps the link after the login: the update long poll and the renewal of an expired session.
    bool live = true;
    // Runs the live link's thread; empty: a detached thread.
    std::function<void(std::function<void()>)> spawn;
    // Called after each renewal of an expired session.
    std::function<void()> relinked;
    double pace = SEND_PACE_S;
    // The hotkey's text in the connected message.
    std::string hotkey = "Alt+Q";
  };

  // The link as the service gave it.
  struct Link {
    std::string base_url;
    std::optional<std::string> token;
    std::optional<std::string> user_id;
    std::optional<std::string> context_token;
  };

  WeChatBot();
  explicit WeChatBot(Options options);
  // Ends the live link and waits for its thread; the program's bot is never destroyed.
  ~WeChatBot();
  WeChatBot(const WeChatBot&) = delete;
  WeChatBot& operator=(const WeChatBot&) = delete;

  // Links the bot: QR code, scan, first message from the user; then keeps the link alive on a
  // thread of its own. Blocks until linked; throws on failure. Call once, before any other
  // thread uses the object. Without log, lines go to standard output unchanged.
  void login(const LogFn& log = {});

  // Sends text to the linked user as one message, paced and counted; throws when the link is not
  // complete or the service refuses it.
  void send_text(const std::string& text);

  // Reserves room in the allowance for the answer of a task that has begun; returns the task's
  // place in press order.
  std::uint64_t expect_answer();
  // Gives up the reservation of a task that ends without an answer.
  void drop_answer(std::uint64_t ticket);
  // Delivers the answer of a task (in pieces when it is long) and ends its reservation. An answer
  // that cannot go out now waits, in press order, and AnswerWaiting is thrown.
  void send_answer(std::uint64_t ticket, const std::string& answer);
  // Sends a hint or a confirmation only while the allowance keeps room for the answers still to
  // come; returns whether it went out. Throws when the service refuses it.
  bool send_extra(const std::string& text);

  Link link() const;
  // Opens the connection that answers leave on, unless one was used moments ago, so that the
  // next send goes out without a handshake; the service sees no message. Does nothing unlinked.
  void warm_send();
  // Returns how many answers wait for the user's next message.
  std::size_t waiting() const;

 private:
  enum class Hold { none, earlier, allowance, silence, refused, expired, failed, retry };
  struct Waiting {
    std::uint64_t ticket;
    std::vector<std::string> pieces;  // still to send
  };

  // Runs the QR login and the first-message wait; renewing changes the texts of its failures.
  void _link(const LogFn& log, bool renewing);
  // Waits for the user's first message and keeps its context token; the second stage of login.
  void _wait_context_token(const LogFn& log, bool renewing);
  // Posts one message; send_text after its guard. Throws SendRefused for a result code.
  void _send(const std::string& text, const Link& current);
  // Sends the rest of an answer's pieces; returns why it stopped, or Hold::none when all went.
  Hold _send_pieces(Waiting& answer, PacedSender::Rank rank, std::string& error, std::size_t& quote_at);
  // Keeps the update long poll running until stop_ is set.
  void _keep_linked();
  // Links again after the service reported the session expired.
  void _renew();
  // Sends the waiting answers in press order, after a message of the user or a renewed link.
  void _flush();

  // The failure text of an answer that waits without a send having been tried.
  static std::string hold_message(Hold reason);
  Hold hold_reason_locked() const;
  int left_locked() const;
  void user_wrote_locked(const std::string& context_token);
  std::string advice_locked(Hold reason) const;
  // Records what a failed send means for the sends that follow; returns why the send failed.
  Hold note_failure(const std::exception& error, const std::optional<std::string>& used_token);
  // Sends one message; a failure is noted for the sends that follow, then passed on.
  void _send_noted(const std::string& text);

  Options options_;
  Clock& clock_;
  LogFn log_;
  PacedSender sender_;

  mutable std::mutex mutex_;
  Link link_;
  std::string cursor_;
  int used_ = 0;              // messages sent since the user's last message
  double last_user_at_ = 0;   // wall clock of that message
  bool refused_ = false;      // the service refused a send since then
  bool expired_ = false;      // the session expired and is being renewed
  Hold backlog_reason_ = Hold::none;
  std::set<std::uint64_t> expected_;  // tasks whose answer is still to come
  std::uint64_t tickets_ = 0;
  std::deque<Waiting> backlog_;       // in press order

  Signal stop_;
  std::shared_ptr<Signal> ended_ = std::make_shared<Signal>();
  bool running_ = false;
};

}  // namespace kestova
