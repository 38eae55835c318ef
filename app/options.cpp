#include "app/options.h"

#include <cstdio>

#include "app/console.h"
#include "platform/console.h"

namespace kestova {

std::string help_text() {
  return std::string("Kestova ") + CLIENT_VERSION +
         "：按 Alt+Q（macOS 上为 Option+Q）截取鼠标所在屏幕的左半边，请视觉模型解答，答案发送至你的微信。\n"
         "\n"
         "用法：kestova            启动后用微信扫描控制台中的二维码，再给机器人发一条消息\n"
         "      kestova --version  显示版本（也可写 -V 或 -v）\n"
         "      kestova --help     显示本说明（也可写 -h）\n"
         "\n"
         "设置（环境变量，启动时读取）：\n"
         "  VLM_API_KEY    模型服务的 API Key（使用内置的 DashScope 服务时必填）\n"
         "  VLM_BASE_URL   其他 OpenAI 兼容的模型服务地址（可选）\n"
         "  VLM_MODEL      模型名称（可选，默认 qwen3.6-27b）\n"
         "  VLM_EXTRA_BODY 合并进请求的 JSON "
         "对象（可选），例如关闭思考：{\"chat_template_kwargs\":{\"enable_thinking\":false}}\n"
         "  KESTOVA_HOTKEY 热键（可选，默认 alt+q），例如 ctrl+alt+a、ctrl+shift+f5\n"
         "  KESTOVA_ADD_HOTKEY 暂存截图的热键（可选，默认 alt+w）：先暂存几张，再按热键时一并提问（最多 4 张）\n"
         "  DO_NOT_TRACK=1 关闭匿名使用统计\n"
         "\n"
         "完整说明见 README.md（随安装包附带；Linux 上位于 /usr/share/doc/kestova/README.md）。\n";
}

std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string_view>& args) {
  if (args.empty()) return std::nullopt;
  const bool version = args.size() == 1 && (args[0] == "--version" || args[0] == "-V" || args[0] == "-v");
  if (version) return CommandLineAnswer{std::string("kestova ") + CLIENT_VERSION + "\n", "", 0};
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return CommandLineAnswer{help_text(), "", 0};
  // A mistyped option must not start a WeChat login: name what was given and show the help.
  std::string given;
  for (const std::string_view arg : args) {
    if (!given.empty()) given += ' ';
    given += arg;
  }
  return CommandLineAnswer{"", "kestova: 无法识别的参数：" + given + "\n\n" + help_text(), 2};
}

int print_command_line_answer(const CommandLineAnswer& answer) {
  // NOTE: the Windows console shows the Chinese lines only in the UTF-8 code page, which the
  // frame would otherwise set later.
  platform::console_set_utf8();
  std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
  std::fwrite(answer.err.data(), 1, answer.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return answer.status;
}

}  // namespace kestova
