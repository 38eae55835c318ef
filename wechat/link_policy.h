// The rules of the WeChat link, decided in one place: the link's state, the allowance the user's
// last message opened, whether a send may go now, and whose messages count. No I/O, no threads,
// no clock of its own: the caller passes the time and holds the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestova {

// Messages the bot may send per message of the user: each message of the user carries a fresh
// context token and opens a new allowance; past it the service refuses every send.
inline constexpr int SEND_ALLOWANCE = 10;
// An answer that leaves this few messages or fewer in the allowance asks the user to write.
inline constexpr int LOW_ALLOWANCE = 2;
// Hints and confirmations go only while at least this many messages of the allowance remain, and
// never into the room an answer already owed needs: the rest is kept for the answers a user asks
// for before writing again. With the connected message counted that leaves room for two extras.
inline constexpr int EXTRA_FLOOR = 8;
// The service refuses sends this long after the user's last message; the bot stops a little
// earlier, as its clock and the service's need not agree.
inline constexpr double SILENCE_LIMIT_S = 24 * 3600 - 600;
// First and longest pause before a send that failed in transport is tried again.
inline constexpr double RETRY_FIRST_S = 5;
inline constexpr double RETRY_MAX_S = 120;

enum class LinkState {
  linking,       // the first login: no right to send yet
  open,          // sends may go within the allowance
  waiting_user,  // refused or timed out: waits for the user's next message
  retrying,      // a send failed in transport: tried again at retry_at
  expired,       // the session itself expired: a new QR code is being scanned
  stopped,       // the run ends
};

// Why a send cannot go now.
enum class Hold { none, allowance, silence, refused, send_expired, expired, transport, stopped };

// answer: an answer's piece (or the line that stands in for an answer); extra: a hint or a
// confirmation, left out while the allowance is below EXTRA_FLOOR; message: a text sent whatever
// the link's state (the connected message, a caller's own text); every send that went counts.
enum class SendKind { answer, extra, message };

// How a send ended.
enum class SendResult { accepted, refused, send_expired, transport };

struct Verdict {
  enum class Action { send, hold, leave_out } action = Action::send;
  Hold reason = Hold::none;
  bool keep_writing = false;  // the piece asks the user to write: the allowance ends with it
};

const char* state_name(LinkState state);

// One message of the linked user, as far as it could be read; any member may be missing.
struct UserMessage {
  std::optional<std::string> id;           // message_id, numbers written in decimal
  std::optional<double> sent_at;           // create_time_ms, in wall seconds
  std::string context_token;               // empty when it carries none
  std::vector<int> item_types;             // 1 text, 2 image, 3 voice, 4 file, 5 video
  std::vector<std::string> texts;          // the text items' texts
  std::optional<std::string> voice_text;   // WeChat's transcript of a voice item
  std::optional<std::string> quoted_text;  // the text of a message the user quoted
  std::optional<std::string> quoted_title;
};

// The result code with which the service reports an expired bot session.
inline constexpr int SESSION_EXPIRED = -14;

// Returns a reply's result code: ret when present (even null), else errcode, else 0.
nlohmann::ordered_json result_code(const nlohmann::ordered_json& reply);
// True when a result code means success: null, or a number (or false) equal to zero.
bool code_accepted(const nlohmann::ordered_json& code);
// True when a result code is the number value.
bool code_is(const nlohmann::ordered_json& code, int value);

// What one update reply means for the link.
struct Updates {
  // malformed: a successful reply whose msgs is no array.
  enum class Result { ok, expired, failed, malformed } result = Result::failed;
  std::string cursor;                 // empty: keep the previous one
  std::vector<UserMessage> messages;  // the linked user's, in their order
  // The newest context token among them and that message's time.
  std::string newest_token;
  std::optional<double> newest_at;
};

// Reads an update reply: its result code, its cursor and the linked user's messages. Never throws;
// members of any type are taken for absent.
Updates read_updates(const nlohmann::ordered_json& reply, const std::string& user_id);

class LinkPolicy {
 public:
  // Sees every change of state: from, to and why.
  using Trace = std::function<void(LinkState from, LinkState to, const char* why)>;

  explicit LinkPolicy(Trace trace = {}) : trace_(std::move(trace)) {}

  LinkState state() const { return state_; }
  // Messages left in the allowance.
  int left() const { return SEND_ALLOWANCE - used_; }
  // True when an extra may take a message of the allowance now, expected answers still owed.
  bool extra_fits(int expected) const { return left() >= EXTRA_FLOOR && left() - 1 >= expected; }
  // Bumped by every message of the user and every new session: a failure of a send that began
  // before it does not hold the link.
  std::uint64_t generation() const { return generation_; }
  double retry_at() const { return retry_at_; }
  // The reason an answer would wait at now: a retry the timer will make, the allowance, the
  // day's silence or the link's state; else why answers waited once the link was not open.
  Hold answers_wait_for(double now) const {
    const Hold now_for = may_send(SendKind::answer, 1, 0, now).reason;
    return now_for != Hold::none ? now_for : held_for_;
  }

  // Decides whether a send of kind may go at now; pieces is how many pieces of the answer are
  // left, this one included (1 for an extra). expected is how many tasks still owe an answer.
  Verdict may_send(SendKind kind, std::size_t pieces, int expected, double now) const;

  // The user wrote: a new allowance; sent_at is the message's own time (wall seconds) when it
  // carries a plausible one, else now.
  void user_wrote(std::optional<double> sent_at, double now);
  // A send of a generation ended as result.
  void sent(SendResult result, std::uint64_t generation, double now);
  // The update poll reported the session expired.
  void session_expired();
  // A new session is confirmed; its first message follows with user_wrote.
  void relinked();
  void stop();

  // True for a message the linked user wrote: from user_id (any sender when the id is unknown)
  // and not the bot's own echo. The one rule of both the first-message wait and the live poll.
  static bool is_users_message(const nlohmann::ordered_json& message, const std::string& user_id);

 private:
  // Changes the state; the one place that does, so that every transition can be traced.
  void to(LinkState next, const char* why);

  Trace trace_;
  LinkState state_ = LinkState::linking;
  Hold held_for_ = Hold::none;
  int used_ = 0;
  double last_user_at_ = 0;
  std::uint64_t generation_ = 0;
  double retry_at_ = 0;
  double retry_pause_ = 0;
};

}  // namespace kestova
