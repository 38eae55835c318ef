// A model's Markdown answer as text that WeChat on a phone shows well.
#pragma once

#include <string>
#include <string_view>

namespace kestova {

// Converts an answer for WeChat: every math span outside code ($...$, $$...$$, \(...\), \[...\],
// bare math environments and known commands) becomes Unicode text (latex_to_text), a display
// formula on a line of its own, or, in a table row, in its cell with ∣ for |; a word with an
// underscore goes into inline code (WeChat eats underscores outside code); bold that ends in
// punctuation before a letter gets the punctuation moved out (such bold does not render); what a
// Markdown reader would take for markup is written so that none does: a single star as × between
// operands (a*b) or ∗ (a pointer), a ~ as ～ (a range), a fill-in blank (___) in full-width
// underscores; \_ \* \$ are never sent. Money ($15) is no math. Code fences, indented code,
// inline code and URLs stay byte for byte, and so does everything else.
std::string phone_text(std::string_view answer);

}  // namespace kestova
