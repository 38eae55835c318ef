#include "hotkey/hotkey.h"

#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "hotkey/chord.h"
#include "hotkey/keep_chord.h"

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

// One chord of the run and the listener that holds it.
struct ListenedChord {
  platform::Chord chord;
  std::string setting;
  std::shared_ptr<CallbackSlot> slot;
  std::unique_ptr<platform::KeyListener> listener;
};

// Turns the error that ended a listener, or its start, into the one the caller sees: a chord
// another program holds reads as its refusal.
std::exception_ptr caller_error(const ListenedChord& held, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::ChordTaken&) {
    return std::make_exception_ptr(std::runtime_error(hotkey_refused(held.chord, held.setting)));
  } catch (...) {
    return std::current_exception();
  }
}

class HeldKeyListener final : public HeldHotkey {
 public:
  explicit HeldKeyListener(std::vector<ListenedChord> chords) : chords_(std::move(chords)) {}

  void listen(const HotkeyCallbacks& callbacks) override {
    chords_[0].slot->set(callbacks.ask);
    if (chords_.size() > 1) chords_[1].slot->set(callbacks.keep);
    // The first listener to end ends the others: each further one is waited for on a thread of
    // its own, which wakes the first.
    std::mutex mutex;
    std::exception_ptr first_error;
    std::vector<std::thread> waiters;
    for (std::size_t i = 1; i < chords_.size(); ++i) {
      waiters.emplace_back([&, i] {
        try {
          chords_[i].listener->join();
        } catch (...) {
          std::lock_guard lock(mutex);
          if (!first_error) first_error = caller_error(chords_[i], std::current_exception());
        }
        chords_[0].listener->stop();
      });
    }
    try {
      chords_[0].listener->join();
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!first_error) first_error = caller_error(chords_[0], std::current_exception());
    }
    for (auto& held : chords_) held.listener->stop();
    for (auto& waiter : waiters) waiter.join();
    if (first_error) std::rethrow_exception(first_error);
  }

 private:
  std::vector<ListenedChord> chords_;
};

class HeldWinHotkey final : public HeldHotkey {
 public:
  explicit HeldWinHotkey(platform::WinHotkeyApi api) : api_(std::move(api)) {}

  void listen(const HotkeyCallbacks& callbacks) override {
    // Presses made during the login wait in the queue; the run answers only presses made after
    // the ready line.
    if (api_.drop_hotkey_messages) api_.drop_hotkey_messages();
    if (void* console = api_.get_console_window()) api_.show_window(console, SW_MINIMIZE);
    platform::WinMessage msg;
    while (api_.get_message(msg) > 0) {
      if (msg.message != WM_HOTKEY) continue;
      if (msg.wparam == static_cast<unsigned>(HOTKEY_ID) && callbacks.ask) callbacks.ask();
      if (msg.wparam == static_cast<unsigned>(ADD_HOTKEY_ID) && callbacks.keep) callbacks.keep();
    }
  }

 private:
  platform::WinHotkeyApi api_;
};

}  // namespace

std::string hotkey_refused(const platform::Chord& chord, std::string_view setting) {
  return chord.text + " 注册失败（可能被其他程序占用），请设置环境变量 " + std::string(setting) + " 换一个热键";
}

std::string listen_only_line(const platform::Chord& chord) {
  return "只获得了键盘监听权限：" + chord.text +
         " 照常可用，但也会传给当前窗口（授予「辅助功能」权限后重启程序即可独占）";
}

std::unique_ptr<HeldHotkey> hold_key_listener(const platform::Chord& chord, const LogFn& log,
                                              const KeyListenerFactory& make_listener) {
  return hold_key_listener(chord, std::nullopt, log, make_listener);
}

std::unique_ptr<HeldHotkey> hold_key_listener(const platform::Chord& chord, const std::optional<platform::Chord>& keep,
                                              const LogFn& log, const KeyListenerFactory& make_listener) {
  log(PERMISSION_LINE_1);
  log(PERMISSION_LINE_2);
  std::vector<ListenedChord> chords;
  chords.push_back({chord, HOTKEY_SETTING, std::make_shared<CallbackSlot>(), nullptr});
  if (keep) chords.push_back({*keep, ADD_HOTKEY_SETTING, std::make_shared<CallbackSlot>(), nullptr});
  // NOTE: a listener already started is stopped by its destructor when a later one fails.
  for (ListenedChord& held : chords) {
    held.listener = make_listener(held.chord, [slot = held.slot] { slot->call(); });
    try {
      held.listener->start();
    } catch (...) {
      held.listener->stop();
      std::rethrow_exception(caller_error(held, std::current_exception()));
    }
  }
  for (const ListenedChord& held : chords) {
    if (!held.listener->owns_chord()) log(listen_only_line(held.chord));
  }
  return std::make_unique<HeldKeyListener>(std::move(chords));
}

std::unique_ptr<HeldHotkey> hold_win_hotkey(const platform::Chord& chord, const platform::WinHotkeyApi& api) {
  return hold_win_hotkey(chord, std::nullopt, api);
}

std::unique_ptr<HeldHotkey> hold_win_hotkey(const platform::Chord& chord, const std::optional<platform::Chord>& keep,
                                            const platform::WinHotkeyApi& api) {
  if (!api.register_hotkey(HOTKEY_ID, chord.mods, chord.win_vk)) throw std::runtime_error(hotkey_refused(chord));
  if (keep && !api.register_hotkey(ADD_HOTKEY_ID, keep->mods, keep->win_vk)) {
    throw std::runtime_error(hotkey_refused(*keep, ADD_HOTKEY_SETTING));
  }
  return std::make_unique<HeldWinHotkey>(api);
}

}  // namespace kestova
