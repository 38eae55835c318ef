#include "wechat/outbox.h"

#include <algorithm>

namespace kestova {

namespace {

// Longest single wait for a result; the caller looks again after it.
constexpr double RESULT_WAIT_S = 3600;
// Longest real wait for the retry timer to end when the outbox is destroyed.
constexpr double TIMER_STOP_WAIT_S = 60;

}  // namespace

Outbox::Outbox(Io io) : io_(std::move(io)), clock_(io_.clock ? *io_.clock : system_clock()), policy_(io_.trace) {}

Outbox::~Outbox() { stop(); }

void Outbox::stop() {
  stop_.set();
  std::shared_ptr<Signal> ended;
  {
    std::lock_guard lock(mutex_);
    policy_.stop();
    ended = timer_running_ ? timer_ended_ : nullptr;
  }
  if (ended) ended->wait_for(TIMER_STOP_WAIT_S);
}

std::uint64_t Outbox::expect() {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = ++tickets_;
  expected_.insert(ticket);
  return ticket;
}

void Outbox::drop(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  expected_.erase(ticket);
}

std::size_t Outbox::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(items_.begin(), items_.end(), [](const Item& item) { return item.late; }));
}

void Outbox::wait_resolved(const std::shared_ptr<Signal>& done) {
  // NOTE: the wait goes through the clock, so that a test clock sees this thread as waiting.
  while (!clock_.wait(*done, RESULT_WAIT_S)) {
  }
}

Delivery Outbox::answer(std::uint64_t ticket, std::vector<std::string> pieces) {
  std::unique_lock lock(mutex_);
  expected_.erase(ticket);
  auto& item = items_.emplace_back();
  item.ticket = ticket;
  item.pieces = std::move(pieces);
  const auto done = item.done;
  const auto delivery = item.delivery;
  if (item.pieces.empty()) resolve_locked(std::prev(items_.end()), Hold::none);
  pump_locked(lock);
  lock.unlock();
  wait_resolved(done);
  lock.lock();
  return *delivery;
}

std::optional<SendOutcome> Outbox::extra(const std::string& text, SendKind kind) {
  std::unique_lock lock(mutex_);
  auto& item = items_.emplace_back();
  item.kind = kind;
  item.pieces = {text};
  const auto done = item.done;
  const auto outcome = item.outcome;
  pump_locked(lock);
  lock.unlock();
  wait_resolved(done);
  lock.lock();
  return *outcome;
}

void Outbox::pump() {
  std::unique_lock lock(mutex_);
  pump_locked(lock);
}

std::list<Outbox::Item>::iterator Outbox::next_locked() {
  auto best = items_.end();
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (current_ != 0 && it->ticket == current_) return it;
    if (best == items_.end()) {
      best = it;
      continue;
    }
    // Answers before extras; answers in press order; extras in the order they came.
    const bool a = it->ticket != 0, b = best->ticket != 0;
    if (a && (!b || it->ticket < best->ticket)) best = it;
  }
  return best;
}

std::list<Outbox::Item>::iterator Outbox::resolve_locked(std::list<Item>::iterator it, Hold reason) {
  if (it->ticket != 0) {
    Delivery& d = *it->delivery;
    d.sent = it->sent;
    d.waiting = it->pieces;
    d.delivered = it->pieces.empty();
    d.reason = d.delivered ? Hold::none : reason;
    d.error = d.delivered ? std::string() : it->error;
    d.quote_at = d.delivered ? 0 : it->quote_at;
  }
  it->done->set();
  if (it->ticket != 0 && !it->pieces.empty()) {
    it->late = true;
    return std::next(it);
  }
  return items_.erase(it);
}

void Outbox::hold_locked(Hold reason) {
  for (auto it = items_.begin(); it != items_.end();) {
    it = it->late ? std::next(it) : resolve_locked(it, reason);
  }
  if (reason == Hold::transport) start_timer_locked();
}

