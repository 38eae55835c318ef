#include "answer/pieces.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/text.h"
#include "answer/fence.h"

namespace kestova {

namespace {

constexpr std::size_t NO_LINE = static_cast<std::size_t>(-1);

// A line of the answer and the code fence open where it begins.
struct Line {
  std::size_t begin = 0, end = 0;
  Fence open;  // mark 0: outside code
  bool opener = false, closer = false, blank = false;
  bool table_top = false;        // a table's header or delimiter row
  std::size_t header = NO_LINE;  // in a table's body: the line of its header row
  bool lead_in = false;          // prose that ends in a colon ("数据如下："), which belongs to what follows
  std::size_t units = 0;         // its length in UTF-16 units
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  Fence open;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(at, end - at);
    Line l{at, end, open};
    l.units = message_units(line);
    l.blank = line.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (open.mark != 0) {
      l.closer = closes_fence(line, open);
      if (l.closer) open = {};
    } else if (const Fence f = fence_opened_by(line); f.mark != 0) {
      l.opener = true;
      open = f;
    }
    if (open.mark == 0 && !l.opener && !l.closer) {
      std::string_view text_only = line;
      while (!text_only.empty() && (text_only.back() == '\n' || text_only.back() == '\r' || text_only.back() == ' '))
        text_only.remove_suffix(1);
      l.lead_in = text_only.ends_with("：") || text_only.ends_with(":");
    }
    lines.push_back(l);
    at = end;
  }
  // Tables: a header row over a delimiter row, then body rows up to a blank line or a fence.
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    const auto text_of = [&](std::size_t n) { return text.substr(lines[n].begin, lines[n].end - lines[n].begin); };
    if (lines[k].open.mark != 0 || lines[k].opener || lines[k + 1].open.mark != 0 ||
        !opens_table(text_of(k), text_of(k + 1)))
      continue;
    lines[k].table_top = lines[k + 1].table_top = true;
    std::size_t n = k + 2;
    for (; n < lines.size() && !lines[n].blank && !lines[n].opener && lines[n].open.mark == 0; ++n) lines[n].header = k;
    k = n - 1;
  }
  return lines;
}

// Returns the byte length of the character at text[i] and its UTF-16 units.
std::size_t char_at(std::string_view text, std::size_t i, std::size_t& units) {
  std::uint32_t cp = 0;
  const std::size_t len = utf8_decode(text, i, cp);
  units = len != 0 && cp >= 0x10000 ? 2 : 1;
  return len == 0 ? 1 : len;
}

bool sentence_end(std::string_view ch) {
  return ch == "." || ch == "!" || ch == "?" || ch == "。" || ch == "！" || ch == "？" || ch == "；";
}

// Tells whether a cut right after ch falls between words or items of a list.
bool word_gap(std::string_view ch) { return ch == " " || ch == "," || ch == "，" || ch == "、"; }

// Tells whether text[begin, end) is the number of an ordered list item ("1." at a line's start),
// whose dot ends no sentence.
bool list_number_at(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t i = begin;
  while (i < end && text[i] == ' ') ++i;
  const std::size_t digits = i;
  while (i < end && text[i] >= '0' && text[i] <= '9') ++i;
  return i > digits && i + 1 == end && text[i] == '.';
}

// Kinds of cut, from worst to best.
enum Cut { anywhere, lone_lead_in, gap, sentence, code_line, code_paragraph, line_end, block_edge, kinds };

// Returns the index of the line that holds byte p (lines.size() at the end).
std::size_t line_at(const std::vector<Line>& lines, std::size_t p) {
  const auto it =
      std::upper_bound(lines.begin(), lines.end(), p, [](std::size_t q, const Line& line) { return q < line.end; });
  return static_cast<std::size_t>(it - lines.begin());
}

// Returns the end of the piece that starts at a with head_units of head.
std::size_t piece_end(std::string_view text, const std::vector<Line>& lines, std::size_t a, std::size_t head_units,
                      std::size_t limit) {
  struct Candidate {
    std::size_t at = 0, units = 0;
  };
  std::array<Candidate, kinds> best{};
  std::size_t units = head_units;
  std::size_t p = a;
  std::size_t l = line_at(lines, a);
  const std::size_t first = l;
  std::size_t first_text = NO_LINE;  // the piece's first line that is neither blank nor a lead-in
  while (p < text.size()) {
    std::size_t u = 0;
    const std::size_t len = char_at(text, p, u);
    if (units + u > limit) break;
    const std::string_view ch = text.substr(p, len);
    p += len;
    units += u;
    if (p == text.size()) return p;
    while (l < lines.size() && lines[l].end <= p) ++l;
    const Line& line = lines[l];
    const bool line_start = line.begin == p;
    const bool in_code = line.open.mark != 0;
    // A cut inside code closes the fence: its line, and a line end when the cut is mid-line.
    const std::size_t tail = in_code ? message_units(fence_closing(line.open)) + (line_start ? 0 : 1) : 0;
    if (units + tail > limit) continue;
    int kind = anywhere;
    if (line_start) {
      const Line& previous = lines[l - 1];
      if (first_text == NO_LINE && l - 1 >= first && !previous.blank && !previous.lead_in) first_text = l - 1;
      // The nearest line with text before the cut: a lead-in goes with what it leads into.
      std::size_t t = l - 1;
      while (t > first && lines[t].blank && !lines[t].closer) --t;
      if (!in_code) kind = previous.blank || previous.closer || line.opener ? block_edge : line_end;
      else if (line.closer) kind = sentence;
      else if (previous.opener) kind = anywhere;  // it would leave an empty block behind
      else kind = previous.blank ? code_paragraph : code_line;
      // A table without its body, or a lead-in without what it leads into, is no place to stop.
      if ((line.table_top && previous.table_top) || (previous.table_top && line.header != NO_LINE)) kind = anywhere;
      // Alone in its piece, a lead-in still beats cutting a line that a piece could hold whole.
      if (lines[t].lead_in && t >= first) kind = first_text == NO_LINE ? lone_lead_in : anywhere;
    } else if (!in_code && sentence_end(ch) && !list_number_at(text, line.begin, p)) {
      kind = sentence;
    } else if (word_gap(ch) && line.units + head_units > limit && line.header == NO_LINE && !line.table_top) {
      kind = gap;  // a line longer than a piece, cut between words or items rather than inside one
    }
    best[kind] = {p, units};
    if (kind != anywhere) best[anywhere] = {p, units};
  }
  const std::size_t half = head_units + (limit > head_units ? (limit - head_units) / 2 : 0);
  // A gap between words, or a lead-in alone, only stands in for a cut anywhere: neither beats a
  // better kind of cut.
  for (int k = block_edge; k > gap; --k) {
    if (best[k].at > a && best[k].units >= half) return best[k].at;
  }
  for (int k = block_edge; k >= anywhere; --k) {
    if (best[k].at > a) return best[k].at;
  }
  // Not even one character fits beside the head: it goes anyway, so that the cutting ends.
  std::size_t u = 0;
  return a + char_at(text, a, u);
}

