/*
 * Turns LaTeX math into plain Unicode text. latex_to_text drives a recursive Parser whose seq
 * gathers Atoms, pieces of text with a Kind, and join writes a row of them out, choosing spaces
 * and brackets by the kinds of neighbours. Arguments are mostly joined as soon as they are read,
 * so an outer row sees finished text and one kind. The methods that parse the formula share the
 * cursor i_ and leave it behind what they took, so the order of reads is the order of arguments.
 * Chemistry and quantities have scanners of their own, which start nested Parsers for embedded
 * math and pass the nesting depth on.
 */
#include "answer/latex.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace kestova {

namespace {

// How an atom meets its neighbours when a row is written out.
enum class Kind {
  ord,     // letters, digits, groups: written next to each other
  bin,     // + − × ·: no spaces
  rel,     // = ≤ ∈ →: a space either side (not in scripts)
  punct,   // , ;: a space after (not in scripts)
  func,    // sin, log: a space before a letter or digit that follows
  limits,  // ∑, lim: limits in brackets, a space after
  // Brackets take no space on their inner side: a space still due is dropped before a closing one,
  // and a relation right after an opening one gets none before it. From outside they count as
  // factors, so a fraction next to them is bracketed.
  open,
  close,
  text,    // \text{...}: a space before a letter or digit that follows
  prefix,  // ∵ ∴: a space after
  // Explicit spacing: it replaces the space that was due, and is dropped at the start of the text
  // and in compact rows.
  space,
  frac,  // a/b: bracketed when it stands next to a factor
  row,   // a line break between rows
};

// One written piece of a formula. Scripts stay apart from text until finish, because their form
// depends on kind: a limits atom puts them in brackets, the others take script characters. The two
// flags record that a script was given, which an empty sub or sup could not tell.
struct Atom {
  Atom(std::string t, Kind k) : text(std::move(t)), kind(k) {}
  std::string text;
  Kind kind;
  std::string sub, sup;
  bool has_sub = false, has_sup = false;
  bool radical = false;  // a root: bracketed after a function name, as a fraction is
};

using Atoms = std::vector<Atom>;

// What a command without arguments stands for. The text points at a string literal, so entries can
// be copied freely and never dangle.
struct Symbol {
  const char* text;
  Kind kind;
};

// The table is built once, on the first call, and its keys are views of literals that live as long
// as the program. Parser::command looks here before its own branches, so a name added here hides a
// branch of the same name. The entry for % serves latex_command_known alone, as the parser handles
// commands that are not letters before it looks anything up.
const std::unordered_map<std::string_view, Symbol>& symbols() {
  // Laid out by hand, several symbols a line: clang-format would give each its own line.
  // clang-format off
  static const std::unordered_map<std::string_view, Symbol> table = {
      // Greek
      {"alpha", {"α", Kind::ord}}, {"beta", {"β", Kind::ord}}, {"gamma", {"γ", Kind::ord}},
      {"delta", {"δ", Kind::ord}}, {"epsilon", {"ε", Kind::ord}}, {"varepsilon", {"ε", Kind::ord}},
      {"zeta", {"ζ", Kind::ord}}, {"eta", {"η", Kind::ord}}, {"theta", {"θ", Kind::ord}},
      {"vartheta", {"ϑ", Kind::ord}}, {"iota", {"ι", Kind::ord}}, {"kappa", {"κ", Kind::ord}},
      {"lambda", {"λ", Kind::ord}}, {"mu", {"μ", Kind::ord}}, {"nu", {"ν", Kind::ord}},
      {"xi", {"ξ", Kind::ord}}, {"pi", {"π", Kind::ord}}, {"varpi", {"ϖ", Kind::ord}},
      {"rho", {"ρ", Kind::ord}}, {"varrho", {"ϱ", Kind::ord}}, {"sigma", {"σ", Kind::ord}},
      {"varsigma", {"ς", Kind::ord}}, {"tau", {"τ", Kind::ord}}, {"upsilon", {"υ", Kind::ord}},
      {"phi", {"φ", Kind::ord}}, {"varphi", {"φ", Kind::ord}}, {"chi", {"χ", Kind::ord}},
      {"psi", {"ψ", Kind::ord}}, {"omega", {"ω", Kind::ord}}, {"Gamma", {"Γ", Kind::ord}},
      {"Delta", {"Δ", Kind::ord}}, {"Theta", {"Θ", Kind::ord}}, {"Lambda", {"Λ", Kind::ord}},
      {"Xi", {"Ξ", Kind::ord}}, {"Pi", {"Π", Kind::ord}}, {"Sigma", {"Σ", Kind::ord}},
      {"Upsilon", {"Υ", Kind::ord}}, {"Phi", {"Φ", Kind::ord}}, {"Psi", {"Ψ", Kind::ord}},
      {"Omega", {"Ω", Kind::ord}}, {"Alpha", {"A", Kind::ord}}, {"Beta", {"B", Kind::ord}},
      {"Epsilon", {"E", Kind::ord}}, {"Zeta", {"Z", Kind::ord}}, {"Eta", {"H", Kind::ord}},
      {"Iota", {"I", Kind::ord}}, {"Kappa", {"K", Kind::ord}}, {"Mu", {"M", Kind::ord}},
      {"Nu", {"N", Kind::ord}}, {"Omicron", {"O", Kind::ord}}, {"Rho", {"P", Kind::ord}},
      {"Tau", {"T", Kind::ord}}, {"Chi", {"X", Kind::ord}}, {"omicron", {"ο", Kind::ord}},
      {"varkappa", {"ϰ", Kind::ord}}, {"varDelta", {"Δ", Kind::ord}}, {"varGamma", {"Γ", Kind::ord}},
      {"varTheta", {"Θ", Kind::ord}}, {"varLambda", {"Λ", Kind::ord}}, {"varPi", {"Π", Kind::ord}},
      {"varSigma", {"Σ", Kind::ord}}, {"varPhi", {"Φ", Kind::ord}}, {"varOmega", {"Ω", Kind::ord}},
      // letters and signs
      {"infty", {"∞", Kind::ord}}, {"partial", {"∂", Kind::ord}}, {"nabla", {"∇", Kind::ord}},
      {"angle", {"∠", Kind::ord}}, {"triangle", {"△", Kind::ord}}, {"degree", {"°", Kind::ord}},
      {"circ", {"∘", Kind::bin}}, {"prime", {"′", Kind::ord}}, {"emptyset", {"∅", Kind::ord}},
      {"varnothing", {"∅", Kind::ord}}, {"forall", {"∀", Kind::ord}}, {"exists", {"∃", Kind::ord}},
      {"neg", {"¬", Kind::ord}}, {"lnot", {"¬", Kind::ord}}, {"hbar", {"ℏ", Kind::ord}},
      {"ell", {"ℓ", Kind::ord}}, {"cdots", {"⋯", Kind::ord}}, {"ldots", {"…", Kind::ord}},
      {"dots", {"…", Kind::ord}}, {"vdots", {"⋮", Kind::ord}}, {"ddots", {"⋱", Kind::ord}},
      {"square", {"□", Kind::ord}}, {"Box", {"□", Kind::ord}}, {"star", {"⋆", Kind::bin}},
      {"checkmark", {"✓", Kind::ord}}, {"odot", {"⊙", Kind::bin}}, {"oplus", {"⊕", Kind::bin}},
      {"otimes", {"⊗", Kind::bin}}, {"bigcirc", {"○", Kind::ord}}, {"%", {"%", Kind::ord}},
      {"vert", {"|", Kind::ord}}, {"lvert", {"|", Kind::open}}, {"rvert", {"|", Kind::close}},
      {"Vert", {"‖", Kind::ord}}, {"lVert", {"‖", Kind::open}}, {"rVert", {"‖", Kind::close}},
      {"langle", {"⟨", Kind::open}}, {"rangle", {"⟩", Kind::close}}, {"lfloor", {"⌊", Kind::open}},
      {"rfloor", {"⌋", Kind::close}}, {"lceil", {"⌈", Kind::open}}, {"rceil", {"⌉", Kind::close}},
      {"lbrace", {"{", Kind::open}}, {"rbrace", {"}", Kind::close}}, {"backslash", {"\\", Kind::ord}},
      {"complement", {"∁", Kind::ord}}, {"nexists", {"∄", Kind::ord}}, {"dagger", {"†", Kind::ord}},
      {"measuredangle", {"∡", Kind::ord}}, {"top", {"⊤", Kind::ord}}, {"bot", {"⊥", Kind::ord}},
      {"aleph", {"ℵ", Kind::ord}}, {"Re", {"ℜ", Kind::ord}}, {"Im", {"ℑ", Kind::ord}},
      {"frown", {"⌒", Kind::ord}}, {"bullet", {"•", Kind::bin}}, {"diamond", {"⋄", Kind::bin}},
      {"vartriangle", {"△", Kind::ord}}, {"bigtriangleup", {"△", Kind::ord}},
      {"blacktriangle", {"▲", Kind::ord}}, {"lozenge", {"◊", Kind::ord}}, {"blacksquare", {"■", Kind::ord}},
      {"sphericalangle", {"∢", Kind::ord}}, {"imath", {"ı", Kind::ord}}, {"jmath", {"ȷ", Kind::ord}},
      {"lbrack", {"[", Kind::open}}, {"rbrack", {"]", Kind::close}}, {"textdegree", {"°", Kind::ord}},
      {"celsius", {"℃", Kind::ord}}, {"degreeCelsius", {"℃", Kind::ord}}, {"permil", {"‰", Kind::ord}},
      {"angstrom", {"Å", Kind::ord}}, {"ohm", {"Ω", Kind::ord}}, {"micro", {"μ", Kind::ord}},
      {"dotsb", {"⋯", Kind::ord}}, {"dotsc", {"…", Kind::ord}}, {"dotsm", {"⋯", Kind::ord}},
      {"dotsi", {"⋯", Kind::ord}}, {"cdotp", {"·", Kind::bin}}, {"ldotp", {".", Kind::ord}},
      {"intercal", {"ᵀ", Kind::ord}}, {"textbackslash", {"\\", Kind::ord}},
      // operators
      {"pm", {"±", Kind::bin}}, {"mp", {"∓", Kind::bin}}, {"times", {"×", Kind::bin}},
      {"div", {"÷", Kind::bin}}, {"cdot", {"·", Kind::bin}}, {"ast", {"∗", Kind::bin}},
      {"cup", {"∪", Kind::bin}}, {"cap", {"∩", Kind::bin}}, {"setminus", {"∖", Kind::bin}},
      {"land", {"∧", Kind::bin}}, {"lor", {"∨", Kind::bin}}, {"wedge", {"∧", Kind::bin}},
      {"vee", {"∨", Kind::bin}}, {"bmod", {"mod", Kind::rel}},
      // relations
      {"leq", {"≤", Kind::rel}}, {"le", {"≤", Kind::rel}}, {"geq", {"≥", Kind::rel}},
      {"ge", {"≥", Kind::rel}}, {"leqslant", {"≤", Kind::rel}}, {"geqslant", {"≥", Kind::rel}},
      {"neq", {"≠", Kind::rel}}, {"ne", {"≠", Kind::rel}}, {"approx", {"≈", Kind::rel}},
      {"equiv", {"≡", Kind::rel}}, {"sim", {"∼", Kind::rel}}, {"simeq", {"≃", Kind::rel}},
      {"cong", {"≅", Kind::rel}}, {"propto", {"∝", Kind::rel}}, {"ll", {"≪", Kind::rel}},
      {"gg", {"≫", Kind::rel}}, {"in", {"∈", Kind::rel}}, {"notin", {"∉", Kind::rel}},
      {"ni", {"∋", Kind::rel}}, {"subset", {"⊂", Kind::rel}}, {"subseteq", {"⊆", Kind::rel}},
      {"subsetneq", {"⊊", Kind::rel}}, {"supset", {"⊃", Kind::rel}}, {"supseteq", {"⊇", Kind::rel}},
      {"perp", {"⊥", Kind::rel}}, {"parallel", {"∥", Kind::rel}}, {"mid", {"|", Kind::rel}},
      {"to", {"→", Kind::rel}}, {"rightarrow", {"→", Kind::rel}}, {"leftarrow", {"←", Kind::rel}},
      {"gets", {"←", Kind::rel}}, {"Rightarrow", {"⇒", Kind::rel}}, {"Leftarrow", {"⇐", Kind::rel}},
      {"Leftrightarrow", {"⇔", Kind::rel}}, {"iff", {"⇔", Kind::rel}}, {"implies", {"⇒", Kind::rel}},
      {"impliedby", {"⇐", Kind::rel}}, {"leftrightarrow", {"↔", Kind::rel}},
      {"longrightarrow", {"⟶", Kind::rel}}, {"Longrightarrow", {"⟹", Kind::rel}},
      {"mapsto", {"↦", Kind::rel}}, {"uparrow", {"↑", Kind::rel}}, {"downarrow", {"↓", Kind::rel}},
      {"rightleftharpoons", {"⇌", Kind::rel}}, {"coloneqq", {"≔", Kind::rel}},
      {"Longleftrightarrow", {"⟺", Kind::rel}}, {"longleftarrow", {"⟵", Kind::rel}},
      {"nparallel", {"∦", Kind::rel}}, {"nsubseteq", {"⊈", Kind::rel}}, {"supsetneq", {"⊋", Kind::rel}},
      {"leqq", {"≦", Kind::rel}}, {"geqq", {"≧", Kind::rel}}, {"nleq", {"≰", Kind::rel}},
      {"ngeq", {"≱", Kind::rel}}, {"asymp", {"≍", Kind::rel}}, {"doteq", {"≐", Kind::rel}},
      {"triangleq", {"≜", Kind::rel}}, {"vdash", {"⊢", Kind::rel}}, {"models", {"⊨", Kind::rel}},
      {"backsim", {"∽", Kind::rel}}, {"thicksim", {"∼", Kind::rel}}, {"nsim", {"≁", Kind::rel}},
      {"backsimeq", {"⋍", Kind::rel}}, {"eqsim", {"≂", Kind::rel}}, {"approxeq", {"≊", Kind::rel}},
      {"thickapprox", {"≈", Kind::rel}}, {"ncong", {"≇", Kind::rel}}, {"lesssim", {"≲", Kind::rel}},
      {"gtrsim", {"≳", Kind::rel}}, {"nmid", {"∤", Kind::rel}},
      {"lt", {"<", Kind::rel}}, {"gt", {">", Kind::rel}}, {"colon", {":", Kind::punct}},
      {"prec", {"≺", Kind::rel}}, {"succ", {"≻", Kind::rel}}, {"preceq", {"⪯", Kind::rel}},
      {"succeq", {"⪰", Kind::rel}}, {"leftrightharpoons", {"⇋", Kind::rel}},
      {"longleftrightarrow", {"⟷", Kind::rel}}, {"Longleftarrow", {"⟸", Kind::rel}},
      {"nearrow", {"↗", Kind::rel}}, {"searrow", {"↘", Kind::rel}}, {"swarrow", {"↙", Kind::rel}},
      {"nwarrow", {"↖", Kind::rel}}, {"Uparrow", {"⇑", Kind::rel}}, {"Downarrow", {"⇓", Kind::rel}},
      {"leftleftarrows", {"⇇", Kind::rel}}, {"rightrightarrows", {"⇉", Kind::rel}},
      {"rightleftarrows", {"⇄", Kind::rel}}, {"hookrightarrow", {"↪", Kind::rel}},
      {"nRightarrow", {"⇏", Kind::rel}}, {"nLeftrightarrow", {"⇎", Kind::rel}},
      {"subsetneqq", {"⫋", Kind::rel}}, {"supsetneqq", {"⫌", Kind::rel}}, {"nsubset", {"⊄", Kind::rel}},
      // reasoning
      {"because", {"∵", Kind::prefix}}, {"therefore", {"∴", Kind::prefix}},
      // functions
      {"sin", {"sin", Kind::func}}, {"cos", {"cos", Kind::func}}, {"tan", {"tan", Kind::func}},
      {"cot", {"cot", Kind::func}}, {"sec", {"sec", Kind::func}}, {"csc", {"csc", Kind::func}},
      {"arcsin", {"arcsin", Kind::func}}, {"arccos", {"arccos", Kind::func}},
      {"arctan", {"arctan", Kind::func}}, {"sinh", {"sinh", Kind::func}}, {"cosh", {"cosh", Kind::func}},
      {"tanh", {"tanh", Kind::func}}, {"log", {"log", Kind::func}}, {"ln", {"ln", Kind::func}},
      {"lg", {"lg", Kind::func}}, {"exp", {"exp", Kind::func}}, {"det", {"det", Kind::func}},
      {"gcd", {"gcd", Kind::func}}, {"deg", {"deg", Kind::func}}, {"dim", {"dim", Kind::func}},
      {"ker", {"ker", Kind::func}}, {"arg", {"arg", Kind::func}}, {"Pr", {"Pr", Kind::func}},
      {"arccot", {"arccot", Kind::func}}, {"coth", {"coth", Kind::func}}, {"sgn", {"sgn", Kind::func}},
      {"hom", {"hom", Kind::func}},
      // operators with limits
      {"sum", {"∑", Kind::limits}}, {"prod", {"∏", Kind::limits}}, {"int", {"∫", Kind::limits}},
      {"iint", {"∬", Kind::limits}}, {"iiint", {"∭", Kind::limits}}, {"oint", {"∮", Kind::limits}},
      {"bigcup", {"⋃", Kind::limits}}, {"bigcap", {"⋂", Kind::limits}}, {"lim", {"lim", Kind::limits}},
      {"max", {"max", Kind::limits}}, {"min", {"min", Kind::limits}}, {"sup", {"sup", Kind::limits}},
      {"inf", {"inf", Kind::limits}}, {"limsup", {"lim sup", Kind::limits}},
      {"liminf", {"lim inf", Kind::limits}}, {"argmax", {"argmax", Kind::limits}},
      {"argmin", {"argmin", Kind::limits}}, {"oiint", {"∯", Kind::limits}},
      {"bigoplus", {"⨁", Kind::limits}}, {"bigotimes", {"⨂", Kind::limits}},
      {"bigvee", {"⋁", Kind::limits}}, {"bigwedge", {"⋀", Kind::limits}}, {"coprod", {"∐", Kind::limits}},
      // spacing
      {"quad", {"  ", Kind::space}}, {"qquad", {"    ", Kind::space}}, {"enspace", {" ", Kind::space}},
      {"thinspace", {" ", Kind::space}},
  };
  // clang-format on
  return table;
}

// Commands with arguments or effects of their own, handled in Parser::command.
constexpr std::string_view SPECIAL[] = {"frac",
                                        "dfrac",
                                        "tfrac",
                                        "cfrac",
                                        "binom",
                                        "dbinom",
                                        "tbinom",
                                        "sqrt",
                                        "text",
                                        "textrm",
                                        "textbf",
                                        "textit",
                                        "mbox",
                                        "textnormal",
                                        "mathrm",
                                        "mathbf",
                                        "mathit",
                                        "mathsf",
                                        "mathcal",
                                        "mathscr",
                                        "mathtt",
                                        "boldsymbol",
                                        "bm",
                                        "mathbb",
                                        "operatorname",
                                        "left",
                                        "right",
                                        "big",
                                        "Big",
                                        "bigg",
                                        "Bigg",
                                        "bigl",
                                        "bigr",
                                        "Bigl",
                                        "Bigr",
                                        "biggl",
                                        "biggr",
                                        "Biggl",
                                        "Biggr",
                                        "middle",
                                        "displaystyle",
                                        "textstyle",
                                        "scriptstyle",
                                        "limits",
                                        "nolimits",
                                        "nonumber",
                                        "notag",
                                        "hline",
                                        "label",
                                        "color",
                                        "textcolor",
                                        "boxed",
                                        "tag",
                                        "vec",
                                        "overrightarrow",
                                        "bar",
                                        "overline",
                                        "hat",
                                        "widehat",
                                        "tilde",
                                        "widetilde",
                                        "dot",
                                        "ddot",
                                        "underline",
                                        "begin",
                                        "not",
                                        "pmod",
                                        "mod",
                                        "overset",
                                        "underset",
                                        "stackrel",
                                        "xrightarrow",
                                        "cancel",
                                        "ce",
                                        "xlongequal",
                                        "xleftarrow",
                                        "xrightleftharpoons",
                                        "underbrace",
                                        "overbrace",
                                        "SI",
                                        "overarc",
                                        "wideparen",
                                        "overparen",
                                        "textsf",
                                        "texttt",
                                        "emph",
                                        "textup",
                                        "textsl",
                                        "mathfrak",
                                        "mathring",
                                        "check",
                                        "breve",
                                        "acute",
                                        "grave",
                                        "overleftarrow",
                                        "overleftrightarrow",
                                        "hspace",
                                        "vspace",
                                        "phantom",
                                        "hphantom",
                                        "vphantom",
                                        "fbox",
                                        "colorbox",
                                        "mathop",
                                        "sfrac",
                                        "nicefrac",
                                        "xcancel",
                                        "bcancel"};

// Switches and short commands rendered in math but not reported as known: outside math such a
// name is as likely a folder of a Windows path (C:\bf\unit) as a command.
constexpr std::string_view SWITCHES[] = {"rm",    "bf",         "it",           "sf",    "tt",         "cal",   "mit",
                                         "tiny",  "scriptsize", "footnotesize", "small", "normalsize", "large", "Large",
                                         "LARGE", "huge",       "Huge",         "em",    "centering"};

// ASCII only, whatever the locale: a command name must end at the first other byte, so that \alpha
// followed directly by a Chinese character still reads as alpha.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the code points of a valid UTF-8 text (an invalid byte as U+FFFD).
std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_decode(s, i, cp);
    // A length of 0 means the byte does not decode. Moving one byte on keeps the loop going and
    // lets the next whole character be found.
    out.push_back(len == 0 ? 0xFFFD : cp);
    i += len == 0 ? 1 : len;
  }
  return out;
}

