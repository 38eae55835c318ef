#include "answer/phone_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/answer/answers.h"
#include "tests/answer/markdown_check.h"

namespace kestova {
namespace {

using testing::read_markdown;

struct MendCase {
  const char* name;
  std::string answer;
  std::string text;
};

class PhoneText : public ::testing::TestWithParam<MendCase> {};

TEST_P(PhoneText, ConvertsTheAnswerForThePhone) { EXPECT_EQ(phone_text(GetParam().answer), GetParam().text); }

// Math spans in every delimiter.
INSTANTIATE_TEST_SUITE_P(
    Math, PhoneText,
    ::testing::Values(MendCase{"dollar", "速度 $v=\\frac{s}{t}$ 不变", "速度 v = s/t 不变"},
                      MendCase{"parenthesis", "由 \\(a^2+b^2=c^2\\) 得", "由 a²+b² = c² 得"},
                      MendCase{"display_own_line", "所以 $$x=\\frac{1}{2}$$ 成立", "所以\nx = 1/2\n成立"},
                      MendCase{"display_block", "解得\n$$\nx=2\n$$\n故选 A", "解得\nx = 2\n故选 A"},
                      MendCase{"bracket_block", "\\[\n\\sqrt{16}=4\n\\]\n", "√16 = 4\n"},
                      MendCase{"bare_environment", "\\begin{cases}x=1\\\\y=2\\end{cases}\n", "{ x = 1；y = 2 }\n"},
                      MendCase{"bare_command", "面积为 \\frac{1}{2}ab，即 3 \\times 4", "面积为 (1/2)ab，即 3 × 4"},
                      MendCase{"bare_starred_command", "x=\\operatorname*{arg\\,max}_{x} f", "x=argmax(x) f"},
                      MendCase{"bare_chemistry", "反应 \\ce{2H2 + O2 -> 2H2O} 放热", "反应 2H₂ + O₂ → 2H₂O 放热"},
                      MendCase{"bare_boxed_answer", "故选\\boxed{D}。", "故选D。"},
                      MendCase{"money_with_a_currency", "营收 US$2,639 万，单价 $15", "营收 US$2,639 万，单价 $15"},
                      MendCase{"money_beside_math", "原价 $15，现价 $15\\times0.8=12$ 美元",
                               "原价 $15，现价 15×0.8 = 12 美元"},
                      MendCase{"money_is_no_math", "单价 $5，总价 $10。", "单价 $5，总价 $10。"},
                      MendCase{"escaped_dollar", "花费 \\$3", "花费 $3"},
                      MendCase{"math_in_bold", "**答案：$x=3$**", "**答案：x = 3**"},
                      MendCase{"unclosed_dollar", "a $x", "a $x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Markdown that WeChat mangles, mended; the rest kept.
INSTANTIATE_TEST_SUITE_P(
    Markdown, PhoneText,
    ::testing::Values(MendCase{"identifier_into_code", "变量 max_value 的值", "变量 `max_value` 的值"},
                      MendCase{"dunder_into_code", "构造方法 __init__ 先运行", "构造方法 `__init__` 先运行"},
                      MendCase{"escaped_underscore_identifier", "用 \\_count 计数", "用 `_count` 计数"},
                      MendCase{"escaped_blanks", "填空：\\_\\_\\_\\_", "填空：＿＿＿＿"},
                      MendCase{"escaped_star", "2 \\* 3", "2 ＊ 3"},
                      MendCase{"emphasis_kept", "这是 _重点_ 和 _note_", "这是 _重点_ 和 _note_"},
                      MendCase{"star_emphasis_kept", "负责*创建*实例，means *unwilling*, so",
                               "负责*创建*实例，means *unwilling*, so"},
                      MendCase{"star_emphasis_beside_a_product", "*注意*：a*b*c", "*注意*：a×b×c"},
                      MendCase{"bold_before_letter", "**答案：**B", "**答案**：B"},
                      MendCase{"bold_before_space_kept", "**答案：** B", "**答案：** B"},
                      MendCase{"bold_before_math", "**结果:**$x=2$", "**结果**:x = 2"},
                      MendCase{"bold_plain_kept", "选 **B**。", "选 **B**。"},
                      MendCase{"inline_code_kept", "用 `a_b * $c$ \\frac` 即可", "用 `a_b * $c$ \\frac` 即可"},
                      MendCase{"url_kept", "见 https://example.com/a_b_c 和 [文档](https://x.org/m_n)",
                               "见 https://example.com/a_b_c 和 [文档](https://x.org/m_n)"},
                      MendCase{"headings_lists_tables_kept", "## 解\n- 一\n1. 二\n\n| a | b |\n|---|---|\n| 1 | 2 |\n",
                               "## 解\n- 一\n1. 二\n\n| a | b |\n|---|---|\n| 1 | 2 |\n"},
                      MendCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What WeChat's Markdown would eat outside code, written so that no reader sees markup in it.
class PhoneTextMarkup : public ::testing::TestWithParam<MendCase> {};

TEST_P(PhoneTextMarkup, WritesTextNoMarkdownReaderTakesForMarkup) {
  const std::string text = phone_text(GetParam().answer);
  EXPECT_EQ(text, GetParam().text);
  const auto read = read_markdown(text);
  EXPECT_EQ(read.emphasis, 0) << text;
  EXPECT_EQ(read.strong, 0) << text;
  EXPECT_EQ(read.strikethrough, 0) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Stars, PhoneTextMarkup,
    ::testing::Values(MendCase{"product", "由 a*b=c*d 得", "由 a×b=c×d 得"},
                      MendCase{"product_in_big_o", "复杂度 O(m*n)，空间 O(n*k)", "复杂度 O(m×n)，空间 O(n×k)"},
                      MendCase{"spaced_product", "体积 = 长 * 宽 * 高", "体积 = 长 × 宽 × 高"},
                      MendCase{"pointer", "执行 *ptr = *ptr + 1 后", "执行 ∗ptr = ∗ptr + 1 后"},
                      MendCase{"pointer_at_line_start", "*p 指向 a[0]，*q 指向 a[1]", "∗p 指向 a[0]，∗q 指向 a[1]"},
                      MendCase{"declarations", "char *p 与 int* q", "char ∗p 与 int∗ q"},
                      MendCase{"products_of_calls", "f(x)*g(x)*h(x)", "f(x)×g(x)×h(x)"},
                      MendCase{"product_chain_of_letters", "a*b*c", "a×b×c"},
                      MendCase{"arguments", "用 *args 收集参数", "用 ∗args 收集参数"},
                      MendCase{"list_marker_and_rule_kept", "* 第一项\n* 第二项\n\n***\n",
                               "* 第一项\n* 第二项\n\n***\n"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Ranges, PhoneTextMarkup,
    ::testing::Values(MendCase{"days", "需要 2~3 天", "需要 2～3 天"},
                      MendCase{"percent", "增长 10~20%", "增长 10～20%"},
                      MendCase{"two_ranges_on_a_line", "第 1~2 题和第 3~4 题", "第 1～2 题和第 3～4 题"},
                      MendCase{"about", "约 ~5 分钟", "约 ～5 分钟"},
                      MendCase{"home_folder_kept", "编辑 ~/.bashrc 即可", "编辑 ~/.bashrc 即可"},
                      MendCase{"url_kept", "见 https://x.org/~me/a~b", "见 https://x.org/~me/a~b"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Blanks, PhoneTextMarkup,
                         ::testing::Values(MendCase{"two_blanks", "答案为______，理由是______。",
                                                    "答案为＿＿＿＿＿＿，理由是＿＿＿＿＿＿。"},
                                           MendCase{"numbered_blanks", "（1）____ （2）____",
                                                    "（1）＿＿＿＿ （2）＿＿＿＿"},
                                           MendCase{"blank_after_a_digit", "第3____题", "第3＿＿＿＿题"},
                                           MendCase{"blank_in_math", "则 $x=\\underline{\\quad}$", "则 x = ＿＿＿＿"},
                                           MendCase{"escaped_blank", "填 \\_\\_\\_ 处", "填 ＿＿＿ 处"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TableCase {
  const char* name;
  std::string answer;
  std::string text;
  std::vector<std::string> row;  // the cells of the first body row, as md4c reads them
};

class PhoneTextTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(PhoneTextTable, KeepsEveryValueOfAFormulaRowInItsCell) {
  const auto& c = GetParam();
  const std::string text = phone_text(c.answer);
  EXPECT_EQ(text, c.text);
  const auto read = read_markdown(text);
  ASSERT_EQ(read.tables.size(), 1u) << text;
  ASSERT_GE(read.tables[0].size(), 2u) << text;
  EXPECT_EQ(read.tables[0][1], c.row) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, PhoneTextTable,
    ::testing::Values(
        TableCase{"mid",
                  "| 集合 | 说明 |\n|---|---|\n| $A=\\{x\\mid x>0\\}$ | 正数 |\n",
                  "| 集合 | 说明 |\n|---|---|\n| A = {x ∣ x > 0} | 正数 |\n",
                  {"A = {x ∣ x > 0}", "正数"}},
        TableCase{"absolute_value",
                  "| 式子 | 最小值 |\n|:-:|:-:|\n| $|x-1|$ | $0$ |\n",
                  "| 式子 | 最小值 |\n|:-:|:-:|\n| ∣x−1∣ | 0 |\n",
                  {"∣x−1∣", "0"}},
        TableCase{"vert",
                  "| a | b |\n| --- | --- |\n| $\\vert a\\vert$ | 1 |\n",
                  "| a | b |\n| --- | --- |\n| ∣a∣ | 1 |\n",
                  {"∣a∣", "1"}},
        TableCase{"lvert_rvert",
                  "| 范数 | 值 |\n|---|---|\n| \\(\\lvert z\\rvert\\) | $\\sqrt2$ |\n",
                  "| 范数 | 值 |\n|---|---|\n| ∣z∣ | √2 |\n",
                  {"∣z∣", "√2"}},
        TableCase{"left_right",
                  "| 式 | 值 |\n|---|---|\n| $\\left|\\frac{1}{2}\\right|$ | 0.5 |\n",
                  "| 式 | 值 |\n|---|---|\n| ∣1/2∣ | 0.5 |\n",
                  {"∣1/2∣", "0.5"}},
        TableCase{"display_in_a_cell",
                  "| 公式 | 含义 |\n|---|---|\n| $$P(A|B)$$ | 条件概率 |\n",
                  "| 公式 | 含义 |\n|---|---|\n| P(A∣B) | 条件概率 |\n",
                  {"P(A∣B)", "条件概率"}},
        TableCase{"rows_of_an_environment",
                  "| 方程组 | 解 |\n|---|---|\n| $\\begin{aligned}x&=1\\\\y&=2\\end{aligned}$ | 唯一 |\n",
                  "| 方程组 | 解 |\n|---|---|\n| x = 1; y = 2 | 唯一 |\n",
                  {"x = 1; y = 2", "唯一"}},
        TableCase{"without_outer_pipes", "式 | 值\n---|---\n$|a|$ | 3\n", "式 | 值\n---|---\n∣a∣ | 3\n", {"∣a∣", "3"}},
        TableCase{"pipes_outside_the_table_stay",
                  "$|x|=2$\n\n| a | b |\n|---|---|\n| $|y|$ | 1 |\n",
                  "|x| = 2\n\n| a | b |\n|---|---|\n| ∣y∣ | 1 |\n",
                  {"∣y∣", "1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns the prose of text outside code, as md4c reads it.
std::string prose_of(const std::string& text) { return read_markdown(text).prose; }

TEST(PhoneText, LeavesNoLatexOutsideCodeInARealMathAnswer) {
  const std::string text = phone_text(testing::MATH_ANSWER);
  const std::string prose = prose_of(text);
  for (const char* raw : {"\\frac", "\\sqrt", "$", "\\(", "\\[", "\\begin", "\\text", "^{", "_{"}) {
    EXPECT_EQ(prose.find(raw), std::string::npos) << raw << " left in:\n" << text;
  }
  for (const char* shown :
       {"**答案**：C", "\nmgh = (1/2)mv²\n", "v = √(2gh)", "h = 5 m", "v = √(2×10×5) = 10 m/s", "aₙ₊₁ = 2aₙ+1", "2ⁿ⁺¹",
        "Sₙ = ∑(k=1→n) (2ᵏ−1)", "lim(x→0) (sin x)/x = 1", "f(x) = { x², x ≥ 0；−x, x < 0 }", "∠ABC = 60°",
        "∵ AB ⊥ BC，∴ S = (1/2)ab sin C", "A = (1, 2; 3, 4)"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " missing in:\n" << text;
  }
}

TEST(PhoneText, KeepsEveryCodeBlockAndCodeSpanByteForByte) {
  for (const auto& answer : testing::CODE_ANSWERS) {
    const std::string text = phone_text(answer);
    const auto before = read_markdown(answer);
    const auto after = read_markdown(text);
    ASSERT_FALSE(before.code_blocks.empty());
    EXPECT_EQ(after.code_blocks, before.code_blocks) << text;
    // Identifiers became code spans of their own; the spans that were there stay, in order.
    std::size_t k = 0;
    for (const auto& span : after.code_spans) {
      if (k < before.code_spans.size() && span == before.code_spans[k]) ++k;
    }
    EXPECT_EQ(k, before.code_spans.size()) << text;
  }
}

TEST(PhoneText, LeavesNoUnderscoreOrEscapeInTheProseOfCodeAnswers) {
  for (const auto& answer : testing::CODE_ANSWERS) {
    const std::string text = phone_text(answer);
    const std::string prose = prose_of(text);
    for (const char* raw : {"_", "\\_", "\\*", "$", "\\("}) {
      EXPECT_EQ(prose.find(raw), std::string::npos) << raw << " left in the prose of:\n" << text;
    }
  }
  const std::string java = phone_text(testing::JAVA_ANSWER);
  EXPECT_NE(java.find("`MAX_SIZE` 为容量上限，用 `_count` 记录数量。时间复杂度 O(n log n)"), std::string::npos) << java;
  EXPECT_NE(java.find("后 `item_count` 为 1"), std::string::npos) << java;
}

TEST(PhoneText, ConvertsATextTwiceToTheSameText) {
  for (const auto& answer : {testing::MATH_ANSWER, testing::JAVA_ANSWER, testing::PYTHON_ANSWER}) {
    const std::string once = phone_text(answer);
    EXPECT_EQ(phone_text(once), once);
  }
}

TEST(PhoneText, NeverOpensACodeFenceThatWasNotThere) {
  // Prose only for the backtick at its end, which the display formula's own line cuts off.
  const std::string answer = "```j $$x=1$$ 后文`\n\n$$\text{~~~}$$\n";
  ASSERT_TRUE(read_markdown(answer).code_blocks.empty());
  const std::string text = phone_text(answer);
  EXPECT_TRUE(read_markdown(text).code_blocks.empty()) << text;
  EXPECT_NE(text.find("x = 1"), std::string::npos) << text;
}

TEST(PhoneText, CarriesAnUnclosedFenceAndInvalidUtf8Through) {
  const std::string cut_off = "代码：\n```java\nint a_b = $x;\n";
  EXPECT_EQ(phone_text(cut_off), cut_off);
  const std::string invalid = std::string("a\xff b_c $\xfe$");
  const std::string text = phone_text(invalid);
  EXPECT_NE(text.find("`b_c`"), std::string::npos);
}

}  // namespace
}  // namespace kestova
