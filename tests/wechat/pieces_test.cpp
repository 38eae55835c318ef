#include "wechat/pieces.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/text.h"

namespace kestova {
namespace {

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Returns the pieces without their "(i/n)" marker lines, checking each marker on the way.
std::vector<std::string> unmarked(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string marker = "(" + std::to_string(i + 1) + "/" + std::to_string(pieces.size()) + ")\n";
    EXPECT_EQ(pieces[i].rfind(marker, 0), 0u) << "piece " << i << " lacks " << marker;
    out.push_back(pieces[i].substr(marker.size()));
  }
  return out;
}

struct SplitCase {
  const char* name;
  std::string text;
  std::size_t limit;
  std::vector<std::string> pieces;  // without markers
};

class SplitAnswer : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAnswer, CutsAtTheBestBoundaryWithinTheLimitAndLosesNothing) {
  const auto& c = GetParam();
  const auto pieces = split_answer(c.text, c.limit);
  if (c.pieces.size() == 1) {
    EXPECT_EQ(pieces, c.pieces) << "a text that fits goes whole, without a marker";
    return;
  }
  const auto bare = unmarked(pieces);
  EXPECT_EQ(bare, c.pieces);
  std::string joined;
  for (const auto& p : bare) {
    EXPECT_LE(utf8_length(p), c.limit);
    joined += p;
  }
  EXPECT_EQ(joined, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAnswer,
    ::testing::Values(
        SplitCase{"fits", "短答案。\n第二行", 10, {"短答案。\n第二行"}},
        SplitCase{"exactly_the_limit", repeat("答", 10), 10, {repeat("答", 10)}},
        SplitCase{"empty", "", 10, {""}},
        SplitCase{"paragraph_before_line", "一段\n\n二段\n三", 7, {"一段\n\n", "二段\n三"}},
        SplitCase{"line_when_no_paragraph", "第一行。\n第二行。第三", 8, {"第一行。\n", "第二行。第三"}},
        SplitCase{"sentence_when_no_line", "甲乙。丙丁！戊己", 6, {"甲乙。丙丁！", "戊己"}},
        SplitCase{"ascii_sentence_end", "x = 1. y = 2", 9, {"x = 1.", " y = 2"}},
        SplitCase{"anywhere_when_no_boundary", repeat("码", 25), 10,
                  {repeat("码", 10), repeat("码", 10), repeat("码", 5)}},
        SplitCase{"counts_characters_not_bytes", repeat("😀", 4), 3, {repeat("😀", 3), "😀"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitAnswer, ThreeThousandCharacterPiecesMakeASevenThousandCharacterAnswerThreeMessages) {
  std::string answer;
  for (int i = 0; i < 100; ++i) answer += repeat("解", 69) + "\n";  // 7000 characters, 100 lines
  const auto pieces = split_answer(answer);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].rfind("(1/3)\n", 0), 0u);
  std::string joined;
  for (const auto& p : unmarked(pieces)) {
    EXPECT_LE(utf8_length(p), ANSWER_PIECE_CHARS);
    EXPECT_EQ(p.back(), '\n') << "cut at a line end";
    joined += p;
  }
  EXPECT_EQ(joined, answer);
}

TEST(SplitAnswer, InvalidUtf8IsCarriedThroughByteForByte) {
  const std::string text = std::string("ab\xff\xfe") + "cd";
  const auto pieces = unmarked(split_answer(text, 3));
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace kestova
