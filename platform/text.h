// Text helpers shared by every part: Base64, UTF-8 cuts and percent-encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestova {

// Encodes bytes in standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::uint8_t* data, std::size_t size);

// Decodes standard Base64; throws std::invalid_argument on a malformed text.
std::string base64_decode(std::string_view text);

// Decodes the UTF-8 sequence at s[i]: returns its length and sets cp, or returns 0 when it is not
// valid UTF-8 (overlong, a surrogate, beyond U+10FFFF, cut short).
std::size_t utf8_decode(std::string_view s, std::size_t i, std::uint32_t& cp);

// Returns bytes as valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_sanitize(std::string_view bytes);

// Returns the first max_chars Unicode characters of bytes (all of it when shorter), never cutting
// inside a UTF-8 sequence; invalid sequences become U+FFFD first.
std::string utf8_prefix(std::string_view bytes, std::size_t max_chars);

// Counts the Unicode characters of a valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// True for ASCII white space (space, tab, line feed, carriage return, form feed, vertical tab).
bool is_space(char c);

// Returns text without white space at either end: ASCII white space, the ideographic space U+3000
// and the no-break space U+00A0 (Chinese text and pasted web text carry both).
std::string_view trim(std::string_view text);

// Returns text with its ASCII letters in lower case; other bytes stay.
std::string lower(std::string_view text);

// Tells whether a and b are equal but for the case of ASCII letters.
bool equals_icase(std::string_view a, std::string_view b);

// Tells whether text starts with prefix, ignoring the case of ASCII letters.
bool starts_with_icase(std::string_view text, std::string_view prefix);

// Percent-encodes text: RFC 3986 unreserved characters and the characters of keep stay, every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, std::string_view keep = "/");

// Returns text with every occurrence of secret replaced by "***"; a blank secret masks nothing.
std::string mask_secret(std::string text, std::string_view secret);

// Cuts the reply text that a JSON reader's error message quotes (after "last read: '" or
// "number overflow parsing '") to its first max_chars characters, as valid UTF-8; what stands
// before the quote stays. A message without such a quote comes back as it is.
std::string cut_reader_quote(std::string message, std::size_t max_chars);

// Returns the byte offset at which a JSON reader's error message starts quoting the reply (after
// "last read: '" or "number overflow parsing '"), or std::string_view::npos when it quotes none.
std::size_t reader_quote_at(std::string_view message);

}  // namespace kestova
