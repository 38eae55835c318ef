#include "platform/text.h"

#include <array>
#include <stdexcept>

namespace kestova {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8_decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t min_cp;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min_cp = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min_cp = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min_cp = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.resize((size + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    *o++ = ALPHABET[v >> 18];
    *o++ = ALPHABET[(v >> 12) & 63];
    *o++ = ALPHABET[(v >> 6) & 63];
    *o++ = ALPHABET[v & 63];
  }
  if (i < size) {
    const unsigned v = (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0);
    *o++ = ALPHABET[v >> 18];
    *o++ = ALPHABET[(v >> 12) & 63];
    *o++ = i + 1 < size ? ALPHABET[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string base64_decode(std::string_view text) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(ALPHABET[k])] = k;
    return t;
  }();
  if (text.size() % 4 != 0) throw std::invalid_argument("base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = table[static_cast<unsigned char>(c)]) < 0) {
        throw std::invalid_argument("base64: invalid character");
      }
    }
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string utf8_sanitize(std::string_view bytes) { return utf8_prefix(bytes, std::string_view::npos); }

std::string utf8_prefix(std::string_view bytes, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < bytes.size() && chars < max_chars) {
    std::uint32_t cp;
    const std::size_t len = utf8_decode(bytes, i, cp);
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
    ++chars;
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

std::string mask_secret(std::string text, std::string_view secret) {
  if (secret.find_first_not_of(" \t") == std::string_view::npos) return text;
  constexpr std::string_view mask = "***";
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size())) {
    text.replace(at, secret.size(), mask);
  }
  return text;
}

std::size_t reader_quote_at(std::string_view message) {
  for (const std::string_view mark : {"last read: '", "number overflow parsing '"}) {
    const std::size_t at = message.find(mark);
    if (at != std::string_view::npos) return at + mark.size();
  }
  return std::string_view::npos;
}

std::string cut_reader_quote(std::string message, std::size_t max_chars) {
  // NOTE: the reader quotes the whole token it stopped in, and a string or number token can run
  // to the end of the reply: a failure line could otherwise carry megabytes of it.
  const std::size_t quote = reader_quote_at(message);
  if (quote == std::string_view::npos) return message;
  std::string cut = utf8_prefix(std::string_view(message).substr(quote), max_chars);
  message.replace(quote, std::string::npos, cut);
  return message;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  static constexpr std::string_view WIDE_SPACES[] = {"\u3000", "\u00a0"};
  // Returns the length of the white space at the front of rest, or at its back.
  const auto space_at = [](std::string_view rest, bool front) -> std::size_t {
    if (!rest.empty() && is_space(front ? rest.front() : rest.back())) return 1;
    for (const std::string_view w : WIDE_SPACES) {
      if (front ? rest.starts_with(w) : rest.ends_with(w)) return w.size();
    }
    return 0;
  };
  while (const std::size_t n = space_at(text, true)) text.remove_prefix(n);
  while (const std::size_t n = space_at(text, false)) text.remove_suffix(n);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_icase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_icase(text.substr(0, prefix.size()), prefix);
}

}  // namespace kestova