// Returns the byte length of the character at s[i]: its UTF-8 sequence, or 1 for an invalid byte.
std::size_t char_length(std::string_view s, std::size_t i) {
  std::uint32_t cp = 0;
  const std::size_t len = utf8_decode(s, i, cp);
  return len == 0 ? 1 : len;
}

// Appends cp in UTF-8: one byte below 0x80, two below 0x800, three below 0x10000, else four. For
// ₂, 0x2082, the lead byte is 0xE0 | 2 and both that follow are 0x80 | 2, which gives E2 82 82.
// The value is not checked; callers pass what code_points returned or a form from the script
// tables.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns the superscript (sup) or subscript form of cp, or 0 when Unicode has none.
std::uint32_t script_form(std::uint32_t cp, bool sup) {
  // Both the ASCII hyphen and the minus sign U+2212 are keys, since item writes − while chemistry
  // and exponents of quantities keep the hyphen. ∘ becomes a degree sign, so 90^\circ gives 90°,
  // and a prime stands for itself, as it is raised already.
  static const std::unordered_map<std::uint32_t, std::uint32_t> ups = {
      {'0', 0x2070},  {'1', 0xB9},      {'2', 0xB2},   {'3', 0xB3},   {'4', 0x2074},    {'5', 0x2075}, {'6', 0x2076},
      {'7', 0x2077},  {'8', 0x2078},    {'9', 0x2079}, {'+', 0x207A}, {0x2212, 0x207B}, {'-', 0x207B}, {'=', 0x207C},
      {'(', 0x207D},  {')', 0x207E},    {'a', 0x1D43}, {'b', 0x1D47}, {'c', 0x1D9C},    {'d', 0x1D48}, {'e', 0x1D49},
      {'f', 0x1DA0},  {'g', 0x1D4D},    {'h', 0x2B0},  {'i', 0x2071}, {'j', 0x2B2},     {'k', 0x1D4F}, {'l', 0x2E1},
      {'m', 0x1D50},  {'n', 0x207F},    {'o', 0x1D52}, {'p', 0x1D56}, {'r', 0x2B3},     {'s', 0x2E2},  {'t', 0x1D57},
      {'u', 0x1D58},  {'v', 0x1D5B},    {'w', 0x2B7},  {'x', 0x2E3},  {'y', 0x2B8},     {'z', 0x1DBB}, {'T', 0x1D40},
      {0x2218, 0xB0}, {0x2032, 0x2032}, {0xB0, 0xB0}};
  // Unicode has fewer subscripts than superscripts: b, c, d and the capitals, among others, have
  // no entry, so script writes x_b as x_(b).
  static const std::unordered_map<std::uint32_t, std::uint32_t> downs = {
      {'0', 0x2080}, {'1', 0x2081}, {'2', 0x2082}, {'3', 0x2083}, {'4', 0x2084},    {'5', 0x2085}, {'6', 0x2086},
      {'7', 0x2087}, {'8', 0x2088}, {'9', 0x2089}, {'+', 0x208A}, {0x2212, 0x208B}, {'-', 0x208B}, {'=', 0x208C},
      {'(', 0x208D}, {')', 0x208E}, {'a', 0x2090}, {'e', 0x2091}, {'h', 0x2095},    {'i', 0x1D62}, {'j', 0x2C7C},
      {'k', 0x2096}, {'l', 0x2097}, {'m', 0x2098}, {'n', 0x2099}, {'o', 0x2092},    {'p', 0x209A}, {'r', 0x1D63},
      {'s', 0x209B}, {'t', 0x209C}, {'u', 0x1D64}, {'v', 0x1D65}, {'x', 0x2093}};
  const auto& table = sup ? ups : downs;
  const auto it = table.find(cp);
  return it == table.end() ? 0 : it->second;
}

