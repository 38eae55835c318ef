#include "app/link_console.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "wechat/bot.h"

namespace kestova {

namespace {

// Returns why a send is held, as the console says it.
std::string held_text(Hold reason, bool renewal_stopped) {
  switch (reason) {
    case Hold::allowance:
      return "本轮发送额度已用完（您每发一条消息，机器人最多可回复 " + std::to_string(SEND_ALLOWANCE) + " 条）";
    case Hold::silence: return "距您上条微信消息已近 24 小时，微信不再允许机器人发送";
    case Hold::refused: return "微信已拒收此前的消息";
    case Hold::send_expired: return "微信会话已超时";
    case Hold::expired: return renewal_stopped ? "微信会话已过期，已停止重新连接" : "微信会话已过期，正在重新连接";
    case Hold::transport: return "网络暂时不通";
    default: return "暂时无法发送";
  }
}

// Returns the line that tells the user what to do while count answers wait for reason.
std::string advice_text(Hold reason, std::size_t count, bool renewal_stopped) {
  const std::string n = std::to_string(count);
  const std::string later = "在微信里给机器人发任意一条消息，待发送的 " + n + " 条解答会自动补发";
  switch (reason) {
    case Hold::allowance: return "发送额度已用完：" + later;
    case Hold::silence: return "距您上条微信消息已近 24 小时：" + later;
    case Hold::refused: return "微信暂时拒收：" + later;
    case Hold::send_expired: return "微信会话已超时：" + later;
    case Hold::expired:
      if (renewal_stopped) return "微信会话已过期：请重新启动程序并扫码重新连接";
      return "微信会话已过期：请扫描新的二维码重新连接，待发送的 " + n + " 条解答会在连接后自动补发";
    case Hold::transport: return "网络暂时不通：待发送的 " + n + " 条解答会自动重试发送";
    default: return "暂时无法发送：" + later;
  }
}

}  // namespace

LinkConsole::LinkConsole(LinkConsoleIo io) : io_(std::move(io)) {
  if (!io_.log) io_.log = [](const std::string& line) { platform::console_write(line + "\n"); };
  if (!io_.read_line) io_.read_line = platform::console_read_line;
  if (!io_.call_attention) io_.call_attention = platform::console_call_attention;
  if (!io_.qr_console) io_.qr_console = qr_standard_console;
  if (!io_.log_lines) {
    io_.log_lines = [log = io_.log](const std::vector<std::string>& lines) {
      std::string joined;
      for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
      log(joined);
    };
  }
}

void LinkConsole::event(LinkEvent what) {
  switch (what) {
    case LinkEvent::fetching_code: io_.log(FETCHING_CODE_TEXT); break;
    case LinkEvent::code_expired: io_.log("二维码已过期，正在获取新的二维码…"); break;
    case LinkEvent::code_unconfirmed: io_.log("二维码 5 分钟内未被确认，正在获取新的二维码…"); break;
    case LinkEvent::code_blocked: io_.log("输入错误的数字次数过多，微信已作废此二维码，正在获取新的二维码…"); break;
    case LinkEvent::scanned: io_.log(SCANNED_TEXT); break;
    case LinkEvent::confirmed: io_.log(CONFIRMED_TEXT); break;
    case LinkEvent::awaiting_first_message: io_.log(FIRST_MESSAGE_TEXT); break;
    case LinkEvent::linked: io_.log(LINKED_TEXT); break;
    case LinkEvent::renewal_begins: io_.log(RELINK_BEGINS_TEXT); break;
    case LinkEvent::renewal_stopped:
      renewal_stopped_ = true;
      io_.log(NO_CONSOLE_INPUT_TEXT);
      break;
    case LinkEvent::renewed:
      if (io_.renewed) io_.renewed();
      break;
    case LinkEvent::fetch_recovered: io_.log("微信消息接收已恢复"); break;
  }
}

void LinkConsole::show_code(const std::string& content, bool renewing) {
  std::vector<std::string> lines;
  try {
    lines = qr_console_lines(qr_encode(content), io_.qr_console());
  } catch (const std::length_error&) {
    throw WeChatError("二维码内容过长，无法显示: " + std::to_string(content.size()) + " 字节");
  }
  // Every line a log line of its own, and all of them one write, so that no other line lands
  // inside the code.
  std::vector<std::string> drawn{SCAN_CODE_TEXT};
  for (const auto& line : lines) drawn.push_back("  " + line);
  io_.log_lines(drawn);
  if (renewing) io_.call_attention();
}

bool LinkConsole::codes_stopped() {
  io_.log(CODES_STOPPED_TEXT);
  std::string line;
  return io_.read_line(line);
}

std::optional<std::string> LinkConsole::pair_code(bool again) {
  io_.log(again ? "数字不正确，请重新输入手机微信上显示的数字，然后按回车" : "请输入手机微信上显示的数字，然后按回车");
  std::string line;
  if (!io_.read_line(line)) {
    io_.log("此窗口无法输入，无法填写手机上显示的数字。请重新启动程序，在可以输入的窗口中扫码登录");
    return std::nullopt;
  }
  // Spaces typed between the digits, or around them, are no part of the code.
  std::string code;
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') code += c;
  }
  return code;
}

std::string LinkConsole::connected_message() {
  std::string text = "✅ Mobrel连接成功！按 " + io_.hotkey + " 提问，解答会发到这里。";
  if (!io_.note.empty()) text += "\n" + io_.note;
  return text;
}

void LinkConsole::failed(LinkFailure what, const std::string& error, Hold held) {
  const std::string why = held == Hold::none ? error : held_text(held, renewal_stopped_);
  switch (what) {
    case LinkFailure::connected_message: io_.log("确认消息发送失败: " + why); break;
    case LinkFailure::renewal: io_.log("重新连接失败: " + why + "，正在获取新的二维码…"); break;
    case LinkFailure::live_link: io_.log("[失败] 微信连接: " + why); break;
    case LinkFailure::receiver: io_.log("[失败] 无法启动微信消息接收线程: " + why); break;
    case LinkFailure::fetch: io_.log("暂时收不到微信消息（" + why + "），正在重试；恢复后会另行提示"); break;
  }
}

void LinkConsole::answers_late(int delivered, std::size_t still_waiting, Hold reason) {
  if (delivered > 0) io_.log("已补发 " + std::to_string(delivered) + " 条此前未能送达的解答");
  if (still_waiting == 0) return;
  io_.log("仍有解答未能补发（" + held_text(reason, renewal_stopped_) + "）。" +
          advice_text(reason, still_waiting, renewal_stopped_));
}

void LinkConsole::explain(Delivery& delivery, std::size_t waiting) const {
  const std::size_t count = std::max<std::size_t>(waiting, 1);
  delivery.advice = advice_text(delivery.reason, count, renewal_stopped_);
  if (delivery.error.empty()) {
    delivery.error = held_text(delivery.reason, renewal_stopped_);
    delivery.quote_at = delivery.error.size();
  }
}

std::function<Delivery(std::uint64_t, std::vector<std::string>)> explained_sends(WeChatBot& bot,
                                                                                 const LinkConsole& view) {
  return [&bot, &view](std::uint64_t ticket, std::vector<std::string> pieces) {
    Delivery delivery = bot.send_answer(ticket, std::move(pieces));
    if (!delivery.delivered) view.explain(delivery, bot.waiting());
    return delivery;
  };
}

}  // namespace kestova
