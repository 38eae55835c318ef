// Code fences and tables of Markdown, as the line-based converters see them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestova {

// An open code fence: its character (` or ~), its length and its opening line.
struct Fence {
  char mark = 0;
  std::size_t length = 0;
  std::string_view line;  // the opening line, without its line end
};

// Returns the fence that line opens, or a Fence with mark 0. Indentation is allowed at any depth,
// as fences inside list items are indented with the item.
Fence fence_opened_by(std::string_view line);

// Tells whether line closes the fence open.
bool closes_fence(std::string_view line, const Fence& open);

// Returns the line that reopens open after a cut (its opening line, indented as it was up to three
// spaces, so that a fence in a list item gives the same code) and the one that closes it.
std::string fence_reopening(const Fence& open);
std::string fence_closing(const Fence& open);

// Tells whether line is the delimiter row of a table (| --- | :-: |), which makes the line before
// it, when that line holds a |, the table's header row.
bool is_table_delimiter(std::string_view line);

// Tells whether line, followed by next, opens a table: a header row with a | over a delimiter row.
bool opens_table(std::string_view line, std::string_view next);

}  // namespace kestova
