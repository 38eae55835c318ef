#include "wechat/typing.h"

#include <exception>

namespace kestova {

namespace {

// Longest real wait for the renewal's thread to end when the indicator is destroyed.
constexpr std::chrono::seconds STOP_WAIT{30};

double seconds(std::chrono::duration<double> d) { return d.count(); }

}  // namespace

TypingIndicator::TypingIndicator(Io io) : io_(std::move(io)), clock_(io_.clock ? *io_.clock : system_clock()) {}

TypingIndicator::~TypingIndicator() { stop(); }

void TypingIndicator::stop() {
  std::shared_ptr<Signal> ended;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_locked();
    ended = running_ ? ended_ : nullptr;
  }
  if (ended) ended->wait_for(seconds(STOP_WAIT));
}

void TypingIndicator::wake_locked() {
  wake_->set();
  wake_ = std::make_shared<Signal>();
}

void TypingIndicator::begin() {
  std::lock_guard lock(mutex_);
  ++active_;
  if (running_ || stopped_ || !io_.spawn || !io_.send) return;
  running_ = true;
  ended_ = std::make_shared<Signal>();
  try {
    io_.spawn([this, ended = ended_] {
      run();
      ended->set();
    });
  } catch (const std::exception&) {
    // Without a thread the user sees no indicator; the answer is not touched.
    running_ = false;
  }
}

void TypingIndicator::end() {
  std::lock_guard lock(mutex_);
  if (active_ > 0) --active_;
  if (active_ == 0) wake_locked();
}

void TypingIndicator::run() {
  bool shown = false;
  for (;;) {
    std::shared_ptr<Signal> wake;
    bool thinking = false;
    {
      std::lock_guard lock(mutex_);
      thinking = active_ > 0 && !stopped_;
      if (!thinking && !shown) {
        running_ = false;
        return;
      }
      wake = wake_;
    }
    if (!thinking) {
      // A cancel that never goes out can leave the indicator showing: it is sent even when stopping.
      show(TypingStatus::cancel);
      shown = false;
      continue;  // a call that began meanwhile shows it again
    }
    shown = show(TypingStatus::typing) || shown;
    clock_.wait(*wake, seconds(TYPING_RENEW));
  }
}

bool TypingIndicator::show(TypingStatus status) {
  try {
    const std::string chat = io_.chat ? io_.chat() : std::string();
    if (chat.empty() || !io_.fetch_ticket) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string ticket;
      {
        std::lock_guard lock(mutex_);
        if (ticket_chat_ == chat) ticket = ticket_;
      }
      if (ticket.empty()) {
        ticket = io_.fetch_ticket(chat);
        if (ticket.empty()) return false;
        std::lock_guard lock(mutex_);
        ticket_chat_ = chat;
        ticket_ = ticket;
      }
      if (io_.send(ticket, status)) return true;
      // Refused: the ticket has lapsed; one fresh ticket is tried.
      std::lock_guard lock(mutex_);
      if (ticket_ == ticket) ticket_.clear();
    }
  } catch (const std::exception&) {
    // Best effort: a failed call shows nothing and is tried again at the next renewal.
  }
  return false;
}

}  // namespace kestova
