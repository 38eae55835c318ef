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
  // Each table as rows of cells, the header row first, each cell's text as the parser reads it.
  std::vector<std::vector<std::vector<std::string>>> tables;
  int emphasis = 0;       // spans read as emphasis (*a* or _a_)
  int strong = 0;         // spans read as bold
  int strikethrough = 0;  // spans read as struck through (~a~ or ~~a~~)
};

// Parses text with md4c.
MarkdownRead read_markdown(std::string_view text);

}  // namespace kestova::testing
