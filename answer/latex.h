// LaTeX math as plain Unicode text, for a chat that shows LaTeX raw.
#pragma once

#include <string>
#include <string_view>

namespace kestova {

// Renders the body of one math span (without its $ or \( delimiters) as Unicode text: fractions
// as a/b with brackets only where the meaning needs them, scripts in Unicode when every character
// has a form and as ^(...) or _(...) otherwise, symbols, environments (cases and matrices on one
// line, aligned rows one per line), chemistry (\ce) and quantities (\SI). No command reaches the
// text as \name: an unknown one gives its arguments' text, or its name when it has none.
std::string latex_to_text(std::string_view math);

// Tells whether name (without its backslash) is a command latex_to_text renders.
bool latex_command_known(std::string_view name);

}  // namespace kestova
