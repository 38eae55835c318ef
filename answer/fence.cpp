#include "answer/fence.h"

#include <algorithm>

namespace kestova {

namespace {

std::string_view without_indent(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(i);
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Returns the indentation a reopened fence keeps: its own up to three spaces (a fence in a list item
// keeps the item's indentation, so its code loses as much of its own as before); more would make
// an indented code block of it.
std::string reopened_indent(const Fence& open) {
  const std::size_t width = open.line.size() - without_indent(open.line).size();
  return std::string(std::min<std::size_t>(width, 3), ' ');
}

}  // namespace

Fence fence_opened_by(std::string_view line) {
  line = without_line_end(line);
  const std::string_view rest = without_indent(line);
  if (rest.empty() || (rest[0] != '`' && rest[0] != '~')) return {};
  std::size_t n = 0;
  while (n < rest.size() && rest[n] == rest[0]) ++n;
  if (n < 3) return {};
  // A backtick fence's info may hold no backtick (else the line is inline code).
  if (rest[0] == '`' && rest.substr(n).find('`') != std::string_view::npos) return {};
  return {rest[0], n, line};
}

bool closes_fence(std::string_view line, const Fence& open) {
  const std::string_view rest = without_indent(without_line_end(line));
  std::size_t n = 0;
  while (n < rest.size() && rest[n] == open.mark) ++n;
  if (n < open.length) return false;
  for (std::size_t i = n; i < rest.size(); ++i) {
    if (rest[i] != ' ' && rest[i] != '\t') return false;
  }
  return true;
}

std::string fence_reopening(const Fence& open) {
  return reopened_indent(open) + std::string(without_indent(open.line));
}

std::string fence_closing(const Fence& open) { return reopened_indent(open) + std::string(open.length, open.mark); }

bool is_table_delimiter(std::string_view line) {
  const std::string_view rest = without_indent(without_line_end(line));
  bool dash = false, pipe = false, cell_has_dash = false;
  for (const char c : rest) {
    if (c == '-') {
      dash = cell_has_dash = true;
    } else if (c == '|') {
      // Every cell between pipes needs its dashes; the edges may be empty.
      if (pipe && !cell_has_dash) return false;
      pipe = true;
      cell_has_dash = false;
    } else if (c != ':' && c != ' ' && c != '\t') {
      return false;
    }
  }
  return dash && pipe;
}

bool opens_table(std::string_view line, std::string_view next) {
  return without_line_end(line).find('|') != std::string_view::npos && !fence_opened_by(line).mark &&
         is_table_delimiter(next);
}

}  // namespace kestova
