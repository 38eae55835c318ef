// The answer converter and the cutter behind it: any text converts without a crash, keeps every
// line of its code fences, and cuts into pieces within the limit whose bodies join to the text.
// The first byte of an input picks the limit (40 to 295 units), the rest is the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "answer/fence.h"
#include "answer/phone_text.h"
#include "answer/pieces.h"

namespace {

using kestova::fuzz::check;

// Returns the lines of text's code fences, openers and closers included, and the length of its
// longest opener.
std::vector<std::string_view> fenced_lines(std::string_view text, std::size_t& longest_opener) {
  std::vector<std::string_view> out;
  kestova::Fence open;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(at, end - at);
    if (open.mark != 0) {
      out.push_back(line);
      if (kestova::closes_fence(line, open)) open = {};
    } else if (const kestova::Fence f = kestova::fence_opened_by(line); f.mark != 0) {
      out.push_back(line);
      open = f;
      longest_opener = std::max(longest_opener, kestova::message_units(line));
    }
    at = end;
  }
  return out;
}

// Checks one input.
void check_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t limit = 40 + data[0];
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = kestova::phone_text(answer);
  if (kestova::fuzz::valid_utf8(answer)) check(kestova::fuzz::valid_utf8(text), "valid text became invalid", text);

  std::size_t longest = 0, ignored = 0;
  check(fenced_lines(text, longest) == fenced_lines(answer, ignored), "a line of code changed", text);

  const auto pieces = kestova::split_answer_pieces(text, limit);
  std::string joined;
  for (const auto& piece : pieces) {
    joined += piece.body;
    // A fence opener too long to reopen within a piece is the one thing the limit cannot hold.
    if (longest + 16 < limit / 2) {
      check(kestova::message_units(piece.text()) <= limit, "a piece is over the limit", piece.text());
    }
  }
  check(joined == text, "the pieces do not join to the text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestova::fuzz::on_task_stack([&] { check_input(data, size); });
  return 0;
}
