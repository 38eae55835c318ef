// What the user sees of the WeChat link on the console: the login's lines, the QR code, the Enter
// prompt, the connected message, and why answers wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/qr.h"
#include "platform/console.h"
#include "platform/key_listener.h"
#include "wechat/link_observer.h"
#include "wechat/outbox.h"

namespace kestova {

inline constexpr const char* FETCHING_CODE_TEXT = "正在获取微信登录二维码…";
inline constexpr const char* SCAN_CODE_TEXT = "请用微信扫描下方二维码:";
inline constexpr const char* SCANNED_TEXT = "已扫码，请在手机上确认登录";
inline constexpr const char* CONFIRMED_TEXT = "微信登录成功。";
inline constexpr const char* FIRST_MESSAGE_TEXT =
    "请现在用微信给该机器人发任意一条消息（发一次即可，用于获得发送权限）…";
inline constexpr const char* LINKED_TEXT = "已获得发送权限，就绪。";
inline constexpr const char* CODES_STOPPED_TEXT =
    "二维码连续 3 次无人扫描，已停止获取新的二维码。需要重新连接时，请在此窗口按回车获取新的二维码（解答会继续等待）";
inline constexpr const char* NO_CONSOLE_INPUT_TEXT =
    "此窗口无法输入，不能按回车获取新的二维码，已停止重新连接微信。要重新连接，请重新启动程序（未送达的解答已显示在上方"
    "）";
inline constexpr const char* RELINK_BEGINS_TEXT = "微信会话已过期，请重新扫码连接（热键照常可用，解答会在连接后补发）";

// Everything the console view reaches outside itself; empty members take the console's own way.
struct LinkConsoleIo {
  LogFn log;
  // Writes several log lines at once, none of another thread among them; empty: one call of log
  // with the lines joined.
  std::function<void(const std::vector<std::string>& lines)> log_lines;
  // Reads one line the user types; false when no line can come (end of input, Ctrl+C).
  std::function<bool(std::string& line)> read_line;
  // Brings the console forward when a renewal draws a new code.
  std::function<void()> call_attention;
  // The console the code is drawn for.
  std::function<QrConsole()> qr_console;
  // Hears each renewal of an expired session (telemetry).
  std::function<void()> renewed;
  // The hotkey's text in the connected message.
  std::string hotkey = platform::Chord{}.text;
  // A line of its own under the connected message (how to ask a follow-up); empty: none.
  std::string note;
};

// Shows the link on the console. Called from the login's thread and the live link's thread.
class LinkConsole final : public LinkObserver {
 public:
  explicit LinkConsole(LinkConsoleIo io);

  void event(LinkEvent what) override;
  void show_code(const std::string& content, bool renewing) override;
  bool codes_stopped() override;
  std::optional<std::string> pair_code(bool again) override;
  std::string connected_message() override;
  void failed(LinkFailure what, const std::string& error, Hold held) override;
  void answers_late(int delivered, std::size_t still_waiting, Hold reason) override;

  // Fills the console texts of a delivery that waits: its error, unless the service's reply gave
  // one, and the advice; waiting is how many answers wait in all.
  void explain(Delivery& delivery, std::size_t waiting) const;

 private:
  LinkConsoleIo io_;
  // A renewal found no console input to ask for another code, and no code will come again.
  std::atomic<bool> renewal_stopped_{false};
};

class WeChatBot;

// Returns the pipeline's way to hand an answer over: bot's delivery, with the console texts of
// one that waits filled in by view.
std::function<Delivery(std::uint64_t ticket, std::vector<std::string> pieces)> explained_sends(WeChatBot& bot,
                                                                                               const LinkConsole& view);

}  // namespace kestova
