#include "wechat/sender.h"

#include <algorithm>

namespace kestova {

namespace {

// Longest single wait for a turn; the caller looks again after it.
constexpr double TURN_WAIT_S = 3600;

}  // namespace

std::vector<PacedSender::Waiter>::iterator PacedSender::next_locked() {
  return std::min_element(waiters_.begin(), waiters_.end(), [](const Waiter& a, const Waiter& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.place != b.place ? a.place < b.place : a.order < b.order;
  });
}

void PacedSender::enter(Rank rank, std::uint64_t place) {
  std::unique_lock lock(mutex_);
  const std::uint64_t order = arrivals_++;
  waiters_.push_back({static_cast<int>(rank), place, order, std::make_shared<Signal>()});
  for (;;) {
    auto mine = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.order == order; });
    if (!busy_ && next_locked() == mine) {
      waiters_.erase(mine);
      busy_ = true;
      break;
    }
    if (mine->wake->is_set()) mine->wake = std::make_shared<Signal>();
    const auto wake = mine->wake;
    lock.unlock();
    // NOTE: the wait goes through the clock, so that a test clock sees this thread as waiting.
    clock_.wait(*wake, TURN_WAIT_S);
    lock.lock();
  }
  const bool paced = sent_before_;
  const double ready_at = last_end_ + pace_;
  lock.unlock();
  if (!paced) return;
  for (double left = ready_at - clock_.monotonic(); left > 0; left = ready_at - clock_.monotonic()) {
    clock_.sleep(left);
  }
}

void PacedSender::leave() {
  std::lock_guard lock(mutex_);
  last_end_ = clock_.monotonic();
  sent_before_ = true;
  busy_ = false;
  if (!waiters_.empty()) next_locked()->wake->set();
}

}  // namespace kestova
