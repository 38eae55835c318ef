// The command line: --version and --help answer before anything starts; no argument runs the
// program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestova {

// What the command line asked for: the texts for standard output and standard error, and the
// exit status.
struct CommandLineAnswer {
  std::string out;
  std::string err;
  int status = 0;
};

// Returns the help: what the program does, its settings, where the full guide is.
std::string help_text();

// Answers the arguments that follow the program name: the version, the help, or the help and
// status 2 for anything else; nothing when there are none and the program runs.
std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string_view>& args);

// Prints the answer's texts and returns its exit status.
int print_command_line_answer(const CommandLineAnswer& answer);

}  // namespace kestova