// Returns the script in Unicode when every character has a form, else "^(s)" or "_(s)": the
// bracket keeps a chat's Markdown from reading the underscore as emphasis.
std::string script(const std::string& s, bool sup) {
  const auto cps = code_points(s);
  std::string mapped;
  // It is all or nothing, because a script that is half raised would read as two things. 2n gives
  // ²ⁿ, but 2q stops at the q and gives ^(2q), and what was mapped so far is thrown away.
  bool all = !cps.empty();
  for (const auto cp : cps) {
    const std::uint32_t form = script_form(cp, sup);
    if (form == 0) {
      all = false;
      break;
    }
    append_utf8(mapped, form);
  }
  if (all) return mapped;
  const std::string mark = sup ? "^" : "_";
  return mark + "(" + s + ")";
}

// Tells whether text holds, outside brackets, a sign or space that binds looser than a fraction.
bool has_loose_top_level(std::string_view text) {
  // Used for numerators: a+b needs brackets before a slash, while (a+b)c does not, as its plus
  // sits at depth 1. Products are not in the list, since 2·x/3 keeps its value without brackets.
  int depth = 0;
  for (const auto cp : code_points(text)) {
    if (cp == '(' || cp == '[' || cp == '{' || cp == 0x27E8) ++depth;
    else if (cp == ')' || cp == ']' || cp == '}' || cp == 0x27E9) --depth;
    else if (depth <= 0) {
      switch (cp) {
        case ' ':
        case '+':
        case '-':
        case '=':
        case '/':
        case '<':
        case '>':
        case ',':
        case 0x2212:
        case 0xB1:
        case 0x2213:
        case 0x2264:
        case 0x2265:
        case 0x2260:
        case 0x2248:
        case 0x2192: return true;
        default: break;
      }
    }
  }
  return false;
}

// Tells whether cp is a script, prime or combining mark that sits on the character before it.
bool sits_on_previous(std::uint32_t cp) {
  if (cp >= 0x300 && cp <= 0x36F) return true;  // combining marks
  // This block holds marks made for symbols, among them the arrows that \vec and its relatives
  // append.
  if (cp >= 0x20D0 && cp <= 0x20FF) return true;
  if (cp == 0xB2 || cp == 0xB3 || cp == 0xB9 || cp == 0xB0 || cp == 0x2032) return true;
  if (cp >= 0x2070 && cp <= 0x209F) return true;
  if (cp >= 0x1D43 && cp <= 0x1D6A) return true;
  // The single values are script forms that lie outside the ranges above. A form added to
  // script_form must be covered here as well, or is_simple no longer takes a letter that carries
  // it for one symbol and puts brackets around it.
  return (cp >= 0x2B0 && cp <= 0x2E4) || cp == 0x1D9C || cp == 0x1DA0 || cp == 0x1DBB || cp == 0x2C7C;
}

// Tells whether text is one number, or one symbol with its scripts and marks.
bool is_simple(std::string_view text) {
  // Decides whether a denominator or the body of a root can go without brackets. 3.14, x and x₂
  // can; 2x and ab cannot, as 1/2x would read as (1/2)x. Empty text counts as simple, so no empty
  // brackets appear.
  const auto cps = code_points(text);
  if (cps.empty()) return true;
  bool number = true;
  for (const auto cp : cps) number = number && ((cp >= '0' && cp <= '9') || cp == '.');
  if (number) return true;
  // A sign or an opening bracket is no symbol, even when it stands alone or only marks follow it.
  if (cps[0] == ' ' || cps[0] == '(' || cps[0] == '-' || cps[0] == 0x2212) return false;
  for (std::size_t i = 1; i < cps.size(); ++i) {
    if (!sits_on_previous(cps[i])) return false;
  }
  return true;
}

