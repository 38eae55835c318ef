#include "hotkey/hotkey.h"

#include <memory>
#include <stdexcept>

namespace kestova {

std::string hotkey_refused(const platform::Chord& chord) {
  return chord.text + " 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_HOTKEY 换一个热键";
}

std::string listen_only_line(const platform::Chord& chord) {
  return "只获得了键盘监听权限：" + chord.text + " 照常可用，但也会传给当前窗口（授予「辅助功能」权限后重启程序即可独占）";
}

void _hotkey_loop_mac(const platform::Chord& chord, const HotkeyCallback& on_hotkey, const LogFn& log,
                      const KeyListenerFactory& make_listener) {
  log(PERMISSION_LINE_1);
  log(PERMISSION_LINE_2);
  auto listener = make_listener(chord, on_hotkey);
  try {
    listener->start();
    if (!listener->owns_chord()) log(listen_only_line(chord));
    listener->join();
  } catch (const platform::ChordTaken&) {
    listener->stop();
    throw std::runtime_error(hotkey_refused(chord));
  } catch (...) {
    listener->stop();
    throw;
  }
  listener->stop();
}

void _hotkey_loop_win(const platform::Chord& chord, const HotkeyCallback& on_hotkey,
                      const platform::WinHotkeyApi& api) {
  if (!api.register_hotkey(HOTKEY_ID, chord.mods, chord.win_vk)) throw std::runtime_error(hotkey_refused(chord));
  if (void* console = api.get_console_window()) api.show_window(console, SW_MINIMIZE);
  platform::WinMessage msg;
  while (api.get_message(msg) > 0) {
    if (msg.message == WM_HOTKEY && msg.wparam == static_cast<unsigned>(HOTKEY_ID)) on_hotkey();
  }
}

}  // namespace kestova
