// What an independent Markdown parser (md4c, GitHub dialect) reads in a text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestova::testing {

struct MarkdownRead {
  std::vector<std::string> code_blocks;  // each block's code, as the parser gives it
  std::vector<std::string> code_spans;   // each inline code span's text
  std::string prose;                     // the text outside code, pieces joined by '\n'
};

// Parses text with md4c.
MarkdownRead read_markdown(std::string_view text);

}  // namespace kestova::testing
