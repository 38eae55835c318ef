// Base64 against the RFC 4648 test vectors and the bytes that use "+" and "/".
#include "platform/text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kestova {
namespace {

TEST(Base64, EncodesTheRfc4648Vectors) {
  const struct {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},  // the last two letters of the standard alphabet
      {std::string("\x00\x00\x00\x00", 4), "AAAAAA=="},
      {"\x89PNG\r\n\x1a\n", "iVBORw0KGgo="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.plain);
  }
}

TEST(Base64, LongInputHasNoLineBreaksAndRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7 + i / 256);
  const std::string text = base64_encode(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(base64_decode(text), bytes);
}

TEST(Base64, DecodeRefusesMalformedText) {
  for (const char* bad : {"Zg=", "Zm9v!A==", "Z===", "Zm9vY", "=Zm9"}) {
    EXPECT_THROW(base64_decode(bad), std::invalid_argument) << bad;
  }
}

TEST(CutReaderQuote, KeepsTheHeadAndCutsOnlyTheQuotedReply) {
  const std::string head = "[json.exception.parse_error.101] parse error at line 1, column 9: x; last read: '";
  struct Case {
    std::string message, expected;
  };
  const Case cases[] = {
      {"no quote of the reply at all", "no quote of the reply at all"},
      {head + "\"ab'; end", head + "\"ab'; end"},  // short, with what follows the quote: as it is
      {head + "\"" + std::string(20, 'x'), head + "\"" + std::string(9, 'x')},
      {head + "\"错错错错错错错错错错错", head + "\"错错错错错错错错错"},          // characters, not bytes
      {head + "\"ab\xff\xfe", head + "\"ab\xef\xbf\xbd\xef\xbf\xbd"},  // bytes that are not UTF-8
      {"[json.exception.out_of_range.406] number overflow parsing '1" + std::string(20, '0') + "e999'",
       "[json.exception.out_of_range.406] number overflow parsing '1000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_reader_quote(c.message, 10), c.expected) << c.message;
}

}  // namespace
}  // namespace kestova
