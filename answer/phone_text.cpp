#include "answer/phone_text.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/text.h"
#include "answer/fence.h"
#include "answer/latex.h"

namespace kestova {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_word_char(char c) { return is_alnum(c) || c == '_'; }

// Tells whether cp is punctuation, ASCII or CJK (full-width forms, CJK symbols, curly quotes).
bool is_punct(std::uint32_t cp) {
  if (cp < 0x80)
    return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
           (cp >= 0x7B && cp <= 0x7E);
  return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF01 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
         (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65) || (cp >= 0x2010 && cp <= 0x2027);
}

// Returns the code point at s[i] and its length (an invalid byte: U+FFFD, length 1).
std::uint32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  std::uint32_t cp = 0;
  len = utf8_decode(s, i, cp);
  if (len == 0) {
    len = 1;
    return 0xFFFD;
  }
  return cp;
}

// Returns the start of the last character of s[0, end).
std::size_t previous_char(std::string_view s, std::size_t end) {
  std::size_t i = end;
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
  }
  return i;
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

constexpr std::string_view MATH_ENVIRONMENTS[] = {"cases",    "dcases",    "aligned",  "align",     "align*", "gather",
                                                  "gather*",  "gathered",  "equation", "equation*", "split",  "pmatrix",
                                                  "bmatrix",  "Bmatrix",   "vmatrix",  "Vmatrix",   "matrix", "array",
                                                  "eqnarray", "eqnarray*", "multline", "multline*"};

