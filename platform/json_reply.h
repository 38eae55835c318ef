// Reading and quoting the JSON replies of outside services: a bound on their nesting, checked
// while they are read, and a compact rendering for messages that walks them without recursion.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace kestova {

// Deepest nesting of arrays and objects a reply may have: far beyond any real reply, and shallow
// enough that whatever walks a reply recursively (the library's own rendering, comparison and
// copies) stays well within the 512 KiB stacks of worker threads on macOS.
inline constexpr int JSON_MAX_DEPTH = 256;

namespace json_reply_detail {

// Thrown by the parser callback at the first array or object past the bound.
struct TooDeep {};

// Returns the 1-based byte position of the bracket that opens level depth + 1 in text; the text
// before it has been read as valid JSON, so only strings need skipping.
inline std::size_t opening_byte(std::string_view text, int depth) {
  int level = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++level > depth) return i + 1;
    } else if (c == ']' || c == '}') {
      --level;
    }
  }
  return 0;
}

}  // namespace json_reply_detail

// Returns a reply's text with each invalid UTF-8 sequence replaced by U+FFFD, and each lone
// surrogate escape (\uD800 to \uDFFF without its other half) by the escape of U+FFFD: a strict
// reader refuses the whole reply for one such character, and a service that repeats the reply
// would refuse every later one with it.
inline std::string repair_json_text(std::string_view text) {
  const std::string valid = utf8_sanitize(text);
  // Reads four hex digits at valid[at]; false when there are none.
  const auto hex4 = [&valid](std::size_t at, unsigned& value) {
    if (at + 4 > valid.size()) return false;
    value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = valid[k];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return true;
  };
  std::string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    unsigned unit = 0;
    if (valid[i] != '\\' || i + 1 >= valid.size()) {
      out += valid[i++];
    } else if (valid[i + 1] != 'u' || !hex4(i + 2, unit)) {
      out.append(valid, i, 2);  // another escape, or a broken one the reader reports
      i += 2;
    } else if (unit < 0xD800 || unit > 0xDFFF) {
      out.append(valid, i, 6);
      i += 6;
    } else {
      unsigned low = 0;
      const bool paired = unit <= 0xDBFF && i + 12 <= valid.size() && valid[i + 6] == '\\' && valid[i + 7] == 'u' &&
                          hex4(i + 8, low) && low >= 0xDC00 && low <= 0xDFFF;
      out += paired ? valid.substr(i, 12) : std::string("\\ufffd");
      i += paired ? 12 : 6;
    }
  }
  return out;
}

// Reads a reply as Json. Throws the reader's parse_error for text that is not JSON and, before
// anything else walks it, for nesting deeper than JSON_MAX_DEPTH.
template <class Json>
Json parse_json_reply(std::string_view text) {
  const typename Json::parser_callback_t bound = [](int depth, typename Json::parse_event_t event, Json&) {
    // depth counts the arrays and objects around the one that starts.
    if ((event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start) &&
        depth >= JSON_MAX_DEPTH) {
      throw json_reply_detail::TooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(text, bound);
  } catch (const json_reply_detail::TooDeep&) {
    throw Json::parse_error::create(101, json_reply_detail::opening_byte(text, JSON_MAX_DEPTH),
                                    "nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels", nullptr);
  }
}

// Renders value as compact JSON text, as the library's dump(-1) does with invalid UTF-8 replaced,
// and returns at most its first max_chars characters. Walks the value without recursion, and
// stops writing once the cut is reached.
template <class Json>
std::string compact_json(const Json& value, std::size_t max_chars = std::numeric_limits<std::size_t>::max()) {
  const auto scalar = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  // A character takes at most four bytes, so this many bytes hold max_chars characters.
  const std::size_t enough = max_chars > std::numeric_limits<std::size_t>::max() / 4 - 1
                                 ? std::numeric_limits<std::size_t>::max()
                                 : max_chars * 4 + 4;
  struct Frame {
    const Json* node;
    typename Json::const_iterator next;
  };
  std::vector<Frame> open;
  std::string out;
  // Writes a scalar or an empty container whole; opens any other container.
  const auto write = [&](const Json& v) {
    if (v.is_structured() && !v.empty()) {
      out += v.is_object() ? '{' : '[';
      open.push_back({&v, v.cbegin()});
    } else {
      out += scalar(v);
    }
  };
  write(value);
  while (!open.empty() && out.size() < enough) {
    Frame& top = open.back();
    if (top.next == top.node->cend()) {
      out += top.node->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (top.next != top.node->cbegin()) out += ',';
    const auto item = top.next++;
    if (top.node->is_object()) {
      out += scalar(Json(item.key()));
      out += ':';
    }
    write(*item);  // may grow the stack: top is not used after this
  }
  return utf8_prefix(out, max_chars);
}

}  // namespace kestova
