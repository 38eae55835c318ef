#include "answer/pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/answer/answers.h"
#include "tests/answer/markdown_check.h"
#include "wechat/bot.h"
#include "answer/phone_text.h"

namespace kestova {
namespace {

using testing::read_markdown;

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

std::vector<std::string> bodies(const std::vector<AnswerPiece>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(p.body);
  return out;
}

// Checks what every cut answer must keep: the limit, the markers, and the text when joined.
void expect_sound_pieces(const std::vector<AnswerPiece>& pieces, const std::string& text, std::size_t limit) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    EXPECT_LE(message_units(p.text()), limit) << "piece " << i;
    if (pieces.size() > 1) {
      const std::string marker = "(" + std::to_string(i + 1) + "/" + std::to_string(pieces.size()) + ")\n";
      EXPECT_EQ(p.head.rfind(marker, 0), 0u) << "piece " << i << " lacks " << marker;
    }
    joined += p.body;
  }
  EXPECT_EQ(joined, text);
}

struct SplitCase {
  const char* name;
  std::string text;
  std::size_t limit;
  std::vector<std::string> bodies;
};

class SplitAnswer : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAnswer, CutsAtTheBestPlaceWithinTheLimitAndLosesNothing) {
  const auto& c = GetParam();
  const auto pieces = split_answer_pieces(c.text, c.limit);
  EXPECT_EQ(bodies(pieces), c.bodies);
  expect_sound_pieces(pieces, c.text, c.limit);
}