// Converts the prose between code blocks; s is one run of such lines.
class Mender {
 public:
  // Notes where the blank lines and the runs of backticks are, so that every search is quick.
  Mender(std::string_view s, std::string& out) : s_(s), out_(out) {
    for (std::size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
      std::size_t k = i + 1;
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r')) ++k;
      if (k < s.size() && s[k] == '\n') blank_lines_.push_back(i);
    }
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] != '`') {
        ++i;
        continue;
      }
      std::size_t e = i;
      while (e < s.size() && s[e] == '`') ++e;
      backtick_runs_[e - i].push_back(i);
      i = e;
    }
    // Tables: a header row over a delimiter row, then rows up to a blank line.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < s.size();) {
      starts.push_back(at);
      const std::size_t nl = s.find('\n', at);
      at = nl == std::string_view::npos ? s.size() : nl + 1;
    }
    starts.push_back(s.size());
    const auto line = [&](std::size_t k) { return s.substr(starts[k], starts[k + 1] - starts[k]); };
    for (std::size_t k = 0; k + 2 < starts.size(); ++k) {
      if (!opens_table(line(k), line(k + 1))) continue;
      std::size_t end = k + 2;
      while (end + 1 < starts.size() && !is_blank(line(end))) ++end;
      table_rows_.emplace_back(starts[k], starts[end]);
      k = end - 1;
    }
  }

  // Converts s[from, to) onto out.
  void run(std::size_t from, std::size_t to) {
    std::size_t i = from;
    while (i < to) i = step(i, to);
  }

 private:
  // Converts what starts at s[i]; returns where the rest begins.
  std::size_t step(std::size_t i, std::size_t to) {
    const char c = s_[i];
    if (c == '`') return code_span(i, to);
    if (c == '$') return dollar(i, to);
    if (c == '\\') return backslash(i, to);
    if (c == '*' && i + 1 < to && s_[i + 1] == '*' && !at_line_start(i)) return bold(i, to);
    if (c == '*') return star(i, to);
    // A ~ range (2~3 天) may read as strikethrough; a home folder (~/) stays.
    if (c == '~') {
      const bool home = i + 1 < to && s_[i + 1] == '/';
      out_ += home ? "~" : "～";
      return i + 1;
    }
    if (c == ']' && i + 1 < to && s_[i + 1] == '(') {
      const std::size_t close = s_.find_first_of(")\n", i + 2);
      const std::size_t end = close == std::string_view::npos || close >= to ? to : close + (s_[close] == ')');
      out_.append(s_.substr(i, end - i));
      return end;
    }
    if (url_at(i)) {
      std::size_t end = i;
      while (end < to && !is_space(s_[end]) && s_[end] != '<' && s_[end] != '>' && s_[end] != ')' &&
             static_cast<unsigned char>(s_[end]) < 0x80)
        ++end;
      out_.append(s_.substr(i, end - i));
      return end;
    }
    if (is_word_char(c)) return word(i, to);
    out_ += c;
    return i + 1;
  }

  // Tells whether the word before s[i] (a space between allowed) is a C type name: char *p, int* q.
  bool after_type_name(std::size_t i) const {
    static constexpr std::string_view TYPES[] = {"char", "int",  "void",     "float",  "double", "long",  "short",
                                                 "bool", "auto", "unsigned", "signed", "const",  "struct"};
    std::size_t end = i;
    if (end > 0 && s_[end - 1] == ' ') --end;
    std::size_t begin = end;
    while (begin > 0 && is_alnum(s_[begin - 1])) --begin;
    const std::string_view word = s_.substr(begin, end - begin);
    return std::find(std::begin(TYPES), std::end(TYPES), word) != std::end(TYPES);
  }

  // Tells whether only blanks stand before s[i] on its line.
  bool at_line_start(std::size_t i) const {
    while (i > 0 && (s_[i - 1] == ' ' || s_[i - 1] == '\t')) --i;
    return i == 0 || s_[i - 1] == '\n';
  }

  // Tells whether s[i] is in a table row, where a | would end the cell.
  bool in_table(std::size_t i) const {
    const auto it = std::upper_bound(table_rows_.begin(), table_rows_.end(), std::make_pair(i, SIZE_MAX));
    return it != table_rows_.begin() && i < std::prev(it)->second;
  }

  // Writes the math that starts at s[at] as text.
  void put_math(std::string_view math, std::size_t at) { out_ += math_text(latex_to_text(math), at); }

  // Returns the text of math that starts at s[at]: in a table row on one line, with ∣ for |.
  std::string math_text(std::string text, std::size_t at) const {
    if (!in_table(at)) return text;
    std::string cell;
    for (const char c : text) {
      if (c == '|') cell += "∣";
      else if (c == '\n') cell += "; ";
      else cell += c;
    }
    return cell;
  }

  // A single star outside code: a product (a*b, O(m*n)) as ×, a pointer or other star as ∗, so
  // that no Markdown reader pairs two of them into emphasis. List markers, rules and the emphasis
  // the writer meant stay.
  std::size_t star(std::size_t i, std::size_t to) {
    if (at_line_start(i)) {
      const std::size_t nl = std::min(to, s_.find('\n', i));
      const std::string_view rest = s_.substr(i, nl - i);
      const bool rule = rest.find_first_not_of("* \t\r") == std::string_view::npos;
      if (rule && std::count(rest.begin(), rest.end(), '*') >= 3) {
        out_.append(rest);
        return nl;
      }
      if (i + 1 >= to || s_[i + 1] == ' ' || s_[i + 1] == '\t') {
        out_ += '*';
        return i + 1;
      }
      // **bold** at the start of a line.
      if (i + 1 < to && s_[i + 1] == '*') return bold(i, to);
    }
    // *强调* or *word* as the writer meant it: emphasis, which the chat may show. A star after a
    // letter or digit (a*b*c) opens none, and one after a C type name (char *p, int* q) is a pointer's.
    if ((i == 0 || !is_alnum(s_[i - 1])) && i + 1 < to && !is_space(s_[i + 1]) && s_[i + 1] != '*' &&
        !after_type_name(i)) {
      for (std::size_t j = i + 2; j < to && s_[j] != '\n' && s_[j] != '`'; ++j) {
        if (s_[j] != '*') continue;
        if (j + 1 < to && s_[j + 1] == '*') break;
        if (is_space(s_[j - 1]) || (j + 1 < to && is_alnum(s_[j + 1])) || after_type_name(j)) break;
        out_ += '*';
        run(i + 1, j);
        out_ += '*';
        return j + 1;
      }
    }
    std::size_t before = i, after = i + 1;
    while (before > 0 && s_[before - 1] == ' ') --before;
    while (after < to && s_[after] == ' ') ++after;
    // An operand ends or starts in a letter, a digit, a bracket or a character of a script (长*宽).
    const auto operand = [&](std::size_t at, const char* brackets) {
      std::size_t len = 0;
      const char c = s_[at];
      if (static_cast<unsigned char>(c) < 0x80) return is_alnum(c) || c == brackets[0] || c == brackets[1];
      return !is_punct(code_point_at(s_, at, len));
    };
    const bool product = i - before == after - i - 1 && before > 0 && after < to &&
                         operand(previous_char(s_, before), ")]") && operand(after, "([");
    out_ += product ? "×" : "∗";
    return i + 1;
  }

  bool url_at(std::size_t i) const {
    const std::string_view rest = s_.substr(i);
    return rest.starts_with("http://") || rest.starts_with("https://") || rest.starts_with("www.");
  }

  // Tells whether s[from, to) holds a blank line, which no inline span crosses.
  bool has_blank_line(std::size_t from, std::size_t to) const {
    const auto it = std::lower_bound(blank_lines_.begin(), blank_lines_.end(), from);
    return it != blank_lines_.end() && *it < to;
  }

  // Returns the position of the next needle at or after from (npos when none), remembering the
  // answer: an unmatched opening must not make every later one search the rest of the text.
  std::size_t find_from(std::string_view needle, std::size_t from) {
    auto& [searched_from, found] =
        found_.try_emplace(std::string(needle), std::string_view::npos, std::string_view::npos).first->second;
    if (searched_from == std::string_view::npos || searched_from > from ||
        (found != std::string_view::npos && found < from)) {
      searched_from = from;
      found = s_.find(needle, from);
    }
    return found;
  }

  // Inline code: copied as it is; a run of backticks without its match is plain text.
  std::size_t code_span(std::size_t i, std::size_t to) {
    std::size_t k = i;
    while (k < to && s_[k] == '`') ++k;
    const std::size_t run = k - i;
    const auto& runs = backtick_runs_[run];
    const auto next = std::upper_bound(runs.begin(), runs.end(), i);
    if (next != runs.end() && *next + run <= to && !has_blank_line(k, *next)) {
      const std::size_t e = *next + run;
      out_.append(s_.substr(i, e - i));
      return e;
    }
    out_.append(s_.substr(i, run));
    return k;
  }

  std::size_t dollar(std::size_t i, std::size_t to) {
    if (i + 1 < to && s_[i + 1] == '$') {
      const std::size_t close = find_from("$$", i + 2);
      if (close != std::string_view::npos && close + 2 <= to) {
        return display(s_.substr(i + 2, close - i - 2), close + 2, to);
      }
      out_ += "$$";
      return i + 2;
    }
    // $...$: no space inside either end, no digit right after (so "$5 and $10" stays money).
    if (i + 1 < to && !is_space(s_[i + 1])) {
      for (std::size_t j = i + 1; j < to; ++j) {
        if (s_[j] == '\\') {
          ++j;
          continue;
        }
        if (s_[j] != '$') continue;
        if (is_space(s_[j - 1]) || (j + 1 < to && (s_[j + 1] >= '0' && s_[j + 1] <= '9')) || has_blank_line(i, j))
          break;
        put_math(s_.substr(i + 1, j - i - 1), i);
        return j + 1;
      }
    }
    out_ += '$';
    return i + 1;
  }

  std::size_t backslash(std::size_t i, std::size_t to) {
    if (i + 1 >= to) {
      out_ += '\\';
      return i + 1;
    }
    const char n = s_[i + 1];
    if (n == '(' || n == '[') {
      const std::size_t close = find_from(n == '(' ? "\\)" : "\\]", i + 2);
      if (close != std::string_view::npos && close + 2 <= to && (n == '[' || !has_blank_line(i, close))) {
        const std::string_view math = s_.substr(i + 2, close - i - 2);
        if (n == '[') return display(math, close + 2, to);
        put_math(math, i);
        return close + 2;
      }
    }
    if (n == '_') return word(i, to);
    if (n == '*') {
      out_ += "＊";
      return i + 2;
    }
    if (n == '$') {
      out_ += '$';
      return i + 2;
    }
    if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) {
      std::size_t e = i + 1;
      while (e < to && ((s_[e] >= 'a' && s_[e] <= 'z') || (s_[e] >= 'A' && s_[e] <= 'Z'))) ++e;
      const std::string_view name = s_.substr(i + 1, e - i - 1);
      if (name == "begin") return environment(i, e, to);
      if (latex_command_known(name)) return bare_command(i, e, to);
    }
    out_ += '\\';
    return i + 1;
  }

  // A math environment written without $ around it: a display formula.
  std::size_t environment(std::size_t i, std::size_t name_end, std::size_t to) {
    if (name_end < to && s_[name_end] == '{') {
      const std::size_t close = find_from("}", name_end);
      if (close != std::string_view::npos && close < to) {
        const std::string_view env = s_.substr(name_end + 1, close - name_end - 1);
        for (const auto known : MATH_ENVIRONMENTS) {
          if (known != env) continue;
          const std::string end = "\\end{" + std::string(env) + "}";
          const std::size_t at = find_from(end, close);
          if (at == std::string_view::npos || at + end.size() > to) break;
          return display(s_.substr(i, at + end.size() - i), at + end.size(), to);
        }
      }
    }
    out_ += '\\';
    return i + 1;
  }

  // Returns the end of the balanced group that opens at s[i], or i when none opens there.
  std::size_t group_end(std::size_t i, std::size_t to, char open, char close) const {
    if (i >= to || s_[i] != open) return i;
    int depth = 0;
    // A command's arguments are short; a longer search would make a line of them slow.
    for (std::size_t k = i; k < to && k < i + 4096; ++k) {
      if (s_[k] == '\\') {
        ++k;
        continue;
      }
      if (s_[k] == '\n') return i;
      if (s_[k] == open) ++depth;
      if (s_[k] == close && --depth == 0) return k + 1;
    }
    return i;
  }

  // A known command outside any math span (\times, \frac{1}{2}): converted with its arguments.
  std::size_t bare_command(std::size_t i, std::size_t e, std::size_t to) {
    if (e < to && s_[e] == '*') ++e;  // \operatorname*{argmax}
    e = group_end(e, to, '[', ']');
    for (std::size_t g = group_end(e, to, '{', '}'); g != e; g = group_end(e, to, '{', '}')) e = g;
    while (e < to && (s_[e] == '^' || s_[e] == '_')) {
      const std::size_t g = group_end(e + 1, to, '{', '}');
      if (g != e + 1) e = g;
      else if (e + 1 < to && is_alnum(s_[e + 1])) e += 2;
      else break;
    }
    // Letters right after it are factors of the formula: \frac{1}{2}ab is (1/2)ab.
    while (e < to && is_alnum(s_[e])) ++e;
    put_math(s_.substr(i, e - i), i);
    return e;
  }

  // A word of letters, digits and underscores (\_ counts as one): an identifier goes into code.
  std::size_t word(std::size_t i, std::size_t to) {
    std::string word;
    bool alnum = false;
    std::size_t j = i;
    while (j < to) {
      if (is_word_char(s_[j])) {
        alnum = alnum || s_[j] != '_';
        word += s_[j++];
      } else if (s_[j] == '\\' && j + 1 < to && s_[j + 1] == '_') {
        word += '_';
        j += 2;
      } else {
        break;
      }
    }
    const std::string_view raw = s_.substr(i, j - i);
    // A blank to fill in (______) would read as bold: it is written in full-width underscores.
    if (word.find("___") != std::string::npos) {
      for (const char ch : word) {
        if (ch == '_') out_ += "＿";
        else out_ += ch;
      }
      return j;
    }
    const bool underscore = word.find('_') != std::string::npos;
    // _word_ is emphasis, which WeChat shows as such.
    const bool emphasis = word.size() > 2 && word.front() == '_' && word.back() == '_' && word[1] != '_' &&
                          word.find('_', 1) == word.size() - 1 && raw == word;
    if (underscore && alnum && !emphasis) {
      out_ += '`' + word + '`';
      return j;
    }
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '\\') {
        out_ += "＿";
        ++k;
      } else {
        out_ += raw[k];
      }
    }
    return j;
  }

  // **bold**: punctuation at its inner end before a letter keeps it from rendering; moved out.
  std::size_t bold(std::size_t i, std::size_t to) {
    std::size_t close = std::string_view::npos;
    for (std::size_t j = i + 2; j + 1 < to && s_[j] != '\n' && s_[j] != '`'; ++j) {
      if (s_[j] == '*' && s_[j + 1] == '*') {
        close = j;
        break;
      }
    }
    if (close == std::string_view::npos || close == i + 2) {
      out_ += "**";
      return i + 2;
    }
    std::size_t begin = i + 2, end = close;
    // Trailing punctuation matters only when a letter follows the bold; math ($, \) becomes one.
    std::size_t len = 0;
    const bool letter_after =
        close + 2 < to && !is_space(s_[close + 2]) &&
        (s_[close + 2] == '$' || s_[close + 2] == '\\' || !is_punct(code_point_at(s_, close + 2, len)));
    std::size_t tail = end;
    if (letter_after) {
      while (tail > begin) {
        const std::size_t p = previous_char(s_, tail);
        if (!is_punct(code_point_at(s_, p, len)) || s_[p] == '$' || s_[p] == ')' || s_[p] == '}') break;
        tail = p;
      }
    }
    const bool letter_before = i > 0 && !is_space(s_[i - 1]) && !is_punct(code_point_at(s_, previous_char(s_, i), len));
    std::size_t head = begin;
    if (letter_before) {
      while (head < tail && is_punct(code_point_at(s_, head, len)) && s_[head] != '$' && s_[head] != '\\' &&
             s_[head] != '(' && s_[head] != '`')
        head += len;
    }
    if (head >= tail) {
      out_ += "**";
      return i + 2;
    }
    out_.append(s_.substr(begin, head - begin));
    out_ += "**";
    run(head, tail);
    out_ += "**";
    out_.append(s_.substr(tail, end - tail));
    return close + 2;
  }

  // A display formula: on a line of its own. Returns where the text after it begins.
  std::size_t display(std::string_view math, std::size_t after, std::size_t to) {
    const std::size_t at = static_cast<std::size_t>(math.data() - s_.data());
    const std::string text = math_text(latex_to_text(math), at);
    if (text.empty()) return after;
    // A line of its own would end the table: in a row the formula stays in its cell.
    if (in_table(at)) {
      out_ += text;
      return after;
    }
    // A line break never turns what stands before or after the formula into a code fence.
    const std::size_t line_start = out_.rfind('\n') == std::string::npos ? 0 : out_.rfind('\n') + 1;
    if (out_.find_first_not_of(" \t", line_start) != std::string::npos) {
      while (!out_.empty() && out_.back() == ' ') out_.pop_back();
      out_ += fence_opened_by(std::string_view(out_).substr(line_start)).mark == 0 ? '\n' : ' ';
    }
    out_ += text;
    std::size_t k = after;
    while (k < to && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    const std::size_t line_end = std::min(to, s_.find('\n', k));
    if (k < to && s_[k] != '\n' && s_[k] != '\r' && fence_opened_by(s_.substr(k, line_end - k)).mark == 0) {
      out_ += '\n';
      return k;
    }
    return after;
  }

  std::string_view s_;
  std::string& out_;
  std::vector<std::size_t> blank_lines_;                                        // the line ends before blank lines
  std::map<std::size_t, std::vector<std::size_t>> backtick_runs_;               // by length, where each begins
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> found_;  // find_from's answers
  std::vector<std::pair<std::size_t, std::size_t>> table_rows_;                 // [begin, end) of each table, in order
};

