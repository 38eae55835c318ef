#include "wechat/pieces.h"

#include <cstdint>

#include "platform/text.h"

namespace kestova {

namespace {

// Returns the byte length of the character at text[i] (1 for a byte of invalid UTF-8).
std::size_t char_bytes(std::string_view text, std::size_t i) {
  std::uint32_t cp = 0;
  const std::size_t len = utf8_decode(text, i, cp);
  return len == 0 ? 1 : len;
}

bool sentence_end(std::string_view text, std::size_t i, std::size_t len) {
  const std::string_view ch = text.substr(i, len);
  return ch == "." || ch == "!" || ch == "?" || ch == "。" || ch == "！" || ch == "？";
}

// Returns the byte length of the first piece of text, at most limit characters long.
std::size_t first_piece(std::string_view text, std::size_t limit) {
  std::size_t at = 0, chars = 0;
  std::size_t paragraph = 0, line = 0, sentence = 0;
  while (at < text.size() && chars < limit) {
    const std::size_t len = char_bytes(text, at);
    if (text[at] == '\n') {
      line = at + 1;
      if (at > 0 && text[at - 1] == '\n') paragraph = at + 1;
    } else if (sentence_end(text, at, len)) {
      sentence = at + len;
    }
    at += len;
    ++chars;
  }
  if (at == text.size()) return at;
  if (paragraph > 0) return paragraph;
  if (line > 0) return line;
  if (sentence > 0) return sentence;
  return at;
}

}  // namespace

std::vector<std::string> split_answer(std::string_view text, std::size_t limit) {
  std::vector<std::string> pieces;
  if (limit == 0) limit = 1;
  do {
    const std::size_t n = first_piece(text, limit);
    pieces.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  } while (!text.empty());
  if (pieces.size() > 1) {
    const std::string total = std::to_string(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      pieces[i] = "(" + std::to_string(i + 1) + "/" + total + ")\n" + pieces[i];
    }
  }
  return pieces;
}

}  // namespace kestova