// Limits are the marker "(i/n)\n" (6 units) plus room for the bodies.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAnswer,
    ::testing::Values(
        SplitCase{"fits", "短答案。\n第二行", 10, {"短答案。\n第二行"}},
        SplitCase{"exactly_the_limit", repeat("答", 10), 10, {repeat("答", 10)}}, SplitCase{"empty", "", 10, {""}},
        SplitCase{"paragraph_before_line",
                  "一段\n\n二段\n三四五六七八九",
                  6 + 7,
                  {"一段\n\n", "二段\n", "三四五六七八九"}},
        SplitCase{"line_when_no_paragraph",
                  "第一行。\n第二行。第三四五",
                  6 + 6,
                  {"第一行。\n", "第二行。", "第三四五"}},
        SplitCase{"sentence_when_no_line", "甲乙。丙丁！戊己庚辛壬癸子", 6 + 6, {"甲乙。丙丁！", "戊己庚辛壬癸", "子"}},
        SplitCase{"ascii_sentence_end", "x = 1. y = 2. z = 3", 6 + 9, {"x = 1.", " y = 2.", " z = 3"}},
        SplitCase{"anywhere_when_no_boundary",
                  repeat("码", 25),
                  6 + 10,
                  {repeat("码", 10), repeat("码", 10), repeat("码", 5)}},
        SplitCase{"late_line_beats_early_paragraph",
                  "甲\n\n" + repeat("乙", 8) + "\n" + repeat("丙", 9),
                  6 + 14,
                  {"甲\n\n" + repeat("乙", 8) + "\n", repeat("丙", 9)}},
        SplitCase{"before_a_fence_rather_than_after_its_opening",
                  "说明文字写在这里。\n```c\nint a;\nint b;\n```\n",
                  6 + 24,
                  {"说明文字写在这里。\n", "```c\nint a;\nint b;\n```\n"}},
        SplitCase{"astral_characters_count_two", repeat("😀", 7), 6 + 6, {repeat("😀", 3), repeat("😀", 3), "😀"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns the code of the pieces' code blocks joined, each piece read on its own, and checks that
// every piece closes the fences it opens.
std::string code_of_pieces(const std::vector<AnswerPiece>& pieces) {
  std::string code;
  for (const auto& p : pieces) {
    const auto read = read_markdown(p.text() + "\n\n末尾\n");
    EXPECT_NE(read.prose.find("末尾"), std::string::npos) << "a piece leaves a fence open:\n" << p.text();
    for (const auto& block : read.code_blocks) code += block;
  }
  return code;
}

std::string code_of(const std::string& text) {
  std::string code;
  for (const auto& block : read_markdown(text).code_blocks) code += block;
  return code;
}

struct CutCase {
  const char* name;
  std::string text;
  std::size_t limit;
};

class SplitAnswerBlocks : public ::testing::TestWithParam<CutCase> {};

TEST_P(SplitAnswerBlocks, ReopensAFenceInAListItemWithItsIndentationSoTheCodeStaysTheSame) {
  const auto& c = GetParam();
  const auto pieces = split_answer_pieces(c.text, c.limit);
  ASSERT_GE(pieces.size(), 2u);
  expect_sound_pieces(pieces, c.text, c.limit);
  EXPECT_EQ(code_of_pieces(pieces), code_of(c.text));
}

std::string code_lines(const std::string& indent, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += indent + "    x" + std::to_string(i) + " = f(x" + std::to_string(i) + ");\n";
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    FencesInLists, SplitAnswerBlocks,
    ::testing::Values(CutCase{"ordered_item_three_spaces",
                              "1. 先读入：\n   ```cpp\n" + code_lines("   ", 12) + "   ```\n2. 再输出。\n", 6 + 120},
                      CutCase{"bullet_item_two_spaces",
                              "- 代码：\n  ```python\n" + code_lines("  ", 12) + "  ```\n- 完。\n", 6 + 120},
                      CutCase{"tilde_fence_in_an_item", "1. 步骤：\n   ~~~java\n" + code_lines("   ", 12) + "   ~~~\n",
                              6 + 100},
                      CutCase{"top_level_fence", "代码：\n\n```c\n" + code_lines("", 12) + "```\n", 6 + 110},
                      CutCase{"blank_lines_in_an_items_code",
                              "1. 两段：\n   ```js\n" + code_lines("   ", 5) + "\n" + code_lines("   ", 5) + "\n" +
                                  code_lines("   ", 5) + "   ```\n",
                              6 + 120}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns a table of n body rows with the given header and delimiter rows.
std::string table(const std::string& header, const std::string& delimiter, int n, bool pipes = true) {
  std::string out = header + "\n" + delimiter + "\n";
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    out += pipes ? "| 第" + k + "行 | " + k + " | 值" + k + " |\n" : "第" + k + "行 | " + k + " | 值" + k + "\n";
  }
  return out;
}

class SplitAnswerTables : public ::testing::TestWithParam<CutCase> {};

TEST_P(SplitAnswerTables, RepeatsTheHeaderInEveryPieceThatContinuesATable) {
  const auto& c = GetParam();
  const auto pieces = split_answer_pieces(c.text, c.limit);
  ASSERT_GE(pieces.size(), 3u);
  expect_sound_pieces(pieces, c.text, c.limit);
  const auto whole = read_markdown(c.text);
  ASSERT_EQ(whole.tables.size(), 1u);
  const auto& header = whole.tables[0][0];
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : pieces) {
    const auto read = read_markdown(p.text());
    if (p.body.find(" | ") == std::string::npos) continue;
    ASSERT_EQ(read.tables.size(), 1u) << "rows outside a table:\n" << p.text();
    EXPECT_EQ(read.tables[0][0], header) << p.text();
    rows.insert(rows.end(), read.tables[0].begin() + 1, read.tables[0].end());
  }
  EXPECT_EQ(rows, std::vector<std::vector<std::string>>(whole.tables[0].begin() + 1, whole.tables[0].end()));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, SplitAnswerTables,
    ::testing::Values(
        CutCase{"outer_pipes", table("| 项目 | 编号 | 数值 |", "|---|---|---|", 30), 6 + 120},
        CutCase{"aligned_columns", table("| 项目 | 编号 | 数值 |", "|:---|:---:|---:|", 30), 6 + 140},
        CutCase{"without_outer_pipes", table("项目 | 编号 | 数值", "---|---|---", 30, false), 6 + 100},
        CutCase{"after_a_lead_in", "数据如下：\n\n" + table("| 项目 | 编号 | 数值 |", "| --- | --- | --- |", 30),
                6 + 130},
        CutCase{"between_paragraphs",
                "前文一段。\n\n" + table("| 项目 | 编号 | 数值 |", "|---|---|---|", 25) + "\n后文一段。\n", 6 + 110}),
    [](const auto& info) { return std::string(info.param.name); });

// Tells whether text holds nothing but lead-in lines (each ending in a colon) and blank lines.
bool only_lead_ins(const std::string& text) {
  bool any = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = std::min(text.size(), text.find('\n', at));
    std::string line = text.substr(at, nl - at);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) {
      if (!line.ends_with("：") && !line.ends_with(":")) return false;
      any = true;
    }
    at = nl + 1;
  }
  return any;
}

class SplitAnswerLeadIns : public ::testing::TestWithParam<CutCase> {};

TEST_P(SplitAnswerLeadIns, NeverSpendsAPieceOnALeadInAlone) {
  const auto& c = GetParam();
  const auto pieces = split_answer_pieces(c.text, c.limit);
  ASSERT_GE(pieces.size(), 2u);
  expect_sound_pieces(pieces, c.text, c.limit);
  for (const auto& p : pieces) EXPECT_FALSE(only_lead_ins(p.body)) << "a piece of only:\n" << p.body;
  EXPECT_EQ(code_of_pieces(pieces).size() >= code_of(c.text).size(), true);
}

INSTANTIATE_TEST_SUITE_P(
    LeadIns, SplitAnswerLeadIns,
    ::testing::Values(CutCase{"before_a_long_code_line",
                              "代码如下：\n\n```python\nprint(" + repeat("value, ", 40) + ")\n```\n", 6 + 120},
                      CutCase{"after_a_paragraph",
                              repeat("前", 60) + "\n\n数据如下：\n\n```\n" + repeat("0123456789 ", 20) + "\n```\n",
                              6 + 100},
                      CutCase{"ascii_colon", "Output:\n```\n" + repeat("a_long_token ", 20) + "\n```\n", 6 + 80},
                      CutCase{"before_a_table",
                              "结果如下：\n\n| a | b |\n|---|---|\n| " + repeat("甲", 40) + " | 1 |\n| " +
                                  repeat("乙", 40) + " | 2 |\n",
                              6 + 100}),
    [](const auto& info) { return std::string(info.param.name); });

struct GapCase {
  const char* name;
  std::string text;
  std::size_t limit;
  std::string ends;  // what every piece that ends inside a line ends in
};

class SplitAnswerGaps : public ::testing::TestWithParam<GapCase> {};

TEST_P(SplitAnswerGaps, CutsALineLongerThanAPieceAfterASpaceOrAComma) {
  const auto& c = GetParam();
  const auto pieces = split_answer_pieces(c.text, c.limit);
  ASSERT_GE(pieces.size(), 3u);
  expect_sound_pieces(pieces, c.text, c.limit);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string& body = pieces[i].body;
    if (body.ends_with("\n")) continue;
    EXPECT_NE(c.ends.find(body.back()), std::string::npos) << "piece " << i << " ends mid-token:\n" << body;
  }
}

