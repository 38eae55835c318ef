// The global key listener on macOS: an active Quartz event tap, which keeps the chord from the
// focused application, served by a run loop on a thread of its own; a listen-only tap where the
// system allows no more. Windows' registered-hotkey calls only have failing stand-ins here.
#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>  // kVK_* key codes, for the checks below only
#include <IOKit/hidsystem/IOLLEvent.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/key_listener.h"
#include "platform/macos/mac_keys.h"

namespace kestova::platform {

// The portable translation in mac_keys.h spells Apple's numbers out; the SDK must agree.
static_assert(MAC_KEY_Q == kVK_ANSI_Q);
static_assert(MAC_KEY_RIGHT_COMMAND == kVK_RightCommand && MAC_KEY_COMMAND == kVK_Command);
static_assert(MAC_KEY_SHIFT == kVK_Shift && MAC_KEY_RIGHT_SHIFT == kVK_RightShift);
static_assert(MAC_KEY_OPTION == kVK_Option && MAC_KEY_RIGHT_OPTION == kVK_RightOption);
static_assert(MAC_KEY_CONTROL == kVK_Control && MAC_KEY_RIGHT_CONTROL == kVK_RightControl);
static_assert(MAC_KEY_CAPS_LOCK == kVK_CapsLock && MAC_KEY_FUNCTION == kVK_Function);
static_assert(MAC_FLAG_ALPHA_SHIFT == kCGEventFlagMaskAlphaShift && MAC_FLAG_SHIFT == kCGEventFlagMaskShift);
static_assert(MAC_FLAG_CONTROL == kCGEventFlagMaskControl && MAC_FLAG_ALTERNATE == kCGEventFlagMaskAlternate);
static_assert(MAC_FLAG_COMMAND == kCGEventFlagMaskCommand && MAC_FLAG_SECONDARY_FN == kCGEventFlagMaskSecondaryFn);
static_assert(MAC_FLAG_NUMERIC_PAD == kCGEventFlagMaskNumericPad);
static_assert(MAC_FLAG_DEVICE_LCTL == NX_DEVICELCTLKEYMASK && MAC_FLAG_DEVICE_RCTL == NX_DEVICERCTLKEYMASK);
static_assert(MAC_FLAG_DEVICE_LSHIFT == NX_DEVICELSHIFTKEYMASK && MAC_FLAG_DEVICE_RSHIFT == NX_DEVICERSHIFTKEYMASK);
static_assert(MAC_FLAG_DEVICE_LCMD == NX_DEVICELCMDKEYMASK && MAC_FLAG_DEVICE_RCMD == NX_DEVICERCMDKEYMASK);
static_assert(MAC_FLAG_DEVICE_LALT == NX_DEVICELALTKEYMASK && MAC_FLAG_DEVICE_RALT == NX_DEVICERALTKEYMASK);

namespace {

constexpr const char* ACCESSIBILITY_MISSING =
    "无法监听键盘：缺少「辅助功能」权限。请在「系统设置 → 隐私与安全性 → 辅助功能」中允许运行本程序的终端，"
    "然后重启程序";

constexpr const char* TAP_ENDED = "键盘监听被系统结束（可能撤销了「辅助功能」权限），请重启程序";

// How long the run loop runs between two looks at the stop request.
constexpr CFTimeInterval STOP_CHECK_SECONDS = 0.5;

// Asks the system to show its Accessibility prompt, which also lists the terminal in System
// Settings; the answer comes too late for this run, so it is not read.
void prompt_for_accessibility() {
  const void* keys[] = {kAXTrustedCheckOptionPrompt};
  const void* values[] = {kCFBooleanTrue};
  CFDictionaryRef options = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
  if (options != nullptr) {
    AXIsProcessTrustedWithOptions(options);
    CFRelease(options);
  }
}

// Asks the system to show its Accessibility and Input Monitoring prompts, which also list the
// terminal in System Settings; the answers come too late for this run, so neither is read.
// NOTE: a listen-only tap is granted by Input Monitoring, which the Accessibility prompt does not
// offer; asking for both lists the terminal under whichever the user opens.
void prompt_for_permissions() {
  prompt_for_accessibility();
  if (!CGPreflightListenEventAccess()) CGRequestListenEventAccess();
}

class MacKeyListener final : public KeyListener {
 public:
  MacKeyListener(const Chord& chord, ChordHandler on_chord)
      : on_chord_(std::move(on_chord)), chord_tap_(chord.mods, chord.mac_keycode) {}

