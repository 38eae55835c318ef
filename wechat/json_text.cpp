#include "wechat/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "platform/text.h"

namespace kestova {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_unit(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    std::size_t len = utf8_decode(s, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_unit(out, cp);
    } else {
      cp -= 0x10000;
      append_unit(out, 0xD800 | (cp >> 10));
      append_unit(out, 0xDC00 | (cp & 0x3FF));
    }
  }
  out += '"';
}

// Writes a double as Python's repr does: shortest round-trip digits, fixed notation for
// decimal exponents from -4 to 15, otherwise d.ddde+XX.
void write_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int decpt = exp10 + 1;  // value = 0.digits * 10^decpt
  out += sign;
  if (decpt > -4 && decpt <= 16) {
    const int n = static_cast<int>(digits.size());
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out += '.';
      out.append(digits, static_cast<std::size_t>(decpt));
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exp10 < 0 ? "e-" : "e+";
  const int mag = exp10 < 0 ? -exp10 : exp10;
  if (mag < 10) out += '0';
  out += std::to_string(mag);
}

void write_value(std::string& out, const nlohmann::ordered_json& v) {
  using Type = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ", ";
        first = false;
        write_string(out, key);
        out += ": ";
        write_value(out, member);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ", ";
        first = false;
        write_value(out, element);
      }
      out += ']';
      return;
    }
    case Type::string: write_string(out, v.get_ref<const std::string&>()); return;
    case Type::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Type::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Type::number_float: write_float(out, v.get<double>()); return;
    case Type::binary:  // never built by this program, and not JSON
    case Type::null:
    case Type::discarded: out += "null"; return;
  }
}

}  // namespace

std::string json_dumps(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace kestova
