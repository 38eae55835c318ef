#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/console.h"

namespace kestova {
namespace {

struct ArgumentsCase {
  const char* name;
  std::vector<std::string_view> args;
};

class AnswersTheCommandLine : public ::testing::TestWithParam<ArgumentsCase> {};

TEST(CommandLine, WithoutArgumentsLetsTheProgramRun) { EXPECT_FALSE(answer_command_line({}).has_value()); }

TEST(CommandLine, VersionPrintsTheBuildVersionAndSucceeds) {
  for (const char* option : {"--version", "-V", "-v"}) {
    const auto answer = answer_command_line({option});
    ASSERT_TRUE(answer.has_value()) << option;
    EXPECT_EQ(answer->out, std::string("kestova ") + CLIENT_VERSION + "\n") << option;
    EXPECT_EQ(answer->err, "");
    EXPECT_EQ(answer->status, 0);
  }
}

TEST(CommandLine, HelpPrintsTheHelpOnStandardOutputAndSucceeds) {
  for (const char* option : {"--help", "-h"}) {
    const auto answer = answer_command_line({option});
    ASSERT_TRUE(answer.has_value()) << option;
    EXPECT_EQ(answer->out, help_text()) << option;
    EXPECT_EQ(answer->err, "");
    EXPECT_EQ(answer->status, 0);
  }
}

TEST(CommandLine, HelpNamesTheVersionTheHotkeyEverySettingAndTheReadme) {
  const std::string help = help_text();
  for (const std::string& part : {std::string("Kestova ") + CLIENT_VERSION, std::string("Alt+Q"),
                                  std::string("VLM_API_KEY"), std::string("VLM_BASE_URL"), std::string("VLM_MODEL"),
                                  std::string("VLM_EXTRA_BODY"), std::string("KESTOVA_ADD_HOTKEY"),
                                  std::string("DO_NOT_TRACK"), std::string("--version"), std::string("README.md")}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
}

// Anything but exactly one --version or --help is a usage error: the help on standard error, the
// arguments named, status 2, and no run.
TEST_P(AnswersTheCommandLine, WithTheHelpAndStatusTwo) {
  const ArgumentsCase& c = GetParam();
  const auto answer = answer_command_line(c.args);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 2);
  EXPECT_EQ(answer->out, "");
  EXPECT_NE(answer->err.find(help_text()), std::string::npos);
  for (const std::string_view arg : c.args) EXPECT_NE(answer->err.find(std::string(arg)), std::string::npos) << arg;
}

INSTANTIATE_TEST_SUITE_P(
    UnknownArguments, AnswersTheCommandLine,
    ::testing::Values(ArgumentsCase{"ShortHelpWithAValue", {"-h", "x"}},
                      ArgumentsCase{"ShortVersionTwice", {"-v", "-V"}}, ArgumentsCase{"UpperCase", {"--VERSION"}},
                      ArgumentsCase{"WithoutDashes", {"version"}}, ArgumentsCase{"EmptyArgument", {""}},
                      ArgumentsCase{"VersionWithValue", {"--version=1"}},
                      ArgumentsCase{"TwoKnownOptions", {"--version", "--help"}},
                      ArgumentsCase{"KnownOptionAndExtra", {"--help", "now"}}, ArgumentsCase{"WindowsStyle", {"/?"}}),
    [](const ::testing::TestParamInfo<ArgumentsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestova
