// Copies of the user's messages: the service delivers some messages again, seconds later.
#pragma once

#include <cstddef>
#include <deque>
#include <set>
#include <string>

#include "wechat/link_policy.h"

namespace kestova {

// How long a message without an id counts as the copy of an earlier one with the same text and
// context token. Copies are reported 1 to 9 s after the first delivery.
inline constexpr double COPY_WINDOW_S = 60;
// Message ids remembered; far more than the messages of a day.
inline constexpr std::size_t REMEMBERED_IDS = 4096;

// Drops each copy once, before anything reads a message: a message whose id was seen, or without
// an id one with the same text and context token as a message within COPY_WINDOW_S.
class MessageCopies {
 public:
  // Removes the copies from updates and takes its newest context token from the messages left.
  void drop(Updates& updates, double now);

 private:
  struct Seen {
    std::string key;
    double at;
  };
  std::deque<std::string> ids_;  // oldest first
  std::set<std::string> known_ids_;
  std::deque<Seen> recent_;  // oldest first
};

}  // namespace kestova
