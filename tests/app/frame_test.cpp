#include "app/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/app/stdio_capture.h"

namespace kestova {
namespace {

using testing::CapturedStdout;
using testing::EmptyStdin;
using ::testing::ElementsAreArray;

const char* const READY = "已就绪：按 ALT+Q 截取屏幕左半边并提问，答案发送至微信。";
const char* const PROMPT = "按回车退出…";

// Splits console output into messages without their stamps; the unfinished tail (the prompt)
// comes last as it stands.
std::vector<std::string> messages(const std::string& text) {
  static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const bool whole = end != std::string::npos;
    std::string line = text.substr(at, whole ? end - at : std::string::npos);
    at = whole ? end + 1 : text.size();
    out.push_back(whole ? std::regex_replace(line, stamp, "") : line);
  }
  return out;
}

enum class Listener { NotReached, Returns, ThrowsStd, ThrowsOther };

struct EndCase {
  const char* what;
  bool prepared;
  Listener listener;
  std::vector<std::string> console;
};

class RunFrame : public ::testing::TestWithParam<EndCase> {};

TEST_P(RunFrame, EndsTheRunInEachOfItsWays) {
  const EndCase& c = GetParam();
  int callback_calls = 0;
  int listens = 0;
  EmptyStdin in;
  CapturedStdout out;
  run_frame(
      [&]() -> HotkeyCallback {
        if (!c.prepared) return {};
        return [&] { ++callback_calls; };
      },
      [&](const HotkeyCallback& on_hotkey) {
        ++listens;
        on_hotkey();  // the listener is handed the callback that the preparation returned
        if (c.listener == Listener::ThrowsStd) throw std::runtime_error("无法连接 X 显示：未设置 DISPLAY 环境变量");
        if (c.listener == Listener::ThrowsOther) throw 42;
      });
  EXPECT_THAT(messages(out.text()), ElementsAreArray(c.console)) << c.what;
  EXPECT_EQ(listens, c.prepared ? 1 : 0);
  EXPECT_EQ(callback_calls, listens);
}

INSTANTIATE_TEST_SUITE_P(
    ThreeWaysToEnd, RunFrame,
    ::testing::Values(
        EndCase{"preparation failed: the frame adds nothing", false, Listener::NotReached, {BANNER}},
        EndCase{"listener returned: no line after the ready line", true, Listener::Returns, {BANNER, READY}},
        EndCase{"listener failed: failure line after the ready line, then the prompt",
                true,
                Listener::ThrowsStd,
                {BANNER, READY, "[失败] 热键注册失败: 无法连接 X 显示：未设置 DISPLAY 环境变量", PROMPT}},
        EndCase{"listener failed without a message",
                true,
                Listener::ThrowsOther,
                {BANNER, READY, "[失败] 热键注册失败: 未知错误", PROMPT}}));

TEST(ReadyMessage, ShowsTheHotkeyUpperCased) {
  EXPECT_EQ(ready_message(), READY);
  EXPECT_EQ(ready_message("Alt+Q"), READY);
  EXPECT_EQ(ready_message("Ctrl+Shift+PageUp"), "已就绪：按 CTRL+SHIFT+PAGEUP 截取屏幕左半边并提问，答案发送至微信。");
}

TEST(RunFrame, ShowsTheChosenChordInTheReadyLine) {
  EmptyStdin in;
  CapturedStdout out;
  run_frame([]() -> HotkeyCallback { return [] {}; }, [](const HotkeyCallback&) {}, "Win+F5");
  EXPECT_THAT(messages(out.text()), ElementsAreArray({std::string(BANNER),
                                                      std::string("已就绪：按 WIN+F5 截取屏幕左半边并提问，答案发送至微信。")}));
}

}  // namespace
}  // namespace kestova
