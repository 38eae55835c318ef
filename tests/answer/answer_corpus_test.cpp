// Answers written the way vision models answer Chinese exam and programming screenshots (math,
// physics, chemistry, code, tables, long answers), converted for the phone and cut into pieces end
// to end: each against the text expected for it, and read back with md4c.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "answer/phone_text.h"
#include "answer/pieces.h"
#include "tests/answer/markdown_check.h"

namespace kestova {
namespace {

using testing::read_markdown;

const std::filesystem::path CORPUS = KESTOVA_ANSWER_CORPUS;
// Each answer NAME.md sits beside NAME.phone.md, the text the phone is to get.
constexpr std::string_view EXPECTED_SUFFIX = ".phone.md";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::filesystem::path> answers() {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(CORPUS)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".md") && !name.ends_with(EXPECTED_SUFFIX)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::filesystem::path expected_path(const std::filesystem::path& answer) {
  return answer.parent_path() / (answer.stem().string() + std::string(EXPECTED_SUFFIX));
}

class AnswerCorpus : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(AnswerCorpus, ConvertsToTheExpectedText) {
  const std::string text = phone_text(read_file(GetParam()));
  // KESTOVA_WRITE_ANSWER_CORPUS=1 writes the texts anew, to be read by eye before they are kept.
  if (std::getenv("KESTOVA_WRITE_ANSWER_CORPUS") != nullptr) {
    std::ofstream(expected_path(GetParam()), std::ios::binary) << text;
  }
  EXPECT_EQ(text, read_file(expected_path(GetParam())));
}

TEST_P(AnswerCorpus, KeepsEveryCodeBlockAndCodeSpan) {
  const std::string raw = read_file(GetParam());
  const auto before = read_markdown(raw);
  const auto after = read_markdown(phone_text(raw));
  EXPECT_EQ(after.code_blocks, before.code_blocks);
  std::size_t k = 0;
  for (const auto& span : after.code_spans) {
    if (k < before.code_spans.size() && span == before.code_spans[k]) ++k;
  }
  EXPECT_EQ(k, before.code_spans.size());
}

TEST_P(AnswerCorpus, LeavesNoLatexAndNoMarkupTheChatWouldEat) {
  const std::string text = phone_text(read_file(GetParam()));
  const auto read = read_markdown(text);
  const std::string& prose = read.prose;
  for (std::size_t i = 0; i + 1 < prose.size(); ++i) {
    const char n = prose[i + 1];
    if (prose[i] == '\\') {
      EXPECT_FALSE((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '(' || n == '[') << text;
    }
    // Money stays: a $ left in the prose comes before an amount.
    if (prose[i] == '$') {
      EXPECT_TRUE(n >= '0' && n <= '9') << text;
    }
  }
  EXPECT_FALSE(prose.ends_with('$'));
  // An underscore is eaten outside code; the one in a script without Unicode forms (v_(B)) is
  // bracketed and never pairs, and URLs stay as they are.
  for (std::size_t at = prose.find('_'); at != std::string::npos; at = prose.find('_', at + 1)) {
    const std::size_t word = prose.find_last_of(" \n", at);
    const bool url = prose.compare(word == std::string::npos ? 0 : word + 1, 4, "http") == 0;
    EXPECT_TRUE(url || (at + 1 < prose.size() && prose[at + 1] == '(')) << prose.substr(at, 40) << " in:\n" << text;
  }
  // Emphasis the writer meant (*创建*) may stay; none comes from a product or a pointer.
  EXPECT_LE(read.emphasis, read_markdown(read_file(GetParam())).emphasis) << text;
  EXPECT_EQ(read.strikethrough, 0) << text;
}

TEST_P(AnswerCorpus, KeepsEveryTableWholeWithAValueInEachCell) {
  const std::string raw = read_file(GetParam());
  const auto read = read_markdown(phone_text(raw));
  EXPECT_EQ(read.tables.size(), read_markdown(raw).tables.size());
  for (const auto& table : read.tables) {
    for (const auto& row : table) {
      EXPECT_EQ(row.size(), table[0].size());
      for (const auto& cell : row) EXPECT_FALSE(cell.empty()) << "an empty cell in a row of " << row.size();
    }
  }
}

TEST_P(AnswerCorpus, GivesPiecesWithinTheLimitThatEachReadWhole) {
  const std::string text = phone_text(read_file(GetParam()));
  const auto pieces = split_answer_pieces(text);
  const auto whole = read_markdown(text);
  std::string joined, code;
  for (const auto& piece : pieces) {
    EXPECT_LE(message_units(piece.text()), ANSWER_PIECE_CHARS - PIECE_ROOM_FOR_BOT);
    joined += piece.body;
    const auto read = read_markdown(piece.text() + "\n\n末尾\n");
    EXPECT_NE(read.prose.find("末尾"), std::string::npos) << "a piece leaves a fence open:\n" << piece.text();
    for (const auto& block : read.code_blocks) code += block;
    for (const auto& table : read.tables) {
      if (pieces.size() > 1 && !whole.tables.empty()) {
        const bool known =
            std::any_of(whole.tables.begin(), whole.tables.end(), [&](const auto& t) { return t[0] == table[0]; });
        EXPECT_TRUE(known) << "a table without its header:\n" << piece.text();
      }
    }
  }
  EXPECT_EQ(joined, text);
  std::string whole_code;
  for (const auto& block : whole.code_blocks) whole_code += block;
  EXPECT_EQ(code, whole_code);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerCorpus, ::testing::ValuesIn(answers()),
                         [](const auto& info) { return info.param.stem().string(); });

TEST(AnswerCorpusSize, HoldsAtLeastThirtyAnswersEachWithItsExpectedText) {
  const auto all = answers();
  EXPECT_GE(all.size(), 30u);
  for (const auto& answer : all) EXPECT_TRUE(std::filesystem::exists(expected_path(answer))) << answer;
}

}  // namespace
}  // namespace kestova
