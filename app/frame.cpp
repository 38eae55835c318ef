#include "app/frame.h"

#include <cctype>
#include <exception>

#include "app/console.h"
#include "platform/console.h"

namespace kestova {

std::string ready_message(std::string_view hotkey_text) {
  std::string hotkey(hotkey_text);
  for (char& c : hotkey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "已就绪：按 " + hotkey + " 截取屏幕左半边并提问，答案发送至微信。";
}

void run_frame(const PrepareFn& prepare, const ListenFn& listen, std::string_view hotkey) {
  // The process ends when the run does: every line logged by then goes out first.
  struct FlushAtEnd { ~FlushAtEnd() { console_flush(system_clock(), EXIT_FLUSH_S); } } flush_at_end;
  if (IS_WIN) platform::console_set_utf8();
  log(BANNER);
  const HotkeyCallback on_hotkey = prepare();
  if (!on_hotkey) return;
  log(ready_message(hotkey));
  try {
    listen(on_hotkey);
  } catch (const std::exception& e) {
    log(std::string("[失败] 热键注册失败: ") + e.what());
    pause_exit();
  } catch (...) {
    log("[失败] 热键注册失败: 未知错误");
    pause_exit();
  }
}

ListenFn platform_listener(const platform::Chord& chord) {
  if (IS_WIN) return [chord](const HotkeyCallback& cb) { _hotkey_loop_win(chord, cb); };
  return [chord](const HotkeyCallback& cb) { _hotkey_loop_mac(chord, cb, log); };
}

}  // namespace kestova
