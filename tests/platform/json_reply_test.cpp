// The reading of outside replies with a bound on their nesting, and their compact rendering
// without recursion, on a thread with a small stack.
#include "platform/json_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/small_stack.h"

namespace kestova {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testkit::on_small_stack;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Arrays nested depth deep around inner.
std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
  return repeat("[", depth) + std::string(inner) + repeat("]", depth);
}

// Returns the reader's message for text, or "" when it reads.
template <class Json>
std::string reader_error(const std::string& text) {
  try {
    parse_json_reply<Json>(text);
  } catch (const json::parse_error& e) {
    return e.what();
  }
  return "";
}

TEST(JsonReplyReading, TakesNestingUpToTheBoundAndRefusesOneLevelMoreWhereItStarts) {
  const std::string deepest_objects = repeat("{\"k\":", 255) + "{}" + repeat("}", 255);
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"arrays at the bound", nested_arrays(256), ""},
      {"objects at the bound", deepest_objects, ""},
      {"arrays and objects mixed at the bound", repeat("[{\"a\":", 128) + "1" + repeat("}]", 128), ""},
      {"brackets inside strings count for nothing", nested_arrays(256, "\"[[[{{{\\\"[\""), ""},
      {"arrays one level past the bound", nested_arrays(257),
       "[json.exception.parse_error.101] parse error at byte 257: nesting deeper than 256 levels"},
      {"an object one level past the bound", "[" + deepest_objects + "]",
       "[json.exception.parse_error.101] parse error at byte 1277: nesting deeper than 256 levels"},
      {"a string of brackets before the deep part", "[\"]]]]\"," + nested_arrays(300) + "]",
       "[json.exception.parse_error.101] parse error at byte 264: nesting deeper than 256 levels"},
      {"a hundred thousand levels", nested_arrays(100000),
       "[json.exception.parse_error.101] parse error at byte 257: nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain, ordered;
    on_small_stack([&] {
      plain = reader_error<json>(c.text);
      ordered = reader_error<ordered_json>(c.text);
    });
    EXPECT_EQ(plain, c.error);
    EXPECT_EQ(ordered, c.error);
  }
}

TEST(JsonReplyReading, GivesTheSameValueAsThePlainReaderAndItsErrorsForOtherText) {
  const std::string text = R"({"b": [1, 2.5, "文", null, true, {"x": {}}], "a": -3})";
  EXPECT_EQ(parse_json_reply<json>(text), json::parse(text));
  EXPECT_EQ(parse_json_reply<ordered_json>(text), ordered_json::parse(text));
  EXPECT_EQ(parse_json_reply<ordered_json>(text).dump(), ordered_json::parse(text).dump());
  for (const std::string broken : {"", "<html>", "[1,", "{\"a\" 1}"}) {
    EXPECT_THROW(parse_json_reply<json>(broken), json::parse_error) << broken;
  }
}

TEST(JsonReplyRendering, WritesWhatTheLibrarysCompactDumpWrites) {
  const std::string texts[] = {
      "null",
      "true",
      "-0.0",
      "1e300",
      "0.1",
      "18446744073709551615",
      "-9223372036854775808",
      "\"\"",
      "[]",
      "{}",
      R"([[], {}, [[]], {"a": {}}])",
      R"({"z": 1, "a": [1, 2.5, "x\ny\t\"\\/\u0001\u007f"], "m": {"k": [true, false, null]}})",
      R"("中文😀 and ASCII")",
      nested_arrays(250, R"({"deep": "end"})"),
  };
  for (const auto& text : texts) {
    const json plain = json::parse(text);
    const ordered_json ordered = ordered_json::parse(text);
    EXPECT_EQ(compact_json(plain), plain.dump()) << text;
    EXPECT_EQ(compact_json(ordered), ordered.dump()) << text;
  }
  // Invalid UTF-8 becomes U+FFFD, in texts and in member names alike.
  const ordered_json broken = {{"k\xff", "v\xc3"}};
  EXPECT_EQ(compact_json(broken), "{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\"}");
}

TEST(JsonReplyRendering, CutsAtTheGivenNumberOfCharacters) {
  const ordered_json value = ordered_json::parse(R"({"答案": ["第一", "第二"], "n": 12345})");
  const std::string whole = value.dump();
  for (const std::size_t n : {0, 1, 3, 4, 10, 17, 1000}) {
    EXPECT_EQ(compact_json(value, n), utf8_prefix(whole, n)) << n;
  }
}

TEST(JsonReplyRendering, WalksAHundredThousandLevelsOnASmallStack) {
  // Built in place, from the inside out: no reader is involved.
  json deep = json::array();
  for (int i = 1; i < 100000; ++i) deep = json::array({std::move(deep)});
  std::string whole, cut;
  on_small_stack([&] {
    whole = compact_json(deep);
    cut = compact_json(deep, 200);
  });
  EXPECT_EQ(whole, nested_arrays(100000));
  EXPECT_EQ(cut, repeat("[", 200));
}

TEST(RepairJsonText, BadBytesAndLoneSurrogatesBecomeTheReplacementCharacterAndNothingElseChanges) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"({"t": "ok \u00e9 \ud83d\ude00"})", R"({"t": "ok \u00e9 \ud83d\ude00"})"},
      {R"({"t": "a\ud83db"})", R"({"t": "a\ufffdb"})"},
      {R"({"t": "a\ude00b"})", R"({"t": "a\ufffdb"})"},
      {R"({"t": "\ud83d\ud83d\ude00"})", R"({"t": "\ufffd\ud83d\ude00"})"},
      {R"({"t": "\\ud83d"})", R"({"t": "\\ud83d"})"},
      {"{\"t\": \"a\xff"
       "b\"}",
       "{\"t\": \"a\xef\xbf\xbd"
       "b\"}"},
      {R"({"t": "\ud83d)", R"({"t": "\ufffd)"},
      {R"({"t": "\u12"})", R"({"t": "\u12"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_json_text(c.in), c.out) << c.in;
    if (nlohmann::json::accept(c.out)) {
      EXPECT_NO_THROW(parse_json_reply<nlohmann::json>(repair_json_text(c.in)));
    }
  }
}

}  // namespace
}  // namespace kestova
