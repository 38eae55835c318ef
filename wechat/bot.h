// The bot link: QR login, the right to send, and text messages to the user's own WeChat, kept
// alive for the whole run within the service's rules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/clock.h"
#include "platform/quoted_error.h"
#include "wechat/ilink.h"
#include "wechat/link_observer.h"
#include "wechat/link_policy.h"
#include "wechat/message_copies.h"
#include "wechat/outbox.h"
#include "wechat/typing.h"

namespace kestova {

// A login or send that failed; the message is ready for the console.
class WeChatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A send that the link holds back for now (the allowance, the 24 hours, a refusal, an expiry);
// reason says why, for whoever explains it to the user.
class SendHeld : public WeChatError {
 public:
  explicit SendHeld(Hold reason) : WeChatError("held"), reason_(reason) {}
  Hold reason() const { return reason_; }

 private:
  Hold reason_;
};

// An answer, or its rest, that could not go out now and waits in memory for the user's next
// message (or a renewed link, or a retry). what() says why, quoting the service's reply from
// quote_at when the service refused it; advice() is the console line that tells the user what to do.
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
    // Called for every message of the linked user, once the allowance has taken it into account:
    // on the login's thread for the first message, on the link's thread for every later one.
    std::function<void(const UserMessage&)> on_user_message;
    // Hears what happens on the link and shows it to the user; nullptr: nobody.
    LinkObserver* observer = nullptr;
    // Sees every change of the link's state.
    LinkPolicy::Trace trace;
    double pace = SEND_PACE_S;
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
  // thread uses the object.
  void login();

  // Sends text to the linked user as one message, paced and counted; throws when the link is not
  // complete or the service refuses it, SendHeld when the link holds it back.
  void send_text(const std::string& text);

  // Reserves room in the allowance for the answer of a task that has begun (a press or any other
  // task); returns the task's place in order.
  std::uint64_t expect_answer();
  // Gives up the reservation of a task that ends without an answer.
  void drop_answer(std::uint64_t ticket);
  // Delivers the answer of a task, already cut into the messages that carry it, in ticket order,
  // and ends its reservation. What cannot go out now waits; the result says which pieces went and
  // why the rest waits.
  Delivery send_answer(std::uint64_t ticket, std::vector<std::string> pieces);
  // Sends a hint or a confirmation only while the allowance keeps room for the answers still to
  // come; returns whether it went out. Throws when the service refuses it.
  bool send_extra(const std::string& text);

  // Shows the typing indicator while a model call runs: begin when one starts, end when it ends
  // however it ends. Best effort; returns at once and never throws.
  void begin_typing();
  void end_typing();

  Link link() const;
  // Opens the connection that answers leave on, unless one was used moments ago, so that the
  // next send goes out without a handshake; the service sees no message. Does nothing unlinked.
  void warm_send();
  // Returns how many answers wait for the user's next message.
  std::size_t waiting() const;
  // Returns the link's state.
  LinkState state() const;
  // The line for the end of the run: how many answers were never delivered; empty when none.
  std::string shutdown_line() const;

 private:
  // Runs the QR login and the first-message wait; renewing changes the texts of its failures.
  void _link(bool renewing);
  // Shows codes until one is confirmed; false when the codes ran out during a renewal.
  bool _scan(bool renewing);
  // Waits for the user's first message and keeps its context token; the second stage of login.
  void _wait_context_token(bool renewing);
  // Posts one message; the outbox's way out.
  SendOutcome _post_message(const std::string& text, const std::string& client_id);
  // One update fetch and what it gave.
  struct Fetch {
    std::optional<nlohmann::ordered_json> reply;  // nothing: the fetch failed
    std::string why;                              // the failure's message
    std::string cursor;                           // the cursor an unreadable reply still shows
  };
  // Fetches the updates after cursor; paces polls that come back at once with nothing.
  Fetch _fetch(const Link& current, const std::string& cursor);
  // Keeps the update long poll running until stop_ is set, or until a renewal gives up.
  void _keep_linked();
  // Links again after the service reported the session expired; false when it stopped or gave up
  // because the console has no input left to ask for another code.
  bool _renew();
  // Takes the user's messages of one update reply into account.
  void _take_messages(const Updates& updates, const Link& current);

  Options options_;
  LinkObserver& observer_;
  Clock& clock_;

  mutable std::mutex mutex_;
  Link link_;
  std::string cursor_;
  Outbox outbox_;
  // Touched by the thread that fetches updates alone: the login's, then the live link's.
  MessageCopies copies_;
  std::chrono::milliseconds poll_timeout_ = UPDATES_TIMEOUT;
  std::optional<double> last_poll_;
  TypingIndicator typing_;

  Signal stop_;
  std::shared_ptr<Signal> ended_ = std::make_shared<Signal>();
  bool running_ = false;
};

}  // namespace kestova
