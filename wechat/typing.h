// The typing indicator ("正在输入") on the user's phone while a model call runs. Best effort: a
// failure is silent, no call stands in the way of a send, and the allowance does not count it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "wechat/ilink.h"

namespace kestova {

// The indicator lapses within seconds unless it is shown again.
inline constexpr std::chrono::seconds TYPING_RENEW{5};

class TypingIndicator {
 public:
  struct Io {
    Clock* clock = nullptr;
    // The context token of the chat now; empty while the link has none.
    std::function<std::string()> chat;
    // Asks the service for the ticket of a chat; empty when it gave none. May throw.
    std::function<std::string(const std::string& context_token)> fetch_ticket;
    // Sends one status with a ticket; false when the service refused the ticket. May throw.
    std::function<bool(const std::string& ticket, TypingStatus status)> send;
    // Runs the renewal on a thread of its own.
    std::function<void(std::function<void()>)> spawn;
  };

  explicit TypingIndicator(Io io);
  // Stops the renewal and waits for it.
  ~TypingIndicator();
  TypingIndicator(const TypingIndicator&) = delete;
  TypingIndicator& operator=(const TypingIndicator&) = delete;

  // A model call begins: the indicator shows, renewed every TYPING_RENEW, while any call runs.
  void begin();
  // A model call ended, however it ended: the indicator ends once no other call runs.
  void end();
  // Stops the renewal for good; the owner ends.
  void stop();

 private:
  // Shows or ends the indicator renewing until no call runs; on the renewal's thread.
  void run();
  // Sends one status, fetching a ticket first and once more when the service refused it; true
  // when the service took it.
  bool show(TypingStatus status);
  // Wakes the renewal; with the lock held.
  void wake_locked();

  Io io_;
  Clock& clock_;
  std::mutex mutex_;
  int active_ = 0;
  bool running_ = false;
  bool stopped_ = false;
  std::shared_ptr<Signal> wake_ = std::make_shared<Signal>();
  std::shared_ptr<Signal> ended_;
  // The ticket and the context token it was given for; a new chat asks for a new one.
  std::string ticket_chat_;
  std::string ticket_;
};

}  // namespace kestova
