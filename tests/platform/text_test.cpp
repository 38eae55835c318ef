// Base64 against the RFC 4648 test vectors and the bytes that use "+" and "/".
#include "platform/text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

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
      {head + "\"错错错错错错错错错错错", head + "\"错错错错错错错错错"},  // characters, not bytes
      {head + "\"ab\xff\xfe", head + "\"ab\xef\xbf\xbd\xef\xbf\xbd"},      // bytes that are not UTF-8
      {"[json.exception.out_of_range.406] number overflow parsing '1" + std::string(20, '0') + "e999'",
       "[json.exception.out_of_range.406] number overflow parsing '1000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_reader_quote(c.message, 10), c.expected) << c.message;
}

TEST(Trim, DropsAsciiIdeographicAndNoBreakSpacesAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"\u3000\u00a0 问题？\u3000", "问题？"},
      {"a \u3000 b", "a \u3000 b"},                  // inside stays
      {"\u3001顿号", "\u3001顿号"},                  // a punctuation mark of the same block is no space
      {std::string("x\xc2"), std::string("x\xc2")},  // a cut no-break space is no space
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim(text), trimmed) << text;
}

TEST(CaseFree, ComparesAsciiLettersOnlyWithoutTheirCase) {
  EXPECT_EQ(lower("HTTPS://Host/ÄPath"), "https://host/Äpath");
  EXPECT_TRUE(equals_icase("LocalHost", "localhost"));
  EXPECT_FALSE(equals_icase("localhost", "localhos"));
  EXPECT_FALSE(equals_icase("[", "{"));  // 0x5B and 0x7B differ by the case bit but are no letters
  EXPECT_TRUE(starts_with_icase("HTTPS://x", "https://"));
  EXPECT_FALSE(starts_with_icase("http", "https://"));
  EXPECT_FALSE(starts_with_icase("Ärger", "ärger"));  // bytes beyond ASCII keep their case
}

}  // namespace
}  // namespace kestova
