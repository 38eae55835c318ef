#include "answer/latex.h"

#include <gtest/gtest.h>

#include <string>

namespace kestova {
namespace {

struct MathCase {
  const char* name;
  const char* latex;
  const char* text;
};

class LatexToText : public ::testing::TestWithParam<MathCase> {};

TEST_P(LatexToText, RendersTheFormulaAsPlainSymbols) {
  EXPECT_EQ(latex_to_text(GetParam().latex), GetParam().text) << GetParam().latex;
}

// Fractions: brackets only where the meaning needs them.
INSTANTIATE_TEST_SUITE_P(
    Fractions, LatexToText,
    ::testing::Values(
        MathCase{"sums_over_sums", R"(\frac{a+b}{c+d})", "(a+b)/(c+d)"},
        MathCase{"kinetic_energy", R"(E_k=\frac{1}{2}mv^2)", "Eₖ = (1/2)mv²"},
        MathCase{"quadratic_formula", R"(x=\frac{-b\pm\sqrt{b^2-4ac}}{2a})", "x = (−b±√(b²−4ac))/(2a)"},
        MathCase{"simple_over_simple", R"(\dfrac{3}{4})", "3/4"},
        MathCase{"product_numerator_needs_none", R"(\frac{2a}{3})", "2a/3"},
        MathCase{"power_denominator_is_one_symbol", R"(\frac{1}{x^2})", "1/x²"},
        MathCase{"fraction_over_fraction", R"(\frac{\frac{a}{b}}{c})", "(a/b)/c"},
        MathCase{"gravitation", R"(F=\frac{GMm}{r^2})", "F = GMm/r²"},
        MathCase{"sum_of_fractions", R"(\frac{1}{a}+\frac{1}{b}=\frac{a+b}{ab})", "1/a+1/b = (a+b)/(ab)"},
        MathCase{"binomial", R"(\binom{n}{k}=\frac{n!}{k!(n-k)!})", "C(n, k) = n!/(k!(n−k)!)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Scripts: Unicode only when every character has a form.
INSTANTIATE_TEST_SUITE_P(
    Scripts, LatexToText,
    ::testing::Values(MathCase{"sequence_term", R"(a_n=2^{n-1})", "aₙ = 2ⁿ⁻¹"},
                      MathCase{"next_term", R"(a_{n+1}=a_n+d)", "aₙ₊₁ = aₙ+d"},
                      MathCase{"logarithm_base", R"(\log_2 8=3)", "log₂ 8 = 3"},
                      MathCase{"euler", R"(e^{i\pi}+1=0)", "e^(iπ)+1 = 0"},
                      MathCase{"greek_subscript", R"(v_{\alpha})", "v_(α)"},
                      MathCase{"chinese_subscript", R"(v_{\text{初}}=5\,\text{m/s})", "v_(初) = 5 m/s"},
                      MathCase{"both_scripts", R"(x_1^2+x_2^2)", "x₁²+x₂²"},
                      MathCase{"transpose", R"(A^T)", "Aᵀ"},
                      MathCase{"prime", R"(f'(x)=2x)", "f′(x) = 2x"},
                      MathCase{"script_of_a_fraction", R"(e^{\frac{x}{2}})", "e^(x/2)"},
                      MathCase{"squared_sine", R"(\sin^2\alpha+\cos^2\alpha=1)", "sin² α+cos² α = 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Roots, angles and geometry.
INSTANTIATE_TEST_SUITE_P(
    Geometry, LatexToText,
    ::testing::Values(MathCase{"cube_root", R"(\sqrt[3]{27}=3)", "∛27 = 3"},
                      MathCase{"square_root_of_a_number", R"(\sqrt{2})", "√2"},
                      MathCase{"nth_root", R"(\sqrt[n]{x})", "ⁿ√x"},
                      MathCase{"degrees", R"(\angle ABC=90^\circ)", "∠ABC = 90°"},
                      MathCase{"degrees_in_braces", R"(30^{\circ})", "30°"},
                      MathCase{"triangle", R"(\triangle ABC\cong\triangle DEF)", "△ABC ≅ △DEF"},
                      MathCase{"perpendicular", R"(AB\perp CD)", "AB ⊥ CD"},
                      MathCase{"circle_area", R"(\text{面积}S=\pi r^2)", "面积 S = πr²"},
                      MathCase{"vectors", R"(\vec a\cdot\vec b=|a||b|\cos\theta)", "a⃗·b⃗ = |a||b| cos θ"},
                      MathCase{"mean", R"(\bar x=\frac{1}{n}\sum_{i=1}^{n}x_i)", "x̄ = (1/n)∑(i=1→n) xᵢ"},
                      MathCase{"vector_names", R"(\overrightarrow{AB}\cdot\overrightarrow{AC}=0)", "AB⃗·AC⃗ = 0"},
                      MathCase{"segment", R"(\overline{AB}=\sqrt{3})", "A̅B̅ = √3"},
                      MathCase{"complex_number", R"(z=\frac{2+i}{1-i}=\frac{1+3i}{2},|z|=\frac{\sqrt{10}}{2})",
                               "z = (2+i)/(1−i) = (1+3i)/2, |z| = √10/2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Relations, operators and reasoning signs.
INSTANTIATE_TEST_SUITE_P(
    Symbols, LatexToText,
    ::testing::Values(MathCase{"less_or_equal", R"(a\leq b)", "a ≤ b"},
                      MathCase{"sets", R"(x\in A\cup B)", "x ∈ A∪B"},
                      MathCase{"arithmetic", R"(3\times4\div2=6)", "3×4÷2 = 6"},
                      MathCase{"because_therefore", R"(\because a>b\therefore a-b>0)", "∵ a > b ∴ a−b > 0"},
                      MathCase{"not_equal", R"(x\neq 0, y\not= 1)", "x ≠ 0, y ≠ 1"},
                      MathCase{"implies", R"(x>1\Rightarrow x^2>1)", "x > 1 ⇒ x² > 1"},
                      MathCase{"number_sets", R"(x\in\mathbb{R})", "x ∈ ℝ"},
                      MathCase{"set_builder", R"(A=\{x\mid x^2-3x+2<0\},\complement_U A)", "A = {x | x²−3x+2 < 0}, ∁_(U)A"},
                      MathCase{"probability", R"(P(A\cap B)=0.3\times0.5=0.15)", "P(A∩B) = 0.3×0.5 = 0.15"},
                      MathCase{"brackets", R"(\left(\frac{1}{2}\right)^n)", "(1/2)ⁿ"},
                      MathCase{"braces", R"(A=\{1,2,3\})", "A = {1, 2, 3}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sums, limits and integrals.
INSTANTIATE_TEST_SUITE_P(
    Calculus, LatexToText,
    ::testing::Values(MathCase{"sum", R"(\sum_{i=1}^{n} i=\frac{n(n+1)}{2})", "∑(i=1→n) i = n(n+1)/2"},
                      MathCase{"limit", R"(\lim_{x\to0}\frac{\sin x}{x}=1)", "lim(x→0) (sin x)/x = 1"},
                      MathCase{"limit_at_infinity", R"(\lim\limits_{n\to\infty}\left(1+\frac{1}{n}\right)^n=e)",
                               "lim(n→∞) (1+1/n)ⁿ = e"},
                      MathCase{"integral", R"(\int_0^1 x^2\,dx=\frac{1}{3})", "∫(0→1) x² dx = 1/3"},
                      MathCase{"monotonic", R"(f'(x)=\frac{x+a}{x^2}>0,\ x\in(0,+\infty))", "f′(x) = (x+a)/x² > 0, x ∈ (0, +∞)"},
                      MathCase{"derivative", R"(f'(x)=\frac{d}{dx}\ln x=\frac{1}{x})", "f′(x) = (d/(dx))ln x = 1/x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Environments: cases and matrices on one line, aligned rows one per line.
INSTANTIATE_TEST_SUITE_P(
    Environments, LatexToText,
    ::testing::Values(
        MathCase{"cases", R"(f(x)=\begin{cases}x^2, & x\geq 0\\ -x, & x<0\end{cases})",
                 "f(x) = { x², x ≥ 0；−x, x < 0 }"},
        MathCase{"system_of_equations", R"(\begin{cases}x+y=3\\x-y=1\end{cases})", "{ x+y = 3；x−y = 1 }"},
        MathCase{"pmatrix", R"(A=\begin{pmatrix}1&2\\3&4\end{pmatrix})", "A = (1, 2; 3, 4)"},
        MathCase{"determinant", R"(\begin{vmatrix}a&b\\c&d\end{vmatrix}=ad-bc)", "|a, b; c, d| = ad−bc"},
        MathCase{"aligned", "\\begin{aligned}S&=\\pi r^2\\\\&=3.14\\times 4\\end{aligned}", "S = πr²\n= 3.14×4"},
        MathCase{"trailing_row_break", R"(\begin{bmatrix}1&0\\0&1\\\end{bmatrix})", "[1, 0; 0, 1]"}),
    [](const auto& info) { return std::string(info.param.name); });

// What is not known stays visible; nothing is dropped.
INSTANTIATE_TEST_SUITE_P(
    Unknown, LatexToText,
    ::testing::Values(MathCase{"unknown_command", R"(\mathfrak{g}+1)", "\\mathfrak{g}+1"},
                      MathCase{"unknown_without_argument", R"(a\oslash b)", "a\\oslash b"},
                      MathCase{"stray_closing_brace", R"(a}b)", "a}b"},
                      MathCase{"unclosed_group", R"(\frac{1}{2)", "1/2"},
                      MathCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LatexToText, SurvivesNestingFarDeeperThanAnyFormula) {
  const std::string deep = std::string(5000, '{') + "x" + std::string(5000, '}');
  EXPECT_NE(latex_to_text(deep).find('x'), std::string::npos);
}

TEST(LatexCommandKnown, KnowsTheCommandsItRendersAndNoOthers) {
  EXPECT_TRUE(latex_command_known("frac"));
  EXPECT_TRUE(latex_command_known("times"));
  EXPECT_TRUE(latex_command_known("alpha"));
  EXPECT_FALSE(latex_command_known("Users"));
  EXPECT_FALSE(latex_command_known("n"));
}

}  // namespace
}  // namespace kestova
