// The one call from a model's answer to what the phone gets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestova {

// An answer as the phone gets it.
struct PhoneAnswer {
  std::string text;                   // the answer as WeChat shows it well; the console shows it too
  std::vector<std::string> messages;  // the messages that carry note and text, as they go out
};

// Converts a model's answer for WeChat (phone_text) and cuts it into the messages to send
// (split_answer); a note, when given, stands on a line of its own before the answer, in the
// messages only.
PhoneAnswer phone_messages(std::string_view answer, std::string_view note = {});

}  // namespace kestova