// Returns the lines a piece of at most limit units that starts at byte p repeats first: the header
// and delimiter rows of the table it continues, or nothing. Rows wider than a third of a piece are
// not repeated: they would leave too little room for the body.
std::string_view table_head(std::string_view text, const std::vector<Line>& lines, std::size_t p, std::size_t limit) {
  const std::size_t l = line_at(lines, p);
  if (l >= lines.size() || lines[l].begin != p || lines[l].header == NO_LINE) return {};
  const std::size_t h = lines[l].header;
  const std::string_view head = text.substr(lines[h].begin, lines[h + 1].end - lines[h].begin);
  return message_units(head) * 3 <= limit ? head : std::string_view{};
}

// Tells whether the piece that starts at byte p shows a table first: its marker then needs a blank
// line after it, as a table right under a line of text is no table to Markdown readers.
bool table_first(std::string_view text, const std::vector<Line>& lines, std::size_t p, std::size_t limit) {
  const std::size_t l = line_at(lines, p);
  if (l >= lines.size() || lines[l].begin != p) return false;
  return !table_head(text, lines, p, limit).empty() ||
         (lines[l].table_top && l + 1 < lines.size() && lines[l + 1].table_top);
}

// Returns the fence open at byte p (mark 0 outside code or at the end).
Fence open_at(const std::vector<Line>& lines, std::size_t p) {
  const std::size_t l = line_at(lines, p);
  return l < lines.size() ? lines[l].open : Fence{};
}

std::size_t digits(std::size_t n) { return std::to_string(n).size(); }

}  // namespace

std::size_t message_units(std::string_view text) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t u = 0;
    i += char_at(text, i, u);
    total += u;
  }
  return total;
}

std::vector<AnswerPiece> split_answer_pieces(std::string_view text, std::size_t limit) {
  if (message_units(text) <= limit) return {AnswerPiece{"", std::string(text), ""}};
  const std::vector<Line> lines = lines_of(text);
  // The marker's width depends on the number of pieces: cut again until they agree.
  std::size_t width = 1;
  for (;;) {
    const std::size_t marker_units = 2 * width + 4;  // "(i/n)\n" at its widest
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t a = 0; a < text.size();) {
      const Fence open = open_at(lines, a);
      const std::size_t head = marker_units + (open.mark != 0 ? message_units(fence_reopening(open)) + 1 : 0) +
                               message_units(table_head(text, lines, a, limit)) +
                               (table_first(text, lines, a, limit) ? 1 : 0);
      const std::size_t b = piece_end(text, lines, a, head, limit);
      spans.emplace_back(a, b);
      a = b;
    }
    if (digits(spans.size()) > width) {
      width = digits(spans.size());
      continue;
    }
    std::vector<AnswerPiece> pieces;
    const std::string total = std::to_string(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const auto [a, b] = spans[i];
      AnswerPiece piece;
      // NOTE: appended part by part; GCC 12 warns falsely (-Wrestrict) on a chain of + here.
      piece.head.append("(").append(std::to_string(i + 1)).append("/").append(total).append(")\n");
      if (table_first(text, lines, a, limit)) piece.head.append("\n");
      if (const Fence open = open_at(lines, a); open.mark != 0) piece.head.append(fence_reopening(open)).append("\n");
      piece.head.append(table_head(text, lines, a, limit));
      piece.body = std::string(text.substr(a, b - a));
      if (const Fence open = open_at(lines, b); open.mark != 0 && b < text.size()) {
        if (!piece.body.ends_with('\n')) piece.tail.push_back('\n');
        piece.tail.append(fence_closing(open));
      }
      pieces.push_back(std::move(piece));
    }
    return pieces;
  }
}

std::vector<std::string> split_answer(std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& piece : split_answer_pieces(text, limit)) out.push_back(piece.text());
  return out;
}

}  // namespace kestova