void Outbox::start_timer_locked() {
  if (timer_running_) {
    // The timer is pumping now: it waits again once that pump is done.
    timer_rearmed_ = true;
    return;
  }
  if (!io_.spawn || stop_.is_set()) return;
  timer_running_ = true;
  timer_ended_ = std::make_shared<Signal>();
  auto ended = timer_ended_;
  try {
    io_.spawn([this, ended] {
      for (bool again = true; again;) {
        for (;;) {
          double wait;
          {
            std::lock_guard lock(mutex_);
            wait = policy_.retry_at() - clock_.wall();
          }
          if (wait <= 0 || stop_.is_set()) break;
          if (clock_.wait(stop_, wait)) break;
        }
        std::unique_lock lock(mutex_);
        timer_rearmed_ = false;
        // NOTE: the timer counts as running until its pump has ended, so that stop() waits for a
        // send still under way instead of leaving it to a destroyed outbox.
        if (!stop_.is_set()) pump_locked(lock);
        again = timer_rearmed_ && !stop_.is_set();
        if (!again) timer_running_ = false;
      }
      ended->set();
    });
  } catch (const std::exception&) {
    // Without a timer the answers go with the user's next message.
    timer_running_ = false;
  }
}

void Outbox::pump_locked(std::unique_lock<std::mutex>& lock) {
  if (pumping_) return;
  pumping_ = true;
  for (;;) {
    const auto it = next_locked();
    if (it == items_.end()) break;
    const SendKind kind = it->kind;
    const Verdict verdict =
        policy_.may_send(kind, it->pieces.size(), static_cast<int>(expected_.size()), clock_.wall());
    if (verdict.action == Verdict::Action::leave_out) {
      resolve_locked(it, verdict.reason);
      continue;
    }
    if (verdict.action == Verdict::Action::hold) {
      hold_locked(verdict.reason);
      break;
    }
    if (sent_before_) {
      const double ready_at = last_end_ + io_.pace;
      if (clock_.monotonic() < ready_at) {
        lock.unlock();
        clock_.sleep(ready_at - clock_.monotonic());
        lock.lock();
        continue;  // the link may have changed meanwhile
      }
    }
    std::string text = it->pieces.front();
    if (verdict.keep_writing) text += std::string("\n\n") + KEEP_WRITING_TEXT;
    // A piece tried again keeps its client_id, so that the service can tell a copy.
    if (it->client_ids.size() < it->sent.size() + 1) it->client_ids.push_back(io_.client_id());
    const std::string client_id = it->client_ids[it->sent.size()];
    const std::uint64_t generation = policy_.generation();
    if (kind == SendKind::answer) current_ = it->ticket;
    lock.unlock();
    SendOutcome outcome;
    try {
      outcome = io_.send(text, client_id);
    } catch (const std::exception& e) {
      outcome = {SendResult::transport, e.what(), std::string(e.what()).size()};
    }
    lock.lock();
    last_end_ = clock_.monotonic();
    sent_before_ = true;
    policy_.sent(outcome.result, generation, clock_.wall());
    if (kind != SendKind::answer) {
      // An extra is tried once: a hint that failed is not worth a retry.
      *it->outcome = outcome;
      resolve_locked(it, Hold::none);
      continue;
    }
    if (outcome.result != SendResult::accepted) {
      it->error = outcome.error;
      it->quote_at = outcome.quote_at;
      continue;  // the policy decides whether it goes again at once or waits
    }
    it->sent.push_back(text);
    it->pieces.erase(it->pieces.begin());
    if (!it->pieces.empty()) continue;
    current_ = 0;
    if (it->late) {
      ++late_delivered_;
      items_.erase(it);
    } else {
      resolve_locked(it, Hold::none);
    }
  }
  pumping_ = false;
  if (late_delivered_ > 0 && io_.late) {
    const int delivered = late_delivered_;
    late_delivered_ = 0;
    std::size_t still = 0;
    for (const auto& item : items_) still += item.late;
    // NOTE: while a retry is due the timer sends by itself; the user need not write for it.
    const Hold reason = policy_.answers_wait_for(clock_.wall());
    lock.unlock();
    io_.late(delivered, still, reason);
    lock.lock();
  }
}

}  // namespace kestova
