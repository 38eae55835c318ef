// The global key listener on X11: the chord is grabbed on the root window (with the Num Lock and
// Caps Lock variants), so its presses, the server's repeats of a held chord included, come to
// this program alone, read over an XCB connection on a thread of its own. XCB rather than Xlib
// because Xlib ends the whole process when the server goes away; XCB reports it as a value.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// HACK: xkb.h names a struct field `explicit`, a C++ keyword; rename it while the header is read.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/key_listener.h"

namespace kestova::platform {
namespace {

constexpr xcb_keysym_t KEYSYM_ALT_L = 0xffe9;
constexpr xcb_keysym_t KEYSYM_ALT_R = 0xffea;
constexpr xcb_keysym_t KEYSYM_META_L = 0xffe7;
constexpr xcb_keysym_t KEYSYM_META_R = 0xffe8;
constexpr xcb_keysym_t KEYSYM_SUPER_L = 0xffeb;
constexpr xcb_keysym_t KEYSYM_SUPER_R = 0xffec;
constexpr xcb_keysym_t KEYSYM_NUM_LOCK = 0xff7f;
// The error code of a grab that another client holds already.
constexpr std::uint8_t BAD_ACCESS = 10;

// Owns one reply or event that XCB allocated with malloc.
template <class T>
using XcbPtr = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
XcbPtr<T> xcb_own(T* p) {
  return XcbPtr<T>(p, &std::free);
}

// The keycode and modifier masks that the grab uses; read again after each layout change.
struct Keymap {
  xcb_keycode_t keycode = 0;
  std::uint16_t mods = 0;      // the chord's modifiers as the server's mask
  std::uint16_t relevant = 0;  // every mask a chord modifier can map to
  std::uint16_t num_lock = XCB_MOD_MASK_2;

  bool operator==(const Keymap&) const = default;
};

// Translates XCB's connection error code into the text shown to the user.
std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR: return "DISPLAY 的格式无效";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "显示上没有该屏幕";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "内存不足";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "服务器缺少所需的扩展";
    default: return "服务器未运行或拒绝了连接";
  }
}

