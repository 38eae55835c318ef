// Every message to the user leaves through one outbox, which alone decides their order and their
// pace: answers in press order, an answer's pieces together, hints and confirmations after them,
// and at least a second between two sends.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "wechat/link_policy.h"

namespace kestova {

// Least time between the end of one send and the start of the next, in seconds. About three sends
// within one second are refused, and the refusal can outlast the burst by an hour.
inline constexpr double SEND_PACE_S = 1.0;
// The line a piece ends with when it leaves little of the allowance.
inline constexpr const char* KEEP_WRITING_TEXT = "（回复任意消息，可继续接收解答）";

// How one send call ended, as the outbox needs to know it.
struct SendOutcome {
  SendResult result = SendResult::accepted;
  std::string error;         // for the console, when not accepted
  std::size_t quote_at = 0;  // where error begins to quote the service's reply
};

// What became of an answer handed to the outbox.
struct Delivery {
  bool delivered = false;
  std::vector<std::string> sent;     // the pieces that went out, as sent (markers, keep-writing line)
  std::vector<std::string> waiting;  // the pieces still to go, as they will go
  Hold reason = Hold::none;          // why the rest waits
  std::string error;                 // the failure text, quoting the service from quote_at
  std::size_t quote_at = 0;
  std::string advice;  // the console line that tells the user what to do
};

class Outbox {
 public:
  struct Io {
    Clock* clock = nullptr;
    double pace = SEND_PACE_S;
    // Posts one text; client_id stays the same when the same piece is tried again.
    std::function<SendOutcome(const std::string& text, const std::string& client_id)> send;
    // A client_id for a piece that has not been tried yet.
    std::function<std::string()> client_id;
    // Runs the retry timer on a thread of its own.
    std::function<void(std::function<void()>)> spawn;
    // Told after a pump that completed answers which had been waiting: how many went and how
    // many still wait, with the reason.
    std::function<void(int delivered, std::size_t still_waiting, Hold reason)> late;
    LinkPolicy::Trace trace;
  };

  explicit Outbox(Io io);
  // Stops the retry timer and waits for it.
  ~Outbox();
  // Stops the retry timer and waits for it, so that the owner can end while its members still
  // serve a send under way.
  void stop();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Reserves room for the answer of a task that has begun; returns its place in press order.
  std::uint64_t expect();
  // Gives up a reservation whose task ends without an answer.
  void drop(std::uint64_t ticket);
  // Sends an answer's pieces, or keeps what cannot go now for later; returns what happened.
  Delivery answer(std::uint64_t ticket, std::vector<std::string> pieces);
  // Sends a text that is no answer; nullopt when it was left out to keep room for answers. A
  // message goes whatever the link's state, after the answers.
  std::optional<SendOutcome> extra(const std::string& text, SendKind kind = SendKind::extra);
  // Sends what waits, when the policy now lets it.
  void pump();
  // Runs f on the policy with the lock held; returns its result.
  template <typename F>
  auto with_policy(F&& f) {
    std::lock_guard lock(mutex_);
    return f(policy_);
  }
  // Answers that wait for the link.
  std::size_t waiting() const;

 private:
  struct Item {
    std::uint64_t ticket = 0;  // 0: an extra or a message
    SendKind kind = SendKind::answer;
    std::vector<std::string> pieces;
    std::vector<std::string> client_ids;  // per piece, once tried
    std::vector<std::string> sent;
    std::string error;
    std::size_t quote_at = 0;
    bool late = false;  // it waited: its caller has its result and has gone
    // Shared with the caller, filled when it is resolved.
    std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
    std::shared_ptr<std::optional<SendOutcome>> outcome = std::make_shared<std::optional<SendOutcome>>();
    std::shared_ptr<Signal> done = std::make_shared<Signal>();
  };

  // Sends until nothing can go; with the lock held. Only one thread pumps at a time.
  void pump_locked(std::unique_lock<std::mutex>& lock);
  // Returns the item whose turn it is, or end().
  std::list<Item>::iterator next_locked();
  // Ends the callers of everything that cannot go now; starts the retry timer when one is due.
  void hold_locked(Hold reason);
  // Gives an item's caller its result; returns the item after it, erasing it unless it waits.
  std::list<Item>::iterator resolve_locked(std::list<Item>::iterator it, Hold reason);
  // Waits for an item's result.
  void wait_resolved(const std::shared_ptr<Signal>& done);
  void start_timer_locked();

  Io io_;
  Clock& clock_;
  mutable std::mutex mutex_;
  LinkPolicy policy_;
  std::list<Item> items_;
  std::set<std::uint64_t> expected_;
  std::uint64_t tickets_ = 0;
  std::uint64_t current_ = 0;  // the answer whose pieces are going out
  bool pumping_ = false;
  bool sent_before_ = false;
  double last_end_ = 0;
  int late_delivered_ = 0;
  bool timer_running_ = false;
  bool timer_rearmed_ = false;  // a transport failure during the timer's own pump
  Signal stop_;
  std::shared_ptr<Signal> timer_ended_;
};

}  // namespace kestova
