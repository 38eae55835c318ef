// One message at a time to the service, paced so that no burst is ever refused.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace kestova {

// Least time between the end of one send and the start of the next, in seconds. About three sends
// within one second are refused, and the refusal can outlast the burst by an hour.
inline constexpr double SEND_PACE_S = 1.0;

// Lets one send through at a time, at least pace seconds after the previous one ended, the most
// urgent waiting send first; sends of equal rank go by their place (an answer's place in press
// order), then in the order they came.
class PacedSender {
 public:
  // Lower ranks go first.
  enum class Rank { late_answer, answer, message, extra };

  PacedSender(Clock& clock, double pace) : clock_(clock), pace_(pace) {}

  // Runs send on the calling thread when its turn has come and returns its result.
  template <typename Send>
  auto run(Rank rank, Send&& send) -> decltype(send()) {
    return run(rank, 0, std::forward<Send>(send));
  }
  template <typename Send>
  auto run(Rank rank, std::uint64_t place, Send&& send) -> decltype(send()) {
    enter(rank, place);
    struct Leave {
      PacedSender* sender;
      ~Leave() { sender->leave(); }
    } leave{this};
    return send();
  }

 private:
  struct Waiter {
    int rank;
    std::uint64_t place;
    std::uint64_t order;
    std::shared_ptr<Signal> wake;
  };
  // Waits for this caller's turn, then for the pace.
  void enter(Rank rank, std::uint64_t place);
  // Ends a turn and wakes the next caller.
  void leave();
  // Returns the waiter whose turn is next; with the lock held and waiters_ not empty.
  std::vector<Waiter>::iterator next_locked();

  Clock& clock_;
  const double pace_;
  std::mutex mutex_;
  std::vector<Waiter> waiters_;
  std::uint64_t arrivals_ = 0;
  bool busy_ = false;
  double last_end_ = 0;
  bool sent_before_ = false;
};

}  // namespace kestova
