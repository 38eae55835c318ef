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
    ::testing::Values(MathCase{"sums_over_sums", R"(\frac{a+b}{c+d})", "(a+b)/(c+d)"},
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
                      MathCase{"both_scripts", R"(x_1^2+x_2^2)", "x₁²+x₂²"}, MathCase{"transpose", R"(A^T)", "Aᵀ"},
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
    ::testing::Values(MathCase{"less_or_equal", R"(a\leq b)", "a ≤ b"}, MathCase{"sets", R"(x\in A\cup B)", "x ∈ A∪B"},
                      MathCase{"arithmetic", R"(3\times4\div2=6)", "3×4÷2 = 6"},
                      MathCase{"because_therefore", R"(\because a>b\therefore a-b>0)", "∵ a > b ∴ a−b > 0"},
                      MathCase{"not_equal", R"(x\neq 0, y\not= 1)", "x ≠ 0, y ≠ 1"},
                      MathCase{"implies", R"(x>1\Rightarrow x^2>1)", "x > 1 ⇒ x² > 1"},
                      MathCase{"number_sets", R"(x\in\mathbb{R})", "x ∈ ℝ"},
                      MathCase{"set_builder", R"(A=\{x\mid x^2-3x+2<0\},\complement_U A)",
                               "A = {x | x²−3x+2 < 0}, ∁_(U)A"},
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
                      MathCase{"monotonic", R"(f'(x)=\frac{x+a}{x^2}>0,\ x\in(0,+\infty))",
                               "f′(x) = (x+a)/x² > 0, x ∈ (0, +∞)"},
                      MathCase{"max_as_a_call", R"(\max(a,b)\geq\min\{a,b\})", "max(a, b) ≥ min{a, b}"},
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

// A function before a fraction, a root or a sum takes it whole, in brackets; a fraction next to a
// division sign is bracketed, as 5/6÷2/3 reads ((5/6)÷2)/3.
INSTANTIATE_TEST_SUITE_P(
    FunctionArguments, LatexToText,
    ::testing::Values(
        MathCase{"log_of_a_fraction", R"(\log\frac{a}{b}=\log a-\log b)", "log(a/b) = log a−log b"},
        MathCase{"tangent_of_a_sum_over_two", R"(\tan\dfrac{x+1}{2})", "tan((x+1)/2)"},
        MathCase{"cosine_of_a_third_of_pi", R"(\cos\frac{\pi}{3}=\frac{1}{2})", "cos(π/3) = 1/2"},
        MathCase{"squared_sine_of_a_half", R"(\sin^2\frac{x}{2})", "sin²(x/2)"},
        MathCase{"log_base_two_of_a_fraction", R"(\log_2\frac{8}{x})", "log₂(8/x)"},
        MathCase{"natural_log_of_a_root", R"(\ln\sqrt{x^2+1})", "ln(√(x²+1))"},
        MathCase{"lg_of_a_fraction_in_braces", R"(\lg{\frac{1}{10}}=-1)", "lg(1/10) = −1"},
        MathCase{"exp_of_a_fraction", R"(\exp\frac{-x^2}{2})", "exp((−x²)/2)"},
        MathCase{"arcsine_of_a_root_over_two", R"(\arcsin\frac{\sqrt{3}}{2}=\frac{\pi}{3})", "arcsin(√3/2) = π/3"},
        MathCase{"log_of_a_sum", R"(\ln\sum_{i=1}^{n}x_i>0)", "ln(∑(i=1→n) xᵢ) > 0"},
        MathCase{"sine_of_a_letter_keeps_its_space", R"(\sin x\cos\frac{x}{2})", "sin x cos(x/2)"},
        MathCase{"brackets_written_stay_single", R"(\sin\left(\frac{\pi}{6}\right))", "sin(π/6)"},
        MathCase{"fraction_divided_by_fraction", R"(\frac{5}{6}\div\frac{2}{3}=\frac{5}{4})", "(5/6)÷(2/3) = 5/4"},
        MathCase{"number_divided_by_fraction", R"(2\div\frac{1}{2}=4)", "2÷(1/2) = 4"},
        MathCase{"fraction_over_slash", R"(\frac{a}{b}/\frac{c}{d})", "(a/b)/(c/d)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fraction without braces takes one token per argument, as TeX does: one digit, one letter.
INSTANTIATE_TEST_SUITE_P(DigitFractions, LatexToText,
                         ::testing::Values(MathCase{"half", R"(\frac12)", "1/2"},
                                           MathCase{"three_quarters_of_x", R"(\frac34x)", "(3/4)x"},
                                           MathCase{"text_style", R"(\tfrac34)", "3/4"},
                                           MathCase{"display_style_times_x", R"(\dfrac13x)", "(1/3)x"},
                                           MathCase{"with_a_space", R"(\frac 12+\frac 13)", "1/2+1/3"},
                                           MathCase{"digit_over_letter", R"(\frac1n)", "1/n"},
                                           MathCase{"greek_over_digit", R"(\frac\pi2)", "π/2"},
                                           MathCase{"braced_numerator_digit_denominator", R"(\frac{10}3)", "10/3"},
                                           MathCase{"square_root_of_one_digit", R"(\sqrt23)", "√23"},
                                           MathCase{"script_of_one_digit", R"(x^23)", "x²3"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Chemistry (mhchem's common subset) and what stands over or under an arrow or equals sign.
INSTANTIATE_TEST_SUITE_P(
    Chemistry, LatexToText,
    ::testing::Values(
        MathCase{"water", R"(\ce{2H2 + O2 -> 2H2O})", "2H₂ + O₂ → 2H₂O"},
        MathCase{"ions_and_precipitate", R"(\ce{Ba^2+ + SO4^2- -> BaSO4 v})", "Ba²⁺ + SO₄²⁻ → BaSO₄ ↓"},
        MathCase{"charges_without_caret", R"(\ce{Na+ + Cl- -> NaCl})", "Na⁺ + Cl⁻ → NaCl"},
        MathCase{"braced_charge", R"(\ce{Fe^{3+} + 3OH- -> Fe(OH)3 v})", "Fe³⁺ + 3OH⁻ → Fe(OH)₃ ↓"},
        MathCase{"brackets_and_subscripts", R"(\ce{Fe2(SO4)3})", "Fe₂(SO₄)₃"},
        MathCase{"gas_under_heat", R"(\ce{CaCO3 ->[\Delta] CaO + CO2 ^})", "CaCO₃ —Δ→ CaO + CO₂ ↑"},
        MathCase{"catalyst_and_heat", R"(\ce{2KClO3 ->[MnO2][\Delta] 2KCl + 3O2 ^})", "2KClO₃ —MnO₂/Δ→ 2KCl + 3O₂ ↑"},
        MathCase{"equilibrium_with_conditions", R"(\ce{N2 + 3H2 <=>[\text{高温高压}][\text{催化剂}] 2NH3})",
                 "N₂ + 3H₂ —高温高压/催化剂⇌ 2NH₃"},
        MathCase{"equilibrium", R"(\ce{CH3COOH <=> CH3COO- + H+})", "CH₃COOH ⇌ CH₃COO⁻ + H⁺"},
        MathCase{"resonance_arrow", R"(\ce{A <-> B})", "A ↔ B"},
        MathCase{"hydrate", R"(\ce{CuSO4*5H2O})", "CuSO₄·5H₂O"},
        MathCase{"electron", R"(\ce{Cu^2+ + 2e- -> Cu})", "Cu²⁺ + 2e⁻ → Cu"},
        MathCase{"degrees_in_a_condition", R"(\ce{C2H5OH ->[170^\circ C] C2H4 ^ + H2O})",
                 "C₂H₅OH —170° C→ C₂H₄ ↑ + H₂O"},
        MathCase{"script_of_a_chinese_character", R"(\ce{X_甲})", "X_(甲)"},
        MathCase{"states", R"(\ce{NaCl(aq) + AgNO3(aq) -> AgCl(s) v})", "NaCl(aq) + AgNO₃(aq) → AgCl(s) ↓"},
        MathCase{"formula_in_an_equation", R"(n(\ce{H2O})=\frac{m}{M})", "n(H₂O) = m/M"},
        MathCase{"long_equals_with_condition", R"(2H_2+O_2\xlongequal{\text{点燃}}2H_2O)", "2H₂+O₂ =点燃= 2H₂O"},
        MathCase{"long_equals_over_and_under", R"(\xlongequal[\Delta]{\text{催化剂}})", "=催化剂/Δ="},
        MathCase{"arrow_over_and_under", R"(\xrightarrow[\triangle]{MnO_2})", "—MnO₂/△→"},
        MathCase{"arrow_under_only", R"(A\xrightarrow[]{h\nu}B)", "A —hν→ B"},
        MathCase{"left_arrow_over", R"(\xleftarrow{H_2})", "←H₂—"},
        MathCase{"equals_with_heat_over_it", R"(\overset{\triangle}{=})", "=△="},
        MathCase{"arrow_with_text_over_it", R"(\stackrel{\text{高温}}{\longrightarrow})", "—高温⟶"}),
    [](const auto& info) { return std::string(info.param.name); });

// Commands models use that once stayed raw.
INSTANTIATE_TEST_SUITE_P(
    MoreCommands, LatexToText,
    ::testing::Values(
        MathCase{"similar_triangles", R"(\triangle ABC\backsim\triangle DEF)", "△ABC ∽ △DEF"},
        MathCase{"sim_between_triangles_is_similarity", R"(\triangle ADE\sim\triangle ABC)", "△ADE ∽ △ABC"},
        MathCase{"sim_of_a_distribution_stays", R"(X\sim N(0,1))", "X ∼ N(0, 1)"},
        MathCase{"similar_and_congruent_forms", R"(a\sim b,c\simeq d,e\cong f,g\ncong h)",
                 "a ∼ b, c ≃ d, e ≅ f, g ≇ h"},
        MathCase{"underbrace", R"(\underbrace{a+a+\cdots+a}_{n\text{个}}=na)", "a+a+⋯+a（n个） = na"},
        MathCase{"overbrace", R"(\overbrace{1+1}^{2})", "1+1（2）"},
        MathCase{"underbrace_without_note", R"(\underbrace{x+y})", "x+y"},
        MathCase{"arc", R"(\overset{\frown}{AB}=\overset{\frown}{CD})", "⌒AB = ⌒CD"},
        MathCase{"arc_by_command", R"(\overarc{AB})", "⌒AB"},
        MathCase{"quantity_with_unit_macros", R"(a=\SI{9.8}{\metre\per\second\squared})", "a = 9.8 m/s²"},
        MathCase{"quantity_with_exponent", R"(c=\SI{3e8}{m/s})", "c = 3×10⁸ m/s"},
        MathCase{"quantity_of_degrees", R"(\SI{30}{\degree})", "30°"},
        MathCase{"unit_alone", R"(\rho\,(\si{kg.m^{-3}}))", "ρ (kg·m⁻³)"},
        MathCase{"unit_with_prefix", R"(\si{\kilo\gram\per\cubic\metre})", "kg/m³"},
        MathCase{"number", R"(e=\num{1.6e-19})", "e = 1.6×10⁻¹⁹"},
        MathCase{"operator_with_limits", R"(\operatorname*{argmax}_{x\in X}f(x))", "argmax(x∈X) f(x)"},
        MathCase{"operator_name", R"(\operatorname{lcm}(4,6)=12)", "lcm(4, 6) = 12"},
        MathCase{"boxed_answer", R"(\boxed{x=2})", "x = 2"}, MathCase{"boxed_choice", R"(\boxed{\text{C}})", "C"},
        MathCase{"blank_to_fill", R"(x=\underline{\qquad})", "x = ＿＿＿＿"},
        MathCase{"spacing_dropped", R"(a\hspace{1cm}b\phantom{0})", "a b"},
        MathCase{"size_switch_dropped", R"({\rm d}x)", "dx"}, MathCase{"ring_accent", R"(\mathring{A})", "A\u030A"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing reaches the phone as \name: an unknown command falls back to its arguments' text, or,
// without arguments, to its name set as a function's.
INSTANTIATE_TEST_SUITE_P(
    Unknown, LatexToText,
    ::testing::Values(MathCase{"unknown_command_gives_its_argument", R"(\mathfrak{g}+1)", "g+1"},
                      MathCase{"unknown_command_with_two_arguments", R"(\foo{a}{b})", "a b"},
                      MathCase{"unknown_command_with_an_option", R"(\foo[red]{x^2})", "x²"},
                      MathCase{"unknown_without_argument_gives_its_name", R"(a\oslash b)", "a oslash b"},
                      MathCase{"unknown_function", R"(\sgn x+\Var X)", "sgn x+Var X"},
                      MathCase{"stray_closing_brace", R"(a}b)", "a}b"},
                      MathCase{"backslash_before_a_chinese_character", R"(x\代y)", "x代y"},
                      MathCase{"backslash_before_a_chinese_character_in_chemistry", R"(\ce{A_\代})", "A_(代)"},
                      MathCase{"unclosed_group", R"(\frac{1}{2)", "1/2"}, MathCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LatexToText, LeavesNoBackslashCommandInAnyFormOfTheTable) {
  for (const char* math :
       {R"(\unknowncommand)", R"(\weird{\alsoweird{x}})", R"(\ce{\strange A})", R"(\SI{1}{\furlong\per\fortnight})",
        R"(\xrightarrow{\what})", R"(\underbrace{\odd}_{\odd})"}) {
    const std::string text = latex_to_text(math);
    EXPECT_EQ(text.find('\\'), std::string::npos) << math << " gave " << text;
  }
}

TEST(LatexToText, SurvivesChemistryNestedFarDeeperThanAnyFormula) {
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "\\ce{{[";
  deep += "H2O";
  EXPECT_NO_THROW(latex_to_text(deep));
}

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