INSTANTIATE_TEST_SUITE_P(
    LongLines, SplitAnswerGaps,
    ::testing::Values(
        GapCase{"code_with_spaces", "```cpp\nint v[] = " + repeat("value_of_item + ", 30) + "0;\n```\n", 6 + 90, " "},
        GapCase{"code_with_commas_only", "```python\nxs=[" + repeat("12345678,", 40) + "0]\n```\n", 6 + 90, ","},
        GapCase{"prose_in_english", repeat("the quick brown fox jumps ", 20), 6 + 70, " "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitAnswer, SendsALeadInAloneRatherThanCutALineAPieceCouldHoldWhole) {
  const std::string text = "1. 代码：\n   ```cpp\n   int a = 1;\n   int b = 2;\n   ```\n";
  const auto pieces = split_answer_pieces(text, 6 + 34);
  expect_sound_pieces(pieces, text, 6 + 34);
  for (const auto& p : pieces) {
    EXPECT_TRUE(p.body.empty() || p.body.ends_with('\n')) << "a line cut:\n" << p.text();
  }
  EXPECT_EQ(code_of_pieces(pieces), code_of(text));
}

TEST(SplitAnswer, RepeatsNoHeaderTooWideToLeaveRoomForRows) {
  const std::string text = "| " + repeat("宽", 40) + " | b |\n|---|---|\n" + repeat("| 行 | 1 |\n", 30);
  const auto pieces = split_answer_pieces(text, 6 + 100);
  ASSERT_GE(pieces.size(), 2u);
  expect_sound_pieces(pieces, text, 6 + 100);
  for (std::size_t i = 1; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].head.find("宽"), std::string::npos);
}

TEST(SplitAnswer, CutsALineWithoutSpaceOrCommaAtTheLimit) {
  const std::string text = "```\n" + repeat("x", 200) + "\n```\n";
  const auto pieces = split_answer_pieces(text, 6 + 60);
  expect_sound_pieces(pieces, text, 6 + 60);
  EXPECT_EQ(code_of_pieces(pieces).find_first_not_of("x\n"), std::string::npos);
}

TEST(SplitAnswer, ClosesAFenceItCutsAndReopensItWithItsLanguage) {
  const std::string text = "代码：\n```python\ndef f(a_b):\n    return a_b * 2\n\ndef g():\n    pass\n```\n完。";
  const auto pieces = split_answer_pieces(text, 6 + 50);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text(), "(1/2)\n代码：\n```python\ndef f(a_b):\n    return a_b * 2\n\n```");
  EXPECT_EQ(pieces[1].text(), "(2/2)\n```python\ndef g():\n    pass\n```\n完。");
  expect_sound_pieces(pieces, text, 6 + 50);
}

