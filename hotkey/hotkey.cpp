#include "hotkey/hotkey.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kestova {

namespace {

// The callback a running listener calls: empty until listen() hands it over.
class CallbackSlot {
 public:
  void set(HotkeyCallback cb) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(cb);
  }
  // Calls the callback outside the lock, so that a callback may take its time.
  void call() {
    HotkeyCallback cb;
    {
      std::lock_guard lock(mutex_);
      cb = callback_;
    }
    if (cb) cb();
  }

 private:
  std::mutex mutex_;
  HotkeyCallback callback_;
};

class HeldKeyListener final : public HeldHotkey {
 public:
  HeldKeyListener(platform::Chord chord, std::shared_ptr<CallbackSlot> slot,
                  std::unique_ptr<platform::KeyListener> listener)
      : chord_(std::move(chord)), slot_(std::move(slot)), listener_(std::move(listener)) {}

  void listen(const HotkeyCallback& on_hotkey) override {
    slot_->set(on_hotkey);
    try {
      listener_->join();
    } catch (const platform::ChordTaken&) {
      listener_->stop();
      throw std::runtime_error(hotkey_refused(chord_));
    } catch (...) {
      listener_->stop();
      throw;
    }
    listener_->stop();
  }

 private:
  platform::Chord chord_;
  std::shared_ptr<CallbackSlot> slot_;
  std::unique_ptr<platform::KeyListener> listener_;
};

class HeldWinHotkey final : public HeldHotkey {
 public:
  explicit HeldWinHotkey(platform::WinHotkeyApi api) : api_(std::move(api)) {}

  void listen(const HotkeyCallback& on_hotkey) override {
    // Presses made during the login wait in the queue; the run answers only presses made after
    // the ready line.
    if (api_.drop_hotkey_messages) api_.drop_hotkey_messages();
    if (void* console = api_.get_console_window()) api_.show_window(console, SW_MINIMIZE);
    platform::WinMessage msg;
    while (api_.get_message(msg) > 0) {
      if (msg.message == WM_HOTKEY && msg.wparam == static_cast<unsigned>(HOTKEY_ID)) on_hotkey();
    }
  }

 private:
  platform::WinHotkeyApi api_;
};

}  // namespace

std::string hotkey_refused(const platform::Chord& chord) {
  return chord.text + " 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_HOTKEY 换一个热键";
}

std::string listen_only_line(const platform::Chord& chord) {
  return "只获得了键盘监听权限：" + chord.text + " 照常可用，但也会传给当前窗口（授予「辅助功能」权限后重启程序即可独占）";
}

std::unique_ptr<HeldHotkey> hold_key_listener(const platform::Chord& chord, const LogFn& log,
                                              const KeyListenerFactory& make_listener) {
  log(PERMISSION_LINE_1);
  log(PERMISSION_LINE_2);
  auto slot = std::make_shared<CallbackSlot>();
  auto listener = make_listener(chord, [slot] { slot->call(); });
  try {
    listener->start();
  } catch (const platform::ChordTaken&) {
    listener->stop();
    throw std::runtime_error(hotkey_refused(chord));
  } catch (...) {
    listener->stop();
    throw;
  }
  if (!listener->owns_chord()) log(listen_only_line(chord));
  return std::make_unique<HeldKeyListener>(chord, std::move(slot), std::move(listener));
}

std::unique_ptr<HeldHotkey> hold_win_hotkey(const platform::Chord& chord, const platform::WinHotkeyApi& api) {
  if (!api.register_hotkey(HOTKEY_ID, chord.mods, chord.win_vk)) throw std::runtime_error(hotkey_refused(chord));
  return std::make_unique<HeldWinHotkey>(api);
}

}  // namespace kestova
