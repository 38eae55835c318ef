// Long answers cut into messages the service accepts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestova {

// Longest piece of an answer in one message, in Unicode characters. The service refuses texts of
// several thousand characters (5,000 passed, 7,337 failed in public reports).
inline constexpr std::size_t ANSWER_PIECE_CHARS = 3000;

// Cuts text into pieces of at most limit characters: at the last paragraph end that fits, else at
// the last line end, else after the last sentence end (。！？.!?), else at the limit. A text that
// fits comes back whole; otherwise each piece gets a marker line "(i/n)\n" in front, and the
// pieces without their markers joined give the text exactly. Invalid UTF-8 counts a byte each.
std::vector<std::string> split_answer(std::string_view text, std::size_t limit = ANSWER_PIECE_CHARS);

}  // namespace kestova