// Tells whether line opens a list item ("- ", "* ", "+ ", "1. ", "1) ").
bool is_list_item(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i < line.size() && (line[i] == '-' || line[i] == '*' || line[i] == '+')) {
    return i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t');
  }
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > digits && i + 1 < line.size() && (line[i] == '.' || line[i] == ')') && line[i + 1] == ' ';
}

bool is_indented(std::string_view line) { return line.starts_with("    ") || line.starts_with("\t"); }

// Returns converted prose with no line that opens a code fence: a line like "```a`b" is prose
// only for the backtick at its end, and a formula moved to a line of its own can cut that off.
// The fence marks of such a line become full-width.
std::string without_new_fences(std::string prose) {
  std::string out;
  for (std::size_t at = 0; at < prose.size();) {
    const std::size_t nl = prose.find('\n', at);
    const std::size_t end = nl == std::string::npos ? prose.size() : nl + 1;
    const std::string_view line = std::string_view(prose).substr(at, end - at);
    if (fence_opened_by(line).mark == 0) {
      out.append(line);
    } else {
      std::size_t k = 0;
      while (line[k] == ' ' || line[k] == '\t') out += line[k++];
      for (; k < line.size() && (line[k] == '`' || line[k] == '~'); ++k) out += line[k] == '`' ? "｀" : "～";
      out.append(line.substr(k));
    }
    at = end;
  }
  return out;
}

}  // namespace