  ~MacKeyListener() override {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  void start() override {
    std::unique_lock lock(mutex_);
    if (thread_.joinable()) throw std::runtime_error("the key listener is already started");
    thread_ = std::thread([this] { run(); });
    set_up_cv_.wait(lock, [this] { return set_up_; });
    if (set_up_failed_) {
      // The tap could not be made, and the thread ends without running its loop.
      lock.unlock();
      thread_.join();
      std::rethrow_exception(error_);
    }
  }

  void join() override {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
  }

  bool owns_chord() const override { return owns_chord_; }

  void stop() override {
    stop_requested_ = true;
    std::lock_guard lock(mutex_);
    if (loop_ != nullptr) {
      CFRunLoopStop(loop_);
      CFRunLoopWakeUp(loop_);
    }
  }

 private:
  // Creates the tap, then serves it on this thread's run loop until a stop or an error.
  void run() {
    // Key events carry the modifier flags, so modifier changes need no events of their own.
    const CGEventMask mask = CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp);
    // NOTE: only an active tap may swallow the chord, and it needs the Accessibility permission;
    // Input Monitoring alone allows a listen-only tap, which still sees the chord.
    tap_ = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, mask,
                            &MacKeyListener::on_event, this);
    if (tap_ == nullptr) {
      tap_ = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly, mask,
                              &MacKeyListener::on_event, this);
      owns_chord_ = false;
      // The chord works but reaches the focused application too: ask for the permission that
      // keeps it, for the next start.
      if (tap_ != nullptr) prompt_for_accessibility();
    }
    if (tap_ == nullptr) {
      // NOTE: without the Accessibility (or Input Monitoring) permission the system refuses a
      // tap that sees key presses.
      prompt_for_permissions();
      finish_set_up(std::make_exception_ptr(std::runtime_error(ACCESSIBILITY_MISSING)));
      return;
    }
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap_, 0);
    if (source == nullptr) {
      CFMachPortInvalidate(tap_);
      CFRelease(tap_);
      tap_ = nullptr;
      finish_set_up(std::make_exception_ptr(std::runtime_error("CFMachPortCreateRunLoopSource failed")));
      return;
    }
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    CGEventTapEnable(tap_, true);
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
    }
    finish_set_up(nullptr);

    // NOTE: a stop that comes before the loop runs would be lost by CFRunLoopStop alone, so the
    // loop runs in short slices and looks at the request between them.
    while (!stop_requested_) {
      if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, STOP_CHECK_SECONDS, false) == kCFRunLoopRunFinished) {
        // The system took the tap away, as it does when the permission is withdrawn.
        fail(std::make_exception_ptr(std::runtime_error(TAP_ENDED)));
      }
    }

    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
    }
    CFRunLoopRemoveSource(loop, source, kCFRunLoopDefaultMode);
    CFMachPortInvalidate(tap_);
    CFRelease(source);
    CFRelease(tap_);
    tap_ = nullptr;
  }

  // Tells start() that the set-up is over, with its error if it failed.
  void finish_set_up(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (error) {
        error_ = error;
        set_up_failed_ = true;
      }
      set_up_ = true;
    }
    set_up_cv_.notify_all();
  }

  // Keeps the first error that ends the listener and stops its loop.
  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = error;
    }
    stop_requested_ = true;
    CFRunLoopStop(CFRunLoopGetCurrent());
  }

  // Receives every key event of the tap on the listener's thread, calls the callback for the
  // chord and keeps the chord's events from the focused application where the tap may.
  static CGEventRef on_event(CGEventTapProxy, CGEventType type, CGEventRef event, void* user) {
    auto* self = static_cast<MacKeyListener*>(user);
    MacKeyEventKind kind;
    switch (type) {
      case kCGEventKeyDown: kind = MacKeyEventKind::key_down; break;
      case kCGEventKeyUp: kind = MacKeyEventKind::key_up; break;
      case kCGEventTapDisabledByTimeout:
      case kCGEventTapDisabledByUserInput:
        // The system switches a slow tap off; switching it back on is the documented answer.
        CGEventTapEnable(self->tap_, true);
        return event;
      default: return event;
    }
    if (self->stop_requested_) return event;
    const auto keycode = static_cast<int>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode));
    const auto flags = static_cast<std::uint64_t>(CGEventGetFlags(event));
    const MacTapDecision decision = self->chord_tap_.on_event(kind, keycode, flags);
    // Nothing may unwind into the system's C caller: any error ends the listener instead.
    if (decision.fire) {
      try {
        self->on_chord_();
      } catch (...) {
        self->fail(std::current_exception());
      }
    }
    // An active tap drops an event by returning nothing; a listen-only tap cannot.
    if (decision.swallow && self->owns_chord_) return nullptr;
    return event;
  }

  ChordHandler on_chord_;
  MacChordTap chord_tap_;   // used on the listener's thread only
  bool owns_chord_ = true;  // written before start() returns, read after
  std::thread thread_;
  std::atomic<bool> stop_requested_{false};
  CFMachPortRef tap_ = nullptr;  // used on the listener's thread only

  std::mutex mutex_;
  std::condition_variable set_up_cv_;
  bool set_up_ = false;
  bool set_up_failed_ = false;
  CFRunLoopRef loop_ = nullptr;  // set while the loop may run; guarded by mutex_
  std::exception_ptr error_;
};

}  // namespace

std::unique_ptr<KeyListener> make_key_listener(const Chord& chord, ChordHandler on_chord) {
  return std::make_unique<MacKeyListener>(chord, std::move(on_chord));
}

}  // namespace kestova::platform