TEST(SplitAnswer, CutsALineLongerThanAPieceInsideCodeAndStillClosesTheFence) {
  const std::string text = "```\n" + repeat("x", 60) + "\n```\n";
  const auto pieces = split_answer_pieces(text, 6 + 30);
  expect_sound_pieces(pieces, text, 6 + 30);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_TRUE(pieces[i].tail == "\n```" || pieces[i].tail == "```") << pieces[i].text();
  }
}

TEST(SplitAnswer, WidensTheMarkerForTenPiecesOrMore) {
  const std::string text = repeat("解答。", 40);
  const auto pieces = split_answer_pieces(text, 8 + 9);
  ASSERT_GE(pieces.size(), 10u);
  EXPECT_EQ(pieces[9].head, "(10/" + std::to_string(pieces.size()) + ")\n");
  expect_sound_pieces(pieces, text, 8 + 9);
}

TEST(SplitAnswer, InvalidUtf8IsCarriedThroughByteForByte) {
  const std::string text = std::string("ab\xff\xfe") + "cd";
  const auto pieces = split_answer_pieces(text, 6 + 3);
  expect_sound_pieces(pieces, text, 6 + 3);
}

TEST(SplitAnswer, LeavesRoomInEveryPieceForTheLineTheBotMayAdd) {
  const std::string keep = std::string("\n\n") + KEEP_WRITING_TEXT;
  EXPECT_LE(message_units(keep), PIECE_ROOM_FOR_BOT);
  std::string answer;
  for (int i = 0; i < 100; ++i) answer += repeat("解", 69) + "\n";  // 7000 characters, 100 lines
  const auto pieces = split_answer(answer);
  ASSERT_EQ(pieces.size(), 4u);
  for (const auto& p : pieces) EXPECT_LE(message_units(p + keep), ANSWER_PIECE_CHARS);
}

// Returns a Java answer of about 5,000 characters: prose, then one class with many methods.
std::string long_java_answer() {
  std::string code = "import java.util.*;\n\npublic class Solution<T extends Comparable<T>> {\n";
  code += "    private static final int MAX_SIZE = 1_000; // a_b *c* $d \\n\n\n";
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    code += "    /** Returns the " + n + "th value_of__x. */\n";
    code += "    public int method_" + n + "(int a_b) {\n        return a_b * " + n + " + MAX_SIZE;\n    }\n\n";
  }
  code += "}\n";
  return "**答案：**用泛型类 `Solution<T>` 实现，max_value 与 MAX_SIZE 见代码。\n\n```java\n" + code +
         "```\n\n复杂度 $O(n)$。\n";
}

TEST(SplitAnswer, GivesALongJavaAnswerInPiecesWhoseCodeJoinedIsExact) {
  const std::string answer = phone_text(long_java_answer());
  ASSERT_GT(message_units(answer), 4500u);
  const auto pieces = split_answer_pieces(answer);
  ASSERT_GE(pieces.size(), 3u);
  expect_sound_pieces(pieces, answer, ANSWER_PIECE_CHARS - PIECE_ROOM_FOR_BOT);

  const auto whole = read_markdown(answer);
  ASSERT_EQ(whole.code_blocks.size(), 1u);
  std::string code;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The sentinel after the piece stays prose only when every fence of the piece is closed.
    const auto read = read_markdown(pieces[i].text() + "\n\n末尾\n");
    EXPECT_NE(read.prose.find("末尾"), std::string::npos) << "piece " << i << " leaves a fence open";
    EXPECT_EQ(read.prose.rfind("(" + std::to_string(i + 1) + "/", 0), 0u) << "the marker is outside code";
    for (const auto& block : read.code_blocks) code += block;
  }
  EXPECT_EQ(code, whole.code_blocks[0]);
}

TEST(SplitAnswer, KeepsEveryCodeBlockOfTheCodeAnswersWholeAcrossPieces) {
  for (const auto& raw : testing::CODE_ANSWERS) {
    const std::string answer = phone_text(raw);
    const auto pieces = split_answer_pieces(answer, 6 + 120);
    expect_sound_pieces(pieces, answer, 6 + 120);
    std::string code;
    for (const auto& p : pieces) {
      const auto read = read_markdown(p.text() + "\n\n末尾\n");
      EXPECT_NE(read.prose.find("末尾"), std::string::npos) << p.text();
      for (const auto& block : read.code_blocks) code += block;
    }
    std::string expected;
    for (const auto& block : read_markdown(answer).code_blocks) expected += block;
    EXPECT_EQ(code, expected) << answer;
  }
}

}  // namespace
}  // namespace kestova