// Tells whether the first character of text is a letter, a digit or a CJK character.
bool starts_wordlike(std::string_view text) {
  // A byte from 0x80 up starts any character outside ASCII, so Greek letters and signs count as
  // well as CJK: \sin\alpha becomes sin α, while sin(x) stays closed up.
  if (text.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(text[0]);
  return is_letter(text[0]) || is_digit(text[0]) || c >= 0x80;
}

// A line end counts too, so that a new row does not begin with a space.
bool ends_with_space(const std::string& out) { return !out.empty() && (out.back() == ' ' || out.back() == '\n'); }

// Takes spaces only: the line ends between rows already written have to stay.
void trim_right(std::string& out) {
  while (!out.empty() && out.back() == ' ') out.pop_back();
}

// Returns the atom with its scripts written out.
std::string finish(const Atom& a) {
  // The subscript goes before the superscript whichever came first in the source: x^2_i gives xᵢ².
  std::string text = a.text;
  // Without the brackets the script would seem to belong to the denominator alone: \frac{a}{b}^2
  // has to read (a/b)².
  if (a.kind == Kind::frac && (a.has_sub || a.has_sup)) text = "(" + text + ")";
  if (a.kind == Kind::limits && (a.has_sub || a.has_sup)) {
    // Limits are spelled out as a range, since one line cannot stack them: \sum_{i=1}^{n} gives
    // ∑(i=1→n) and \lim_{x\to0} gives lim(x→0). With only an upper one the usual superscript is
    // used.
    if (a.has_sub && a.has_sup) return text + "(" + a.sub + "→" + a.sup + ")";
    if (a.has_sub) return text + "(" + a.sub + ")";
    return text + script(a.sup, true);
  }
  if (a.has_sub) text += script(a.sub, false);
  if (a.has_sup) text += script(a.sup, true);
  return text;
}

// Tells whether a is a division sign, next to which a fraction needs brackets.
bool is_division(const Atom* a) { return a && a->kind == Kind::bin && (a->text == "÷" || a->text == "/"); }

// Tells whether a, after a function name, needs brackets to stay its argument: log(a/b), sin(√x).
bool bracketed_after_function(const Atom& a) { return (a.kind == Kind::frac && !a.has_sub && !a.has_sup) || a.radical; }

// Tells whether a opens a sum or product that a function name before it takes whole: ln(∑ xᵢ).
bool is_big_operator(const Atom& a) { return a.kind == Kind::limits && (a.text == "∑" || a.text == "∏"); }

// Writes a row of atoms out; compact rows (scripts, limits) get no spaces around relations.
std::string join(const Atoms& atoms, bool compact) {
  std::string out;
  // A space that is due but not written yet. It is decided after an atom and spent before the
  // next, so none is left hanging at the end of a row or before a closing bracket or a comma.
  bool space_next = false;
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    const Atom& a = atoms[k];
    // Scripts are part of the text from here on; the branches below still look at the atom's flags
    // to tell a plain fraction from one that finish has already bracketed.
    std::string text = finish(a);
    const Atom* prev = k > 0 ? &atoms[k - 1] : nullptr;
    const Atom* next = k + 1 < atoms.size() ? &atoms[k + 1] : nullptr;
    const bool after_function = prev && prev->kind == Kind::func;
    if (a.kind == Kind::frac && !a.has_sub && !a.has_sup) {
      // A product written by standing side by side needs the fraction closed off: 2\frac{a}{b}
      // gives 2(a/b), while \frac{a}{b}+1 gives a/b+1, as a sign separates them well enough.
      const bool factor_before = prev &&
                                 (prev->kind == Kind::ord || prev->kind == Kind::close || prev->kind == Kind::frac);
      const bool factor_after = next &&
                                (next->kind == Kind::ord || next->kind == Kind::open || next->kind == Kind::frac ||
                                 next->kind == Kind::func || next->kind == Kind::limits);
      // 5/6÷2/3 reads as ((5/6)÷2)/3.
      const bool divided = is_division(prev) || is_division(next);
      if (factor_before || factor_after || after_function || divided) text = "(" + text + ")";
    } else if (a.radical && after_function) {
      text = "(" + text + ")";
    } else if (after_function && is_big_operator(a)) {
      // The sum runs to the next relation or sign of punctuation: all of it is the argument.
      std::size_t end = k + 1;
      while (end < atoms.size() && atoms[end].kind != Kind::rel && atoms[end].kind != Kind::punct &&
             atoms[end].kind != Kind::row)
        ++end;
      // The slice begins with the operator itself, so in the inner call no function stands before
      // it and this branch is not taken again; the recursion therefore ends. The argument is
      // written as a normal row, even if this one is compact.
      const Atoms argument(atoms.begin() + static_cast<std::ptrdiff_t>(k),
                           atoms.begin() + static_cast<std::ptrdiff_t>(end));
      out += "(" + join(argument, false) + ")";
      space_next = false;
      // The loop's own ++k then moves to the first atom after the argument. The next round finds
      // its neighbour before it in atoms, so it still sees the argument's last atom.
      k = end - 1;
      continue;
    }
    if (a.kind == Kind::row) {
      trim_right(out);
      out += "\n";
      space_next = false;
      continue;
    }
    if (a.kind == Kind::space) {
      if (!compact && !out.empty()) out += text;
      space_next = false;
      continue;
    }
    const bool closing = a.kind == Kind::close || a.kind == Kind::punct;
    // A reasoning sign, or a function name after a factor (ab sin C), stands apart.
    const bool apart = a.kind == Kind::prefix ||
                       (a.kind == Kind::func && prev && (prev->kind == Kind::ord || prev->kind == Kind::close));
    // Several rules may ask for the same space, and out may already end in one from an explicit
    // spacing command; checking the end of out keeps them from doubling it.
    if ((space_next || apart) && !closing && !ends_with_space(out) && !out.empty()) out += ' ';
    space_next = false;
    // In a compact row a relation falls through and is written like a letter, so the limit i=1
    // stays i=1, while in a normal row a=b becomes a = b. The space after it is only marked as
    // due, which keeps a row that ends in a relation free of a trailing one.
    if (a.kind == Kind::rel && !compact) {
      if (!out.empty() && !ends_with_space(out) && !(prev && prev->kind == Kind::open)) out += ' ';
      out += text;
      space_next = true;
      continue;
    }
    out += text;
    switch (a.kind) {
      case Kind::punct: space_next = !compact; break;
      case Kind::limits:
        // max(a, b) as a function's call; ∑ xᵢ and lim(x→0) f(x) apart.
        space_next = !(next && next->kind == Kind::open && !a.has_sub && !a.has_sup);
        break;
      case Kind::prefix: space_next = true; break;
      case Kind::func:
        // A word needs a gap to stay apart from the name, as in sin x and log sin x. What is about
        // to be bracketed, a fraction, a root or a big operator, follows closely, as in log(a/b).
        space_next = next && !bracketed_after_function(*next) && !is_big_operator(*next) &&
                     (starts_wordlike(finish(*next)) || next->kind == Kind::func);
        break;
      case Kind::text:
        // Text that brings its own trailing space gets no second one, and before a character
        // outside ASCII none is added, so Chinese text runs on without gaps. starts_wordlike is
        // false for empty text and is asked first, which makes reading the first byte valid.
        space_next = next && !text.empty() && text.back() != ' ' && next->kind != Kind::text &&
                     starts_wordlike(finish(*next)) && static_cast<unsigned char>(finish(*next)[0]) < 0x80;
        break;
      default: break;
    }
  }
  trim_right(out);
  // Leading spaces can still come from inside an atom's text, such as the two that \tag puts
  // before its number.
  std::size_t lead = 0;
  while (lead < out.size() && out[lead] == ' ') ++lead;
  return out.substr(lead);
}

// A blank to fill in (\underline{\quad}, \rule): full-width, as WeChat eats runs of underscores.
constexpr const char* BLANK = "＿＿＿＿";

// Returns sign with what stands over and under it written along it (=△=, —MnO₂/△→, ←H₂—), or ""
// when sign takes no such text. Empty parts are left out.
std::string over_sign(std::string_view sign, std::initializer_list<std::string> parts) {
  // Conditions are gathered in the order given, divided by a slash; callers pass what stands over
  // the sign first.
  std::string condition;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!condition.empty()) condition += "/";
    condition += part;
  }
  // The direction decides where the dash goes, so that the arrowhead stays at the outer end.
  // Two-way arrows count as rightward and stand last. Each sign that chemistry or \xrightarrow and
  // its relatives can pass has to be in these two lines or be =, or it would vanish from the text.
  const bool leftward = sign == "←" || sign == "⟵";
  const bool rightward = sign == "→" || sign == "⟶" || sign == "⇌" || sign == "⇋" || sign == "⇄" || sign == "↔";
  // The empty result is how \overset learns that it must write its condition as a superscript
  // instead.
  if (sign != "=" && !leftward && !rightward) return {};
  if (condition.empty()) return std::string(sign);
  if (sign == "=") return "=" + condition + "=";
  if (leftward) return std::string(sign) + condition + "—";
  return "—" + condition + std::string(sign);
}

// Deepest nesting of groups parsed: formulas nest a few levels, and the answer is converted on a
// task thread, whose stack is small on macOS.
constexpr int MAX_NESTING = 32;

// Why a row of atoms ended.
enum class Stop { eof, brace, cell, row, end_env, bracket };

// Reads one formula from front to back. The view is not owned, so the text must outlive the
// parser. seq, argument, item and command call one another and share the cursor; seq is the one
// that counts nesting and notices where a row ends. The methods for chemistry and quantities work
// on strings handed to them and leave this parser's cursor alone.
class Parser {
 public:
  // depth: the nesting of the parser that reads s as a part of its own text (\ce{...}), if any.
  explicit Parser(std::string_view s, int depth = 0) : s_(s), depth_(depth) {}

