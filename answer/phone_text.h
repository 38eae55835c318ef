// A model's Markdown answer as text that WeChat on a phone shows well.
#pragma once

#include <string>
#include <string_view>

namespace kestova {

// Converts an answer for WeChat: every math span outside code ($...$, $$...$$, \(...\), \[...\],
// bare math environments and known commands) becomes Unicode text (latex_to_text), a display
// formula on a line of its own; a word with an underscore goes into inline code (WeChat eats
// underscores outside code); bold that ends in punctuation before a letter gets the punctuation
// moved out (such bold does not render); \_ \* \$ are never sent. Code fences, indented code and
// inline code stay byte for byte, and so does everything else.
std::string phone_text(std::string_view answer);

}  // namespace kestova
