#include "app/link_console.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/qr.h"
#include "wechat/bot.h"

namespace kestova {
namespace {

// A console whose input is scripted: each read takes the next line, none left ends the input.
struct ScriptedConsole {
  std::vector<std::string> lines;
  std::vector<std::vector<std::string>> writes;  // of several lines at once
  std::deque<std::string> input;
  int attention = 0;
  int renewed = 0;

  LinkConsoleIo io(std::string note = {}) {
    LinkConsoleIo io;
    io.log = [this](const std::string& line) { lines.push_back(line); };
    io.log_lines = [this](const std::vector<std::string>& several) { writes.push_back(several); };
    io.read_line = [this](std::string& line) {
      if (input.empty()) return false;
      line = input.front();
      input.pop_front();
      return true;
    };
    io.call_attention = [this] { ++attention; };
    io.qr_console = [] { return QrConsole{[] { return 0; }, [](int, int) {}, [] { return false; }}; };
    io.renewed = [this] { ++renewed; };
    io.hotkey = "Ctrl+Alt+A";
    io.note = std::move(note);
    return io;
  }
};

TEST(LinkConsole, EveryStepOfTheLinkHasItsLine) {
  const struct {
    LinkEvent event;
    const char* line;
  } cases[] = {
      {LinkEvent::fetching_code, "正在获取微信登录二维码…"},
      {LinkEvent::code_expired, "二维码已过期，正在获取新的二维码…"},
      {LinkEvent::code_unconfirmed, "二维码 5 分钟内未被确认，正在获取新的二维码…"},
      {LinkEvent::scanned, "已扫码，请在手机上确认登录"},
      {LinkEvent::confirmed, "微信登录成功。"},
      {LinkEvent::awaiting_first_message, "请现在用微信给该机器人发任意一条消息（发一次即可，用于获得发送权限）…"},
      {LinkEvent::linked, "已获得发送权限，就绪。"},
      {LinkEvent::renewal_begins, "微信会话已过期，请重新扫码连接（热键照常可用，解答会在连接后补发）"},
      {LinkEvent::renewal_stopped, NO_CONSOLE_INPUT_TEXT},
  };
  for (const auto& c : cases) {
    ScriptedConsole console;
    LinkConsole view(console.io());
    view.event(c.event);
    EXPECT_EQ(console.lines, std::vector<std::string>{c.line});
  }
  ScriptedConsole console;
  LinkConsole view(console.io());
  view.event(LinkEvent::renewed);
  EXPECT_TRUE(console.lines.empty()) << "a renewal is told by the lines around it";
  EXPECT_EQ(console.renewed, 1);
}

TEST(LinkConsole, ACodeIsOneWriteOfLogLinesUnderItsHeadingAndARenewalCallsTheUserBack) {
  ScriptedConsole console;
  LinkConsole view(console.io());
  view.show_code("https://liteapp.weixin.qq.com/q/7GiQu1", false);
  std::vector<std::string> code{"请用微信扫描下方二维码:"};
  for (const auto& line : qr_render(qr_encode("https://liteapp.weixin.qq.com/q/7GiQu1"))) code.push_back("  " + line);
  EXPECT_EQ(console.writes, std::vector<std::vector<std::string>>{code});
  EXPECT_TRUE(console.lines.empty());
  EXPECT_EQ(console.attention, 0);
  view.show_code("https://liteapp.weixin.qq.com/q/7GiQu1", true);
  EXPECT_EQ(console.writes, (std::vector<std::vector<std::string>>{code, code})) << "the renewal's code alike";
  EXPECT_EQ(console.attention, 1);

  try {
    view.show_code(std::string(3000, 'x'), false);
    ADD_FAILURE() << "a code too long to draw was drawn";
  } catch (const WeChatError& e) {
    EXPECT_STREQ(e.what(), "二维码内容过长，无法显示: 3000 字节");
  }
}

TEST(LinkConsole, CodesStoppedWaitsForEnterAndTellsWhenNoneCanCome) {
  ScriptedConsole console;
  console.input = {""};
  LinkConsole view(console.io());
  EXPECT_TRUE(view.codes_stopped());
  EXPECT_FALSE(view.codes_stopped());
  EXPECT_EQ(console.lines, (std::vector<std::string>{CODES_STOPPED_TEXT, CODES_STOPPED_TEXT}));
}

TEST(LinkConsole, ConnectedMessageNamesTheHotkeyAndCarriesTheNoteOnALineOfItsOwn) {
  ScriptedConsole console;
  EXPECT_EQ(LinkConsole(console.io()).connected_message(), "✅ Mobrel连接成功！按 Ctrl+Alt+A 提问，解答会发到这里。");
  EXPECT_EQ(LinkConsole(console.io("追问：引用某条解答后输入问题，或以“问”开头")).connected_message(),
            "✅ Mobrel连接成功！按 Ctrl+Alt+A 提问，解答会发到这里。\n追问：引用某条解答后输入问题，或以“问”开头");
}

TEST(LinkConsole, FailuresTheLinkGoesOnAfterSayWhatFailed) {
  const struct {
    LinkFailure what;
    std::string error;
    Hold held;
    std::string line;
  } cases[] = {
      {LinkFailure::connected_message, "微信发送失败 ret=-2: {}", Hold::none,
       "确认消息发送失败: 微信发送失败 ret=-2: {}"},
      {LinkFailure::connected_message, "", Hold::allowance,
       "确认消息发送失败: 本轮发送额度已用完（您每发一条消息，机器人最多可回复 10 条）"},
      {LinkFailure::renewal, "网络不通", Hold::none, "重新连接失败: 网络不通，正在获取新的二维码…"},
      {LinkFailure::live_link, "x", Hold::none, "[失败] 微信连接: x"},
      {LinkFailure::receiver, "no thread", Hold::none, "[失败] 无法启动微信消息接收线程: no thread"},
  };
  for (const auto& c : cases) {
    ScriptedConsole console;
    LinkConsole view(console.io());
    view.failed(c.what, c.error, c.held);
    EXPECT_EQ(console.lines, std::vector<std::string>{c.line});
  }
}

TEST(LinkConsole, AWaitingAnswerSaysWhyAndWhatToDo) {
  const struct {
    Hold reason;
    bool stopped;  // the renewal found no console input
    const char* error;
    const char* advice;
  } cases[] = {
      {Hold::allowance, false, "本轮发送额度已用完（您每发一条消息，机器人最多可回复 10 条）",
       "发送额度已用完：在微信里给机器人发任意一条消息，待发送的 3 条解答会自动补发"},
      {Hold::silence, false, "距您上条微信消息已近 24 小时，微信不再允许机器人发送",
       "距您上条微信消息已近 24 小时：在微信里给机器人发任意一条消息，待发送的 3 条解答会自动补发"},
      {Hold::refused, false, "微信已拒收此前的消息",
       "微信暂时拒收：在微信里给机器人发任意一条消息，待发送的 3 条解答会自动补发"},
      {Hold::send_expired, false, "微信会话已超时",
       "微信会话已超时：在微信里给机器人发任意一条消息，待发送的 3 条解答会自动补发"},
      {Hold::expired, false, "微信会话已过期，正在重新连接",
       "微信会话已过期：请扫描新的二维码重新连接，待发送的 3 条解答会在连接后自动补发"},
      {Hold::expired, true, "微信会话已过期，已停止重新连接", "微信会话已过期：请重新启动程序并扫码重新连接"},
      {Hold::transport, false, "网络暂时不通", "网络暂时不通：待发送的 3 条解答会自动重试发送"},
      {Hold::stopped, false, "暂时无法发送",
       "暂时无法发送：在微信里给机器人发任意一条消息，待发送的 3 条解答会自动补发"},
  };
  for (const auto& c : cases) {
    ScriptedConsole console;
    LinkConsole view(console.io());
    if (c.stopped) view.event(LinkEvent::renewal_stopped);
    Delivery d;
    d.reason = c.reason;
    view.explain(d, 3);
    EXPECT_EQ(d.error, c.error);
    EXPECT_EQ(d.quote_at, d.error.size());
    EXPECT_EQ(d.advice, c.advice);

    console.lines.clear();
    view.answers_late(2, 3, c.reason);
    EXPECT_EQ(console.lines,
              (std::vector<std::string>{"已补发 2 条此前未能送达的解答",
                                        std::string("仍有解答未能补发（") + c.error + "）。" + c.advice}));
  }
  // The service's own reply stays the error; an empty count still speaks of one answer.
  ScriptedConsole console;
  LinkConsole view(console.io());
  Delivery d;
  d.reason = Hold::refused;
  d.error = "微信发送失败 ret=-2: {\"ret\":-2}";
  d.quote_at = 21;
  view.explain(d, 0);
  EXPECT_EQ(d.error, "微信发送失败 ret=-2: {\"ret\":-2}");
  EXPECT_EQ(d.quote_at, 21u);
  EXPECT_EQ(d.advice, "微信暂时拒收：在微信里给机器人发任意一条消息，待发送的 1 条解答会自动补发");
  view.answers_late(1, 0, Hold::none);
  EXPECT_EQ(console.lines, std::vector<std::string>{"已补发 1 条此前未能送达的解答"});
}

}  // namespace
}  // namespace kestova
