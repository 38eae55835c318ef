/*
 * Converts the answer first and splits that result; a note joins, unconverted, only for the split,
 * never in text.
 */
#include "answer/answer.h"

#include "answer/phone_text.h"
#include "answer/pieces.h"

namespace kestova {

PhoneAnswer phone_messages(std::string_view answer, std::string_view note) {
  PhoneAnswer phone;
  phone.text = phone_text(answer);
  phone.messages = note.empty() ? split_answer(phone.text) : split_answer(std::string(note) + "\n" + phone.text);
  return phone;
}

}  // namespace kestova