std::string phone_text(std::string_view answer) {
  std::string out;
  out.reserve(answer.size() + answer.size() / 8);
  std::size_t prose_start = 0, prose_end = 0;
  const auto flush = [&] {
    if (prose_end <= prose_start) return;
    std::string prose;
    Mender(answer.substr(prose_start, prose_end - prose_start), prose).run(0, prose_end - prose_start);
    out += without_new_fences(std::move(prose));
  };
  Fence open;
  bool previous_blank = true, previous_code = false, in_list = false;
  for (std::size_t at = 0; at < answer.size();) {
    const std::size_t nl = answer.find('\n', at);
    const std::size_t next = nl == std::string_view::npos ? answer.size() : nl + 1;
    const std::string_view line = answer.substr(at, next - at);
    bool verbatim = false;
    if (open.mark != 0) {
      verbatim = true;
      if (closes_fence(line, open)) open = {};
    } else if (const Fence f = fence_opened_by(line); f.mark != 0) {
      verbatim = true;
      open = f;
    } else if (!is_blank(line) && is_indented(line) && (previous_code || (previous_blank && !in_list))) {
      // An indented code block.
      verbatim = true;
    }
    if (verbatim) {
      flush();
      out.append(line);
      prose_start = prose_end = next;
      previous_code = open.mark == 0 && !fence_opened_by(line).mark && is_indented(line);
    } else {
      if (prose_end != at) prose_start = at;
      prose_end = next;
      previous_code = false;
    }
    const bool blank = is_blank(line);
    if (!blank && !verbatim) in_list = is_list_item(line) || (in_list && (is_indented(line) || !previous_blank));
    previous_blank = blank;
    at = next;
  }
  flush();
  return out;
}

}  // namespace kestova