class X11KeyListener final : public KeyListener {
 public:
  X11KeyListener(Chord chord, ChordHandler on_chord) : chord_(std::move(chord)), on_chord_(std::move(on_chord)) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::runtime_error(std::string("无法创建按键监听: ") + std::strerror(errno));
  }

  ~X11KeyListener() override {
    stop();
    if (thread_.joinable()) thread_.join();
    if (conn_) xcb_disconnect(conn_);
    close(wake_fd_);
  }

  void start() override {
    if (conn_) throw std::runtime_error("按键监听已经启动");
    connect();
    thread_ = std::thread([this] { run(); });
  }

  void join() override {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

  void stop() override {
    stopping_.store(true);
    const std::uint64_t one = 1;
    // A full counter already means a wake-up is pending, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
  }

 private:
  // Opens the display, reads the key map and grabs the chord; throws ChordTaken when another
  // client holds it and std::runtime_error with the user's text on every other failure.
  void connect() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) throw std::runtime_error("无法连接 X 显示：未设置 DISPLAY 环境变量");
    int screen_number = 0;
    conn_ = xcb_connect(display, &screen_number);
    if (const int code = xcb_connection_has_error(conn_)) {
      throw std::runtime_error("无法连接 X 显示 " + std::string(display) + "：" + connection_error_text(code));
    }
    root_ = root_screen(screen_number)->root;
    use_xkb();
    grab(read_keymap());
    xcb_flush(conn_);
  }

  // Returns the screen that the display name chose.
  const xcb_screen_t* root_screen(int number) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) throw std::runtime_error("X 显示上没有可用的屏幕");
    return it.data;
  }

  // Turns on XKB for the key names and for word of layout changes; without XKB letters and
  // digits are taken at their usual keycodes.
  void use_xkb() {
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(conn_, &xcb_xkb_id);
    if (!xkb || !xkb->present) return;
    auto used = xcb_own(xcb_xkb_use_extension_reply(conn_, xcb_xkb_use_extension(conn_, 1, 0), nullptr));
    if (!used || !used->supported) return;
    has_xkb_ = true;
    xkb_event_base_ = xkb->first_event;
    // NOTE: an XKB client no longer gets the core MappingNotify of a new layout, so it has to
    // ask for the XKB notifications itself.
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    xcb_xkb_select_events(conn_, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, 0xff, 0xff, nullptr);
  }

  // Reads which keycode is the chord's key and which modifier masks hold Alt, Super and Num Lock.
  Keymap read_keymap() {
    Keymap map;
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    const unsigned first = setup->min_keycode;
    const unsigned count = setup->max_keycode - setup->min_keycode + 1u;
    auto syms_reply = xcb_own(xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
    const xcb_keysym_t* syms = nullptr;
    unsigned per = 0;
    unsigned known = 0;
    if (syms_reply && syms_reply->keysyms_per_keycode > 0) {
      syms = xcb_get_keyboard_mapping_keysyms(syms_reply.get());
      per = syms_reply->keysyms_per_keycode;
      known = std::min<unsigned>(count, xcb_get_keyboard_mapping_keysyms_length(syms_reply.get()) / per);
    }
    // The first two symbols of a key's first group name it (Alt_L, then Meta_L on many layouts).
    const auto key_has = [&](unsigned keycode, std::initializer_list<xcb_keysym_t> wanted) {
      if (keycode < first || keycode - first >= known) return false;
      for (unsigned col = 0; col < std::min(per, 2u); ++col) {
        for (xcb_keysym_t w : wanted) {
          if (syms[(keycode - first) * per + col] == w) return true;
        }
      }
      return false;
    };

    std::uint16_t alt = 0, super = 0, num_lock = 0;
    auto mods = xcb_own(xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr));
    if (mods) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
      const unsigned kpm = mods->keycodes_per_modifier;
      // Only Mod1 to Mod5 can stand for Alt, Super and Num Lock.
      for (unsigned m = 3; m < 8; ++m) {
        for (unsigned i = 0; i < kpm; ++i) {
          const unsigned code = codes[m * kpm + i];
          if (code == 0) continue;
          const auto bit = static_cast<std::uint16_t>(1u << m);
          if (!alt && key_has(code, {KEYSYM_ALT_L, KEYSYM_ALT_R, KEYSYM_META_L, KEYSYM_META_R})) alt = bit;
          if (!super && key_has(code, {KEYSYM_SUPER_L, KEYSYM_SUPER_R})) super = bit;
          if (!num_lock && key_has(code, {KEYSYM_NUM_LOCK})) num_lock = bit;
        }
      }
    }
    if (!alt) alt = XCB_MOD_MASK_1;
    if (!super) super = XCB_MOD_MASK_4;
    if (num_lock) map.num_lock = num_lock;
    map.relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | alt | super;
    if (chord_.mods & CHORD_SHIFT) map.mods |= XCB_MOD_MASK_SHIFT;
    if (chord_.mods & CHORD_CTRL) map.mods |= XCB_MOD_MASK_CONTROL;
    if (chord_.mods & CHORD_ALT) map.mods |= alt;
    if (chord_.mods & CHORD_WIN) map.mods |= super;

    if (!chord_.xkb_name.empty()) {
      map.keycode = static_cast<xcb_keycode_t>(chord_.x11_keycode);
      if (has_xkb_) {
        if (const auto code = xkb_keycode(chord_.xkb_name)) map.keycode = *code;
      }
    } else {
      for (unsigned i = 0; i < known && map.keycode == 0; ++i) {
        if (syms[i * per] == chord_.x11_keysym) map.keycode = static_cast<xcb_keycode_t>(first + i);
      }
      if (map.keycode == 0) throw std::runtime_error("键盘上找不到热键 " + chord_.text + " 的键");
    }
    return map;
  }

  // Returns the keycode of the key with the XKB name (a position such as "AD01").
  std::optional<xcb_keycode_t> xkb_keycode(const std::string& name) {
    auto names = xcb_own(
        xcb_xkb_get_names_reply(conn_, xcb_xkb_get_names(conn_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_NAME_DETAIL_KEY_NAMES),
                                nullptr));
    if (!names) return std::nullopt;
    xcb_xkb_get_names_value_list_t list{};
    xcb_xkb_get_names_value_list_unpack(xcb_xkb_get_names_value_list(names.get()), names->nTypes, names->indicators,
                                        names->virtualMods, names->groupNames, names->nKeys, names->nKeyAliases,
                                        names->nRadioGroups, names->which, &list);
    if (!list.keyNames) return std::nullopt;
    for (unsigned i = 0; i < names->nKeys; ++i) {
      if (std::memcmp(list.keyNames[i].name, name.data(), std::min<std::size_t>(4, name.size())) == 0) {
        return static_cast<xcb_keycode_t>(names->firstKey + i);
      }
    }
    return std::nullopt;
  }

  // The four lock variants of the chord's modifiers: neither lock, Caps Lock, Num Lock, both.
  static std::array<std::uint16_t, 4> variants(const Keymap& map) {
    return {map.mods, static_cast<std::uint16_t>(map.mods | XCB_MOD_MASK_LOCK),
            static_cast<std::uint16_t>(map.mods | map.num_lock),
            static_cast<std::uint16_t>(map.mods | XCB_MOD_MASK_LOCK | map.num_lock)};
  }

  // Grabs the chord in all its lock variants; throws ChordTaken, with nothing left grabbed, when
  // another client holds one of them.
  void grab(const Keymap& map) {
    std::array<xcb_void_cookie_t, 4> cookies{};
    const auto mods = variants(map);
    for (std::size_t i = 0; i < mods.size(); ++i) {
      cookies[i] =
          xcb_grab_key_checked(conn_, 0, root_, mods[i], map.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    std::uint8_t failure = 0;
    for (const auto& cookie : cookies) {
      if (auto err = xcb_own(xcb_request_check(conn_, cookie))) {
        if (!failure || err->error_code == BAD_ACCESS) failure = err->error_code;
      }
    }
    if (failure) {
      ungrab(map);
      xcb_flush(conn_);
      if (failure == BAD_ACCESS) throw ChordTaken("hotkey held by another client");
      throw std::runtime_error("X 显示拒绝了热键 " + chord_.text + " 的注册（错误码 " + std::to_string(failure) + "）");
    }
    grabbed_ = map;
  }

  // Gives up this client's grabs of the chord; grabs of other clients stay.
  void ungrab(const Keymap& map) {
    for (std::uint16_t mods : variants(map)) xcb_ungrab_key(conn_, map.keycode, root_, mods);
  }

  // Moves the grab when a new layout or modifier map puts the chord elsewhere.
  void follow_keymap() {
    const Keymap map = read_keymap();
    if (map == grabbed_) return;
    ungrab(grabbed_);
    grab(map);
    xcb_flush(conn_);
  }

  // Handles one event from the server.
  void dispatch(const xcb_generic_event_t* ev) {
    const std::uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) {
      const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(ev);
      // NOTE: while the chord's key is down the whole keyboard is grabbed, so other keys and a
      // repeat after a modifier was let go arrive here too; only the chord itself counts.
      if (press->detail == grabbed_.keycode && (press->state & grabbed_.relevant) == grabbed_.mods) on_chord_();
      return;
    }
    if (type == XCB_MAPPING_NOTIFY || (has_xkb_ && type == xkb_event_base_)) follow_keymap();
  }

  // Reads events until stop() or an error; an error, the handler's included, is kept for join().
  void run() {
    try {
      pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      while (!stopping_.load()) {
        while (auto ev = xcb_own(xcb_poll_for_event(conn_))) {
          dispatch(ev.get());
          if (stopping_.load()) return;
        }
        if (xcb_connection_has_error(conn_)) throw std::runtime_error("与 X 显示的连接已断开");
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
          throw std::runtime_error(std::string("等待按键事件失败: ") + std::strerror(errno));
        }
        if (fds[1].revents) return;
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  Chord chord_;
  ChordHandler on_chord_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  bool has_xkb_ = false;
  std::uint8_t xkb_event_base_ = 0;
  // Read and written on the listener's thread only once it runs.
  Keymap grabbed_;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::exception_ptr error_;
};

}  // namespace

std::unique_ptr<KeyListener> make_key_listener(const Chord& chord, ChordHandler on_chord) {
  return std::make_unique<X11KeyListener>(chord, std::move(on_chord));
}

}  // namespace kestova::platform