  // Parses atoms up to the end, a closing brace, or (in environments) a cell or row end.
  Atoms seq(Stop& stop, bool until_bracket = false) {
    Atoms atoms;
    // The count goes up before the test and down on both ways out, so one parser can run seq again
    // and again, as latex_to_text does. With the cursor moved to the end, all outer calls stop at
    // once as well, instead of reading the same text again.
    if (++depth_ > MAX_NESTING) {
      // Nesting this deep is no formula: the rest stays as written.
      atoms.push_back({std::string(s_.substr(i_)), Kind::ord});
      i_ = s_.size();
      stop = Stop::eof;
      --depth_;
      return atoms;
    }
    for (;;) {
      skip_spaces();
      if (i_ >= s_.size()) {
        stop = Stop::eof;
        break;
      }
      const char c = s_[i_];
      // The brace is consumed here, so whoever opened a group has nothing left to close. A group
      // that is never closed ends with the text.
      if (c == '}') {
        ++i_;
        stop = Stop::brace;
        break;
      }
      // Only the call that reads an optional argument stops at ]. Groups inside it call seq
      // without the flag, so a ] in braces does not end the argument early.
      if (until_bracket && c == ']') {
        ++i_;
        stop = Stop::bracket;
        break;
      }
      // Stops at an & outside environments too; latex_to_text goes on after it and so drops the
      // mark.
      if (c == '&') {
        ++i_;
        stop = Stop::cell;
        break;
      }
      // This must come before item, which would hand the two backslashes to command as an escaped
      // character. An optional distance after the break, as in \\[2pt], has no meaning in text and
      // is skipped.
      if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\\') {
        i_ += 2;
        skip_spaces();
        if (i_ < s_.size() && s_[i_] == '[') skip_until(']');
        stop = Stop::row;
        break;
      }
      // The name after \end is read but not compared with the one in \begin: it closes the
      // innermost open environment. Outside an environment \end goes the way of an unknown
      // command.
      if (c == '\\' && s_.substr(i_).rfind("\\end", 0) == 0 && env_depth_ > 0) {
        i_ += 4;
        read_group_raw();
        stop = Stop::end_env;
        break;
      }
      // A script belongs to the atom written last. The argument is read first and joined
      // compactly, so n+1 and i=1 carry no spaces.
      if (c == '^' || c == '_') {
        ++i_;
        Atoms arg = argument();
        // A script at the start of a row, as in ^2, has nothing to sit on and gets an empty atom.
        // This has to happen before the reference below is taken, as adding to the vector could
        // move its elements.
        if (atoms.empty()) atoms.push_back({"", Kind::ord});
        Atom& base = atoms.back();
        const std::string text = join(arg, true);
        // A second script on the same side is appended to the first, not put in its place.
        if (c == '^') base.sup += text, base.has_sup = true;
        else base.sub += text, base.has_sub = true;
        continue;
      }
      // item consumes at least one byte whatever it meets, which is what brings this loop to an
      // end.
      item(atoms);
    }
    --depth_;
    return atoms;
  }

 private:
  // Blanks and line ends in the source mean nothing in math; spaces in the result come from join
  // and from spacing commands.
  void skip_spaces() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  // Leaves the cursor just past close, or at the end when there is none, so an unclosed option
  // takes the rest of the text.
  void skip_until(char close) {
    const std::size_t at = s_.find(close, i_);
    i_ = at == std::string_view::npos ? s_.size() : at + 1;
  }

  // Reads a brace group as written, without its braces; nothing when none follows.
  std::string read_group_raw() {
    // Braces are counted so that inner groups stay whole, and a backslash takes the next character
    // with it, so \{ and \} do not count. For {ab}c the cursor ends at 4 and the two bytes ab are
    // returned. A group left open gives everything up to the end.
    skip_spaces();
    if (i_ >= s_.size() || s_[i_] != '{') return {};
    int depth = 0;
    const std::size_t start = i_;
    for (; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
        continue;
      }
      if (s_[i_] == '{') ++depth;
      if (s_[i_] == '}' && --depth == 0) {
        ++i_;
        return std::string(s_.substr(start + 1, i_ - start - 2));
      }
    }
    return std::string(s_.substr(start + 1));
  }

  // Parses one argument: a group, a command or one character.
  Atoms argument() {
    skip_spaces();
    Atoms atoms;
    // A missing argument is an empty list, which join turns into empty text, so callers need no
    // check of their own.
    if (i_ >= s_.size()) return atoms;
    if (s_[i_] == '{') {
      ++i_;
      Stop stop;
      // The reason for stopping is of no interest here: a closing brace and the end of the text
      // both finish the argument. The atoms come back unjoined, so the caller can choose a compact
      // row or keep their kinds.
      return seq(stop);
    }
    // An argument without braces is one token, so one digit: \frac34x is (3/4)x.
    if (is_digit(s_[i_])) {
      atoms.push_back({std::string(1, s_[i_++]), Kind::ord});
      return atoms;
    }
    item(atoms);
    return atoms;
  }

  // Parses one atom (a character, a number, a group or a command) onto atoms.
  void item(Atoms& atoms) {
    // Callers make sure that a character is left; this read does not check it.
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      Stop stop;
      Atoms inner = seq(stop);
      atoms.push_back({join(inner, false), Kind::ord});
      // A group becomes one plain atom, but braces around a lone fraction must not hide it from
      // join: {\frac{1}{2}}x still needs to come out as (1/2)x.
      if (inner.size() == 1) atoms.back().kind = inner[0].kind == Kind::frac ? Kind::frac : atoms.back().kind;
      return;
    }
    if (c == '\\') {
      command(atoms);
      return;
    }
    // A point belongs to the number only when a digit follows it, so .5 and 3.14 are taken whole,
    // while the full stop after x=3. stays a character of its own. Keeping a number in one atom
    // makes a script apply to all its digits.
    if (is_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) {
      const std::size_t start = i_;
      while (i_ < s_.size() && (is_digit(s_[i_]) || (s_[i_] == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))))
        ++i_;
      atoms.push_back({std::string(s_.substr(start, i_ - start)), Kind::ord});
      return;
    }
    // From here on the character lies behind the cursor, at i_ - 1.
    ++i_;
    switch (c) {
      case '+': atoms.push_back({"+", Kind::bin}); return;
      // The hyphen turns into the real minus sign U+2212, so later checks on finished text look
      // for that character as well as for the hyphen.
      case '-': atoms.push_back({"−", Kind::bin}); return;
      case '*': atoms.push_back({"∗", Kind::bin}); return;
      case '/': atoms.push_back({"/", Kind::bin}); return;
      case '=':
      case '<':
      case '>': atoms.push_back({std::string(1, c), Kind::rel}); return;
      case ',':
      case ';': atoms.push_back({std::string(1, c), Kind::punct}); return;
      case '(':
      case '[': atoms.push_back({std::string(1, c), Kind::open}); return;
      case ')':
      case ']': atoms.push_back({std::string(1, c), Kind::close}); return;
      case '\'': atoms.push_back({"′", Kind::ord}); return;
      case '~': atoms.push_back({" ", Kind::space}); return;
      default: break;
    }
    // One character, whole if it is UTF-8.
    const std::size_t len = char_length(s_, i_ - 1);
    atoms.push_back({std::string(s_.substr(i_ - 1, len)), Kind::ord});
    // The first byte was passed above, so only the rest of the sequence is left to skip.
    i_ += len - 1;
  }

  // Parses a command after its backslash.
  void command(Atoms& atoms) {
    ++i_;  // the backslash
    // A backslash that ends the text stays visible.
    if (i_ >= s_.size()) {
      atoms.push_back({"\\", Kind::ord});
      return;
    }
    if (!is_letter(s_[i_])) {
      const char c = s_[i_++];
      switch (c) {
        case ',':
        case ':':
        case ';':
        case ' ':
        case '>': atoms.push_back({" ", Kind::space}); return;
        // A negative space has no counterpart in text, and leaves nothing behind.
        case '!': return;
        case '{': atoms.push_back({"{", Kind::open}); return;
        case '}': atoms.push_back({"}", Kind::close}); return;
        case '|': atoms.push_back({"‖", Kind::ord}); return;
        // Full-width, so that it cannot be taken for the Markdown underscore.
        case '_': atoms.push_back({"＿", Kind::ord}); return;
        case '%':
        case '$':
        case '&':
        case '#': atoms.push_back({std::string(1, c), Kind::ord}); return;
        default: break;
      }
      // A backslash before any other character: the character, whole if it is UTF-8.
      const std::size_t len = char_length(s_, i_ - 1);
      // An unknown escape in ASCII keeps its backslash, so \@ stays \@; before any other character
      // the backslash is dropped.
      const bool ascii = static_cast<unsigned char>(c) < 0x80;
      atoms.push_back({(ascii ? "\\" : "") + std::string(s_.substr(i_ - 1, len)), Kind::ord});
      i_ += len - 1;
      return;
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && is_letter(s_[i_])) ++i_;
    // The name is the longest run of letters, as in TeX: \sinx is one unknown name, not \sin
    // followed by x.
    const std::string name(s_.substr(start, i_ - start));

    // Similar figures are written with ∽ in Chinese schools: \triangle ABC\sim\triangle DEF.
    if (name == "sim") {
      // Looks back only to the last relation or comma, so a triangle in an earlier statement does
      // not affect this one. When no figure is found the name goes on to the table and gives the
      // ordinary ∼.
      for (auto k = atoms.size(); k-- > 0 && atoms[k].kind != Kind::rel && atoms[k].kind != Kind::punct;) {
        if (atoms[k].text == "△" || atoms[k].text == "▱") {
          atoms.push_back({"∽", Kind::rel});
          return;
        }
      }
    }
    const auto& table = symbols();
    // The kind goes along with the text, which is how \sum later gets its limits in brackets and
    // \leq its spaces.
    if (const auto it = table.find(name); it != table.end()) {
      atoms.push_back({it->second.text, it->second.kind});
      return;
    }
    if (name == "frac" || name == "dfrac" || name == "tfrac" || name == "cfrac" || name == "sfrac" ||
        name == "nicefrac") {
      // Two statements, because each call moves the cursor: the numerator has to be read before
      // the denominator.
      const std::string num = join(argument(), false);
      const std::string den = join(argument(), false);
      // The numerator is bracketed only around a loose sign, the denominator unless it is a single
      // symbol or number: \frac{a+b}{2c} gives (a+b)/(2c), and \frac{2x}{3} gives 2x/3.
      const std::string n = has_loose_top_level(num) ? "(" + num + ")" : num;
      const std::string d = is_simple(den) ? den : "(" + den + ")";
      atoms.push_back({n + "/" + d, Kind::frac});
      return;
    }
    if (name == "binom" || name == "dbinom" || name == "tbinom") {
      const std::string n = join(argument(), false);
      const std::string k = join(argument(), false);
      // The comma and the brackets keep both parts apart, so they need no brackets of their own,
      // and the whole can be used as one factor.
      atoms.push_back({"C(" + n + ", " + k + ")", Kind::ord});
      return;
    }
    if (name == "sqrt") {
      std::string index;
      skip_spaces();
      if (i_ < s_.size() && s_[i_] == '[') {
        ++i_;
        Stop stop;
        // The flag makes seq stop at the ] of the index instead of reading it as a closing
        // bracket.
        index = join(seq(stop, true), true);
      }
      const std::string body = join(argument(), false);
      std::string root = "√";
      if (index == "3") root = "∛";
      else if (index == "4") root = "∜";
      else if (!index.empty()) root = script(index, true) + "√";
      // \sqrt{2} gives √2 and \sqrt{2x} gives √(2x), as √2x would leave open where the root ends.
      // The flag set next makes join bracket the root after a function name.
      atoms.push_back({root + (is_simple(body) ? body : "(" + body + ")"), Kind::ord});
      atoms.back().radical = true;
      return;
    }
    if (name == "text" || name == "textrm" || name == "textbf" || name == "textit" || name == "mbox" ||
        name == "textnormal" || name == "textsf" || name == "texttt" || name == "emph" || name == "textup" ||
        name == "textsl") {
      // Read as written, because seq would drop the spaces between the words.
      atoms.push_back({read_group_raw(), Kind::text});
      return;
    }
    if (name == "operatorname") {
      // \operatorname* sets its scripts as limits, as \max does.
      const bool limits = i_ < s_.size() && s_[i_] == '*';
      if (limits) ++i_;
      atoms.push_back({join(argument(), true), limits ? Kind::limits : Kind::func});
      return;
    }
    if (name == "mathop") {
      atoms.push_back({join(argument(), true), Kind::limits});
      return;
    }
    if (name == "mathrm" || name == "mathbf" || name == "mathit" || name == "mathsf" || name == "mathcal" ||
        name == "mathscr" || name == "mathtt" || name == "boldsymbol" || name == "bm" || name == "boxed" ||
        name == "cancel" || name == "mathfrak" || name == "fbox" || name == "xcancel" || name == "bcancel") {
      // The font or frame is dropped and the atoms are added one by one. Joined into a single atom
      // they would lose their kinds, and with them the spacing and brackets towards their
      // neighbours.
      append_all(atoms, argument());
      return;
    }
    if (name == "mathbb") {
      const std::string body = join(argument(), true);
      static const std::unordered_map<std::string, std::string> sets = {{"R", "ℝ"}, {"N", "ℕ"}, {"Z", "ℤ"},
                                                                        {"Q", "ℚ"}, {"C", "ℂ"}, {"P", "ℙ"}};
      const auto it = sets.find(body);
      // Only the six usual number sets are mapped; any other argument is shown as plain letters.
      atoms.push_back({it == sets.end() ? body : it->second, Kind::ord});
      return;
    }
    if (name == "left" || name == "right" || name == "middle") {
      skip_spaces();
      // A dot stands for a delimiter that is not drawn, so it is taken and nothing is written.
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        return;
      }
      Atoms delim;
      if (i_ < s_.size()) item(delim);
      for (auto& d : delim) {
        // A bar is an ordinary atom to item, since it does not show its side; here \left and
        // \right tell which it is. After \middle it stays as it was read.
        if (name == "left" && d.kind == Kind::ord) d.kind = Kind::open;
        if (name == "right" && d.kind == Kind::ord) d.kind = Kind::close;
        atoms.push_back(d);
      }
      return;
    }
    if (name == "big" || name == "Big" || name == "bigg" || name == "Bigg" || name == "bigl" || name == "bigr" ||
        name == "Bigl" || name == "Bigr" || name == "biggl" || name == "biggr" || name == "Biggl" || name == "Biggr" ||
        name == "displaystyle" || name == "textstyle" || name == "scriptstyle" || name == "limits" ||
        name == "nolimits" || name == "nonumber" || name == "notag" || name == "hline") {
      // These write nothing and read nothing, so the delimiter after \big is parsed as the next
      // atom. \limits has to leave no atom behind: in \sum\limits_{i} the script must still find ∑
      // as the last one.
      return;
    }
    if (name == "colorbox" || name == "textcolor") {
      // The first group names a colour and is thrown away; the second holds what is shown.
      read_group_raw();
      append_all(atoms, argument());
      return;
    }
    if (name == "hspace" || name == "vspace" || name == "phantom" || name == "hphantom" || name == "vphantom") {
      if (i_ < s_.size() && s_[i_] == '*') ++i_;
      read_group_raw();
      // Hidden or measured space becomes one space, whatever its size.
      atoms.push_back({" ", Kind::space});
      return;
    }
    if (name == "rule") {
      // Width and height are read only to get past them; left in place they would show up as text.
      read_group_raw();
      read_group_raw();
      atoms.push_back({BLANK, Kind::ord});
      return;
    }
    for (const auto sw : SWITCHES) {
      // A switch works on what follows it up to the end of the group, and that is parsed as usual:
      // {\bf x} gives x.
      if (sw == name) return;
    }
    if (name == "label" || name == "color") {
      read_group_raw();
      return;
    }
    if (name == "tag") {
      // Two spaces set the number off from the formula it labels.
      atoms.push_back({"  (" + read_group_raw() + ")", Kind::ord});
      return;
    }
    if (name == "vec" || name == "overrightarrow" || name == "overleftarrow" || name == "overleftrightarrow") {
      const std::string body = join(argument(), true);
      // The arrow is a combining character and goes once, after the whole body, so in \vec{AB} it
      // sits on the B. The accents further down are repeated for each character instead.
      const char* arrow = name == "overleftarrow" ? "\u20D6" : name == "overleftrightarrow" ? "\u20E1" : "\u20D7";
      atoms.push_back({body + arrow, Kind::ord});
      return;
    }
    if (name == "overarc" || name == "wideparen" || name == "overparen") {
      atoms.push_back({"⌒" + join(argument(), true), Kind::ord});
      return;
    }
    if (name == "underbrace" || name == "overbrace") {
      // The note under or over the brace follows the part it names, in brackets.
      Atoms body = argument();
      skip_spaces();
      const char mark = name == "underbrace" ? '_' : '^';
      if (i_ < s_.size() && s_[i_] == mark) {
        ++i_;
        const std::string note = join(argument(), false);
        atoms.push_back({join(body, false) + "（" + note + "）", Kind::ord});
        return;
      }
      append_all(atoms, std::move(body));
      return;
    }
    if (name == "bar" || name == "overline" || name == "hat" || name == "widehat" || name == "tilde" ||
        name == "widetilde" || name == "dot" || name == "ddot" || name == "underline" || name == "mathring" ||
        name == "check" || name == "breve" || name == "acute" || name == "grave") {
      const std::string body = join(argument(), true);
      // \underline{\quad}: a blank to fill in.
      if (name == "underline" && body.find_first_not_of(' ') == std::string::npos) {
        atoms.push_back({BLANK, Kind::ord});
        return;
      }
      const char* mark = name == "bar"                            ? "\u0304"
                         : name == "overline"                     ? "\u0305"
                         : name == "hat" || name == "widehat"     ? "\u0302"
                         : name == "tilde" || name == "widetilde" ? "\u0303"
                         : name == "dot"                          ? "\u0307"
                         : name == "ddot"                         ? "\u0308"
                         : name == "mathring"                     ? "\u030A"
                         : name == "check"                        ? "\u030C"
                         : name == "breve"                        ? "\u0306"
                         : name == "acute"                        ? "\u0301"
                         : name == "grave"                        ? "\u0300"
                                                                  : "\u0332";
      // A mark over several characters goes over each of them.
      std::string marked;
      for (const auto cp : code_points(body)) {
        append_utf8(marked, cp);
        // Spaces stay bare, as a mark on one would float between the letters.
        if (cp != ' ') marked += mark;
      }
      atoms.push_back({marked, Kind::ord});
      return;
    }
    if (name == "not") {
      Atoms next;
      skip_spaces();
      if (i_ < s_.size()) item(next);
      for (auto& a : next) {
        // The two common cases have a character of their own; others get a stroke laid over the
        // sign. The atom keeps its kind, so a negated relation is spaced like the relation.
        if (a.text == "=") a.text = "≠";
        else if (a.text == "∈") a.text = "∉";
        else a.text += "\u0338";
        atoms.push_back(a);
      }
      return;
    }
    if (name == "pmod") {
      atoms.push_back({"(mod " + join(argument(), false) + ")", Kind::ord});
      return;
    }
    if (name == "mod") {
      // Reads no argument: what follows is parsed as the next atoms, and the relation's spaces
      // give a mod n.
      atoms.push_back({"mod", Kind::rel});
      return;
    }
    if (name == "overset" || name == "stackrel") {
      // What goes above is the first argument and the base the second, so they must be read in
      // this order.
      const std::string over = join(argument(), true);
      Atoms base = argument();
      // An arc over a name (arc AB), a condition over an equals sign or an arrow (=△=, —MnO₂→).
      if (over == "⌒") {
        atoms.push_back({"⌒" + join(base, true), Kind::ord});
        return;
      }
      if (base.size() == 1 && base[0].kind == Kind::rel && !over.empty()) {
        if (const std::string marked = over_sign(base[0].text, {over}); !marked.empty()) {
          atoms.push_back({marked, Kind::rel});
          return;
        }
      }
      if (base.size() == 1 && base[0].kind == Kind::rel) {
        // A relation that over_sign does not take carries its note as a superscript and keeps its
        // kind for the spacing: \overset{def}{\equiv} gives ≡ᵈᵉᶠ.
        base[0].text = base[0].text + script(over, true);
        atoms.push_back(base[0]);
      } else {
        atoms.push_back({join(base, false) + script(over, true), Kind::ord});
      }
      return;
    }
    if (name == "underset") {
      const std::string under = join(argument(), true);
      atoms.push_back({join(argument(), false) + script(under, false), Kind::ord});
      return;
    }
    if (name == "xrightarrow" || name == "xleftarrow" || name == "xlongequal" || name == "xrightleftharpoons") {
      // What stands under the sign ([...]) and over it ({...}): both kept, over first.
      std::string under;
      skip_spaces();
      if (i_ < s_.size() && s_[i_] == '[') {
        ++i_;
        Stop stop;
        under = join(seq(stop, true), true);
      }
      const std::string over = join(argument(), true);
      const char* sign = name == "xrightarrow" ? "→" : name == "xleftarrow" ? "←" : name == "xlongequal" ? "=" : "⇌";
      // The source gives the lower text first, but over_sign is handed the upper one first. With
      // both missing the bare sign is written.
      atoms.push_back({over_sign(sign, {over, under}), Kind::rel});
      return;
    }
    if (name == "ce") {
      // Read raw, because the rules differ: in a formula a digit after a letter is a subscript and
      // a hyphen may be a charge, which item would already have changed.
      atoms.push_back({chemistry(read_group_raw()), Kind::ord});
      return;
    }
    if (name == "SI" || name == "qty" || name == "si" || name == "unit" || name == "num" || name == "ang") {
      skip_spaces();
      // Formatting options in brackets do not affect the text and are skipped.
      if (i_ < s_.size() && s_[i_] == '[') skip_until(']');
      std::string text;
      if (name == "SI" || name == "qty") {
        text = quantity_number(read_group_raw());
        const std::string unit = quantity_unit(read_group_raw());
        // A unit is set off by a space, except one that begins with a degree sign or is a percent
        // sign: 5 m but 30° and 20%. The single character ℃ begins differently and does get the
        // space.
        if (!unit.empty()) text += (unit.starts_with("°") || unit == "%" ? "" : " ") + unit;
      } else if (name == "num") {
        text = quantity_number(read_group_raw());
      } else if (name == "ang") {
        text = quantity_number(read_group_raw()) + "°";
      } else {
        text = quantity_unit(read_group_raw());
      }
      atoms.push_back({text, Kind::ord});
      return;
    }
    if (name == "begin") {
      environment(atoms);
      return;
    }
    // Unknown: never shown as \name. Its arguments' text stands for it, or, without arguments, its
    // name as a function's (\sgn x, \Var X).
    const std::size_t at = i_;
    skip_spaces();
    if (i_ < s_.size() && s_[i_] == '[') {
      ++i_;
      Stop stop;
      seq(stop, true);
      skip_spaces();
    }
    if (i_ >= s_.size() || s_[i_] != '{') {
      i_ = at;
      atoms.push_back({name, Kind::func});
      return;
    }
    std::string text;
    while (i_ < s_.size() && s_[i_] == '{') {
      // Parsed like any argument, so commands inside an unknown one are still rendered; several
      // parts are set apart by a space.
      const std::string part = join(argument(), false);
      if (!text.empty() && !part.empty()) text += ' ';
      text += part;
      const std::size_t after = i_;
      skip_spaces();
      if (i_ >= s_.size() || s_[i_] != '{') i_ = after;
    }
    atoms.push_back({text, Kind::ord});
  }

  // Renders a piece of math found inside a command's argument, one level deeper.
  std::string math_text(std::string_view math) const {
    // The depth has to be handed on: \ce can hold math that holds \ce again, and a parser that
    // started from zero would let such nesting recurse without a limit.
    Parser inner(math, depth_ + 1);
    Stop stop = Stop::eof;
    return join(inner.seq(stop), false);
  }

  // Reads the group in brackets that opens at r[k] as chemistry; nothing when none opens there.
  std::string chemistry_bracket(std::string_view r, std::size_t& k) const {
    // k moves past the group, or stays when none opens, so two calls in a row read the text over
    // an arrow and then the text under it. Inner brackets are counted, and an unclosed group runs
    // to the end.
    if (k >= r.size() || r[k] != '[') return {};
    int depth = 0;
    const std::size_t start = k;
    for (; k < r.size(); ++k) {
      if (r[k] == '[') ++depth;
      if (r[k] == ']' && --depth == 0) {
        ++k;
        // This parser serves only to carry the depth; chemistry reads its argument and not the
        // parser's own text. For [ab] at 0, k ends at 4 and the length 4 - 0 - 2 leaves ab.
        return Parser(r, depth_ + 1).chemistry(r.substr(start + 1, k - start - 2));
      }
    }
    return Parser(r, depth_ + 1).chemistry(r.substr(start + 1));
  }

  // Renders an mhchem formula or equation (\ce{...}): 2H2O as 2H₂O, SO4^2- as SO₄²⁻, -> as →,
  // ->[\Delta] as —Δ→, a lone ^ as ↑ (a gas) and a lone v as ↓ (a precipitate).
  std::string chemistry(std::string_view r) const {
    // Beyond the limit the inner text is dropped, which ends the recursion between this method,
    // chemistry_bracket and math_text.
    if (depth_ >= MAX_NESTING) return {};
    // The first match wins, so a longer spelling must stand before one it begins with: with <-
    // ahead of <->, the latter would give ← and a stray >.
    static constexpr std::pair<std::string_view, std::string_view> ARROWS[] = {
        {"<=>>", "⇌"}, {"<<=>", "⇌"}, {"<=>", "⇌"}, {"<-->", "⇄"}, {"<->", "↔"}, {"->", "→"}, {"<-", "←"}};
    std::string out;
    bool formula = false;  // the last thing written belongs to a formula: a digit now is a subscript
    // True when only spaces or the ends of the text surround r[k]; this tells a gas or precipitate
    // mark from a script or a letter.
    const auto lone = [&](std::size_t k) {
      return (k == 0 || r[k - 1] == ' ') && (k + 1 >= r.size() || r[k + 1] == ' ');
    };
    // Returns the end of the group that opens at r[k] with open, or k when none does.
    const auto group_end = [&](std::size_t k, char open, char close) {
      // Escaped braces are stepped over, and a group left open reaches to the end of the text.
      // Returning k itself for no group lets callers test for one by comparing.
      if (k >= r.size() || r[k] != open) return k;
      int depth = 0;
      for (std::size_t e = k; e < r.size(); ++e) {
        if (r[e] == '\\') {
          ++e;
          continue;
        }
        if (r[e] == open) ++depth;
        if (r[e] == close && --depth == 0) return e + 1;
      }
      return r.size();
    };
    for (std::size_t i = 0; i < r.size();) {
      bool arrow = false;
      // Arrows are tried before any single character, so that the - of -> is not taken for a bond
      // or a charge.
      for (const auto& [spelling, sign] : ARROWS) {
        if (!r.substr(i).starts_with(spelling)) continue;
        i += spelling.size();
        const std::string over = chemistry_bracket(r, i);
        const std::string under = chemistry_bracket(r, i);
        out += over_sign(sign, {over, under});
        formula = false;
        arrow = true;
        break;
      }
      if (arrow) continue;
      const char c = r[i];
      if (c == ' ' || c == '~') {
        // Runs of spaces shrink to one. A space also ends the formula, so in H2 + 2O2 the 2 before
        // O is a coefficient and stays full size.
        if (!out.empty() && out.back() != ' ') out += ' ';
        formula = false;
        ++i;
      } else if ((c == '^' || c == 'v') && lone(i)) {
        out += c == '^' ? "↑" : "↓";
        ++i;
      } else if (c == '^' || c == '_') {
        // A charge or a script: ^2+, ^{2-}, ^-, _{(aq)}.
        std::size_t e = ++i;
        std::string text;
        if (e < r.size() && r[e] == '{') {
          e = group_end(e, '{', '}');
          // The braces are cut off: {2-} has length 4, minus 2 leaves 2-. When the closing one is
          // missing only 1 is taken off, so the last character is not lost.
          text = math_text(r.substr(i + 1, e - i - (e <= r.size() && r[e - 1] == '}' ? 2 : 1)));
        } else if (e < r.size() && r[e] == '\\') {
          ++e;
          const std::size_t name = e;
          while (e < r.size() && is_letter(r[e])) ++e;
          // For a command that is not letters, such as \% or \,, the one character after the
          // backslash is the whole name.
          if (e == name && e < r.size()) e += char_length(r, e);
          text = math_text(r.substr(i, e - i));  // 170^\circ
        } else {
          while (e < r.size() && is_digit(r[e])) ++e;
          // A charge is digits and then at most one sign: SO4^2- takes 2- and gives SO₄²⁻. With no
          // digits, the sign alone is the script.
          if (e < r.size() && (r[e] == '+' || r[e] == '-')) ++e;
          if (e == i && e < r.size()) e += char_length(r, e);  // one character, whole if it is UTF-8
          text = r.substr(i, e - i);
        }
        out += script(text, c == '^');
        formula = true;
        i = e;
      } else if (is_digit(c)) {
        std::size_t e = i;
        while (e < r.size() && is_digit(r[e])) ++e;
        const std::string digits(r.substr(i, e - i));
        // In 2H2O the first 2 comes before any element and is a coefficient; the second follows H
        // and is lowered.
        out += formula ? script(digits, false) : digits;
        i = e;
      } else if ((c == '+' || c == '-') && formula &&
                 (i + 1 >= r.size() || r[i + 1] == ' ' || r[i + 1] == ')' || r[i + 1] == ']' || r[i + 1] == '}')) {
        out += c == '+' ? "⁺" : "⁻";
        ++i;
      } else if (c == '*' || (c == '.' && formula && i + 1 < r.size() && (is_digit(r[i + 1]) || is_letter(r[i + 1])))) {
        out += "·";  // water of crystallisation: CuSO4*5H2O
        // What follows the dot is a new formula with its own coefficient, so the 5 in CuSO4*5H2O
        // must not be lowered.
        formula = false;
        ++i;
      } else if (c == '\\') {
        std::size_t e = i + 1;
        if (e < r.size() && is_letter(r[e])) {
          while (e < r.size() && is_letter(r[e])) ++e;
        } else if (e < r.size()) {
          e += char_length(r, e);
        }
        // Takes all brace groups that follow directly, so a command with several arguments reaches
        // math_text complete.
        for (std::size_t g = group_end(e, '{', '}'); g != e; g = group_end(e, '{', '}')) e = g;
        out += math_text(r.substr(i, e - i));
        formula = false;
        i = e;
      } else if (c == '{') {
        const std::size_t e = group_end(i, '{', '}');
        out += Parser(r, depth_ + 1).chemistry(r.substr(i + 1, e - i - (r[e - 1] == '}' && e - i >= 2 ? 2 : 1)));
        // A digit after the group counts the group, as after a bracket, and is lowered.
        formula = true;
        i = e;
      } else if (c == '$') {
        const std::size_t close = r.find('$', i + 1);
        // An unclosed $ makes the rest of the text math.
        const std::size_t e = close == std::string_view::npos ? r.size() : close;
        out += math_text(r.substr(i + 1, e - i - 1));
        formula = false;
        i = e == r.size() ? e : e + 1;
      } else if (is_letter(c) || c == ')' || c == ']') {
        // A closing bracket counts like an element: the 2 in Ca(OH)2 becomes a subscript. An
        // opening one falls to the last branch and does not.
        out += c;
        formula = true;
        ++i;
      } else {
        const std::size_t len = char_length(r, i);
        out.append(r.substr(i, len));
        formula = false;
        i += len;
      }
    }
    trim_right(out);
    return out;
  }

  // Renders the number of a quantity (\SI{3e8}{...}, \num{1.6e-19}): 3×10⁸, 1.6×10⁻¹⁹.
  std::string quantity_number(std::string_view raw) const {
    std::string t;
    // Spaces that group digits are taken out, so 1 000 gives 1000.
    for (const char c : raw) {
      if (c != ' ') t += c;
    }
    // The space after \pm ends the command name even if a letter follows. The replacement holds no
    // +- itself, so searching on from the same place comes to an end.
    for (std::size_t at = t.find("+-"); at != std::string::npos; at = t.find("+-", at)) t.replace(at, 2, "\\pm ");
    // k starts at 1 and stops before the last character, so both neighbours exist. A digit is
    // required before the e and after it, or after its sign, which keeps letters in command names
    // from passing as exponents.
    for (std::size_t k = 1; k + 1 < t.size(); ++k) {
      if ((t[k] == 'e' || t[k] == 'E') && is_digit(t[k - 1]) &&
          (is_digit(t[k + 1]) || ((t[k + 1] == '-' || t[k + 1] == '+') && k + 2 < t.size() && is_digit(t[k + 2])))) {
        std::string exponent = t.substr(k + 1);
        // For 1.6e-19 the e is at 3, the exponent is -19 and the result is 1.6×10⁻¹⁹; a plus is
        // dropped, so 1e+3 ends in 10³.
        if (exponent[0] == '+') exponent.erase(0, 1);
        return math_text(t.substr(0, k)) + "×10" + script(exponent, true);
      }
    }
    return math_text(t);
  }

  // Renders the unit of a quantity, as macros (\metre\per\second\squared: m/s²) or as written
  // (m/s^2, kg.m^{-3}: m/s², kg·m⁻³).
  std::string quantity_unit(std::string_view raw) const {
    static const std::unordered_map<std::string_view, std::string_view> units = {
        {"metre", "m"},         {"meter", "m"},         {"second", "s"},
        {"gram", "g"},          {"kilogram", "kg"},     {"ampere", "A"},
        {"kelvin", "K"},        {"mole", "mol"},        {"candela", "cd"},
        {"newton", "N"},        {"joule", "J"},         {"watt", "W"},
        {"pascal", "Pa"},       {"volt", "V"},          {"ohm", "Ω"},
        {"hertz", "Hz"},        {"coulomb", "C"},       {"litre", "L"},
        {"liter", "L"},         {"tesla", "T"},         {"farad", "F"},
        {"henry", "H"},         {"weber", "Wb"},        {"siemens", "S"},
        {"electronvolt", "eV"}, {"degreeCelsius", "℃"}, {"celsius", "℃"},
        {"degree", "°"},        {"percent", "%"},       {"minute", "min"},
        {"hour", "h"},          {"day", "d"},           {"bar", "bar"},
        {"arcminute", "′"},     {"arcsecond", "″"},     {"radian", "rad"},
        {"becquerel", "Bq"},    {"gray", "Gy"},         {"lumen", "lm"},
        {"lux", "lx"},          {"dalton", "Da"},       {"astronomicalunit", "au"}};
    static const std::unordered_map<std::string_view, std::string_view> prefixes = {
        {"kilo", "k"}, {"mega", "M"}, {"giga", "G"},  {"tera", "T"},  {"milli", "m"}, {"micro", "μ"},
        {"nano", "n"}, {"pico", "p"}, {"femto", "f"}, {"centi", "c"}, {"deci", "d"},  {"hecto", "h"}};
    if (raw.find('\\') == std::string_view::npos) {
      std::string t;
      for (const char c : raw) {
        if (c == '.' || c == '~' || c == ' ') {
          // Separators in a row count once and leading ones not at all. The space after \cdot
          // keeps it apart from the unit: kg.m^{-3} becomes kg\cdot m^{-3} and then kg·m⁻³.
          if (!t.empty() && !t.ends_with("\\cdot ")) t += "\\cdot ";
        } else {
          t += c;
        }
      }
      return math_text(t);
    }
    // Prefix, power and per wait here for the unit they belong to, while \squared and \cubed are
    // written at once behind the unit before them. \kilo\metre\per\second\squared first gives km,
    // then /s and then ², so km/s².
    std::string out, prefix, power;
    bool per = false;
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] != '\\') {
        if (raw[i] != ' ') out += raw[i] == '.' || raw[i] == '~' ? std::string("·") : std::string(1, raw[i]);
        ++i;
        continue;
      }
      std::size_t e = i + 1;
      while (e < raw.size() && is_letter(raw[e])) ++e;
      const std::string_view name = raw.substr(i + 1, e - i - 1);
      i = e;
      if (name == "per") {
        per = true;
      } else if (name == "square" || name == "cubic") {
        power = name == "square" ? "²" : "³";
      } else if (name == "squared" || name == "cubed") {
        out += name == "squared" ? "²" : "³";
      } else if (name == "tothe" || name == "raiseto") {
        // A parser over the rest is used just to read the brace group; its cursor tells how many
        // bytes that took, and i moves on by as many.
        Parser arg(raw.substr(i), depth_ + 1);
        const std::string exponent = arg.read_group_raw();
        i += arg.i_;
        // \tothe raises the unit already written, \raiseto the one still to come.
        if (name == "tothe") out += script(exponent, true);
        else power = script(exponent, true);
      } else if (const auto p = prefixes.find(name); p != prefixes.end()) {
        prefix += p->second;
      } else {
        const auto u = units.find(name);
        if (!out.empty()) out += per ? "/" : "·";
        // A macro that is not in the table is shown by its name, so no unit disappears.
        out += prefix + std::string(u == units.end() ? name : u->second) + power;
        prefix.clear();
        power.clear();
        per = false;
      }
    }
    return out;
  }

  // Takes the atoms by value, so a fresh argument can be handed over and moved without copying its
  // strings.
  static void append_all(Atoms& atoms, Atoms more) {
    for (auto& a : more) atoms.push_back(std::move(a));
  }

  // Parses \begin{name}...\end{name}: cases and matrices on one line, aligned rows one per line.
  void environment(Atoms& atoms) {
    std::string name = read_group_raw();
    // The starred forms differ only in numbering and are treated alike.
    if (!name.empty() && name.back() == '*') name.pop_back();
    // The column layout, and for alignat the number of columns, is read here; otherwise it would
    // appear as part of the first cell.
    if (name == "array" || name == "tabular") read_group_raw();
    if (name == "alignat") read_group_raw();
    const bool rows_as_lines = name == "aligned" || name == "align" || name == "gather" || name == "gathered" ||
                               name == "split" || name == "eqnarray" || name == "multline" || name == "alignat" ||
                               name == "alignedat" || name == "flalign" || name == "equation";
    // Lets seq accept \end; it goes down again after the loop, so nested environments each wait
    // for their own.
    ++env_depth_;
    std::vector<std::vector<std::string>> rows(1);
    Atoms line;
    for (;;) {
      Stop stop = Stop::eof;
      Atoms cell = seq(stop);
      if (rows_as_lines) {
        // In aligned rows & marks only a position, so the cells are gathered and joined as one
        // row. That way a relation at the start of a cell, as in a &= b, still sees what stands
        // before it and gets its spaces.
        append_all(line, std::move(cell));
      } else {
        rows.back().push_back(join(cell, false));
      }
      if (stop == Stop::cell) continue;
      if (rows_as_lines) {
        rows.back().push_back(join(line, false));
        line.clear();
      }
      if (stop == Stop::row) {
        rows.emplace_back();
        continue;
      }
      // Besides \end, a stray closing brace or the end of the text finishes the environment, so
      // one left open still shows the rows read so far.
      break;
    }
    --env_depth_;
    // A row break before \end leaves an empty row.
    while (!rows.empty() && (rows.back().empty() || (rows.back().size() == 1 && rows.back()[0].empty())))
      rows.pop_back();

    std::vector<std::string> written;
    for (const auto& cells : rows) {
      std::string row;
      for (std::size_t k = 0; k < cells.size(); ++k) {
        if (k > 0) {
          // Authors often write the comma themselves, as in x, & x>0; only a space is added then,
          // in place of a second comma.
          const bool comma = !row.empty() && (row.back() == ',' || row.ends_with("，"));
          row += comma ? " " : ", ";
        }
        row += cells[k];
      }
      written.push_back(row);
    }
    std::string text;
    const auto joined = [&](const std::string& sep) {
      std::string out;
      for (std::size_t k = 0; k < written.size(); ++k) out += (k > 0 ? sep : "") + written[k];
      return out;
    };
    if (rows_as_lines) {
      for (std::size_t k = 0; k < written.size(); ++k) {
        // Rows stay separate atoms here, and the join of the enclosing row turns the break into a
        // line end and trims the spaces before it.
        if (k > 0) atoms.push_back({"", Kind::row});
        atoms.push_back({written[k], Kind::ord});
      }
      return;
    }
    if (name == "cases" || name == "dcases" || name == "rcases") {
      // A two-line cases with x, & x>0 and -x, & x<0 gives { x, x > 0；−x, x < 0 }. The full-width
      // semicolon divides the cases, as commas already divide a value from its condition.
      text = "{ " + joined("；") + " }";
    } else if (name == "pmatrix") {
      text = "(" + joined("; ") + ")";
    } else if (name == "bmatrix") {
      text = "[" + joined("; ") + "]";
    } else if (name == "Bmatrix") {
      text = "{" + joined("; ") + "}";
    } else if (name == "vmatrix") {
      text = "|" + joined("; ") + "|";
    } else if (name == "Vmatrix") {
      text = "‖" + joined("; ") + "‖";
    } else {
      // An array or an environment with another name has no brackets to show; its rows still get
      // their semicolons.
      text = joined("; ");
    }
    atoms.push_back({text, Kind::ord});
  }

  std::string_view s_;
  // Next byte to read; it goes backwards only where an unknown command gives back what it looked
  // at.
  std::size_t i_ = 0;
  // Environments open in this parser; a nested Parser starts again at 0.
  int env_depth_ = 0;
  int depth_ = 0;
};

}  // namespace

// Knows the symbols and SPECIAL and nothing else, so a branch added to Parser::command stays
// unknown here until its name joins that list. Some names, such as qty or rule, are rendered in
// math and still give false.
bool latex_command_known(std::string_view name) {
  if (symbols().count(name) > 0) return true;
  for (const auto special : SPECIAL) {
    if (special == name) return true;
  }
  return false;
}

std::string latex_to_text(std::string_view math) {
  Parser parser(math);
  // The pieces between stops are collected in one row and joined once at the end, so spacing and
  // brackets also work across a stray & or brace.
  Atoms all;
  for (;;) {
    Stop stop = Stop::eof;
    Atoms part = parser.seq(stop);
    for (auto& a : part) all.push_back(std::move(a));
    // Each other way to stop has consumed its character, so the loop moves forward and reaches the
    // end.
    if (stop == Stop::eof) break;
    if (stop == Stop::row) all.push_back({"", Kind::row});
    // A stray closing brace stays visible; a stray & is an alignment mark and goes.
    if (stop == Stop::brace) all.push_back({"}", Kind::ord});
  }
  // A backtick or tilde from \text could open inline code, or a code fence on a formula's own line.
  std::string text = join(all, false);
  std::string out;
  // Going byte by byte is enough: both characters are ASCII, and no byte of a longer UTF-8
  // sequence can equal them.
  for (const char c : text) {
    if (c == '`') out += "｀";
    else if (c == '~') out += "～";
    else out += c;
  }
  return out;
}

}  // namespace kestova
