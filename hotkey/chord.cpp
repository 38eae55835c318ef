#include "hotkey/chord.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/os.h"

namespace kestova {

namespace {

struct Modifier {
  const char* name;
  unsigned bit;
};

// The modifier names of the setting, aliases included.
constexpr std::array<Modifier, 7> MODIFIERS{{
    {"ctrl", platform::CHORD_CTRL},
    {"alt", platform::CHORD_ALT},
    {"option", platform::CHORD_ALT},
    {"shift", platform::CHORD_SHIFT},
    {"win", platform::CHORD_WIN},
    {"cmd", platform::CHORD_WIN},
    {"super", platform::CHORD_WIN},
}};

// One key the setting may name, with its code on each platform.
struct Key {
  const char* name;
  const char* text;
  unsigned win_vk;
  int mac_keycode;       // -1: no such key on a Mac
  const char* xkb_name;  // letters and digits: the key's position
  unsigned x11_keycode;  // the position's keycode without XKB
  unsigned x11_keysym;   // other keys: the key's symbol
  bool types = false;    // types a character, so Shift alone must not take it
};

constexpr unsigned XK_F1 = 0xffbe;

// Letters and digits: Windows' virtual key is the character; the Mac code and the X11 position
// name the physical key of a US layout.
constexpr std::array<Key, 36> POSITION_KEYS{{
    {"a", "A", 'A', 0, "AC01", 38, 0, true},  {"b", "B", 'B', 11, "AB05", 56, 0, true},
    {"c", "C", 'C', 8, "AB03", 54, 0, true},  {"d", "D", 'D', 2, "AC03", 40, 0, true},
    {"e", "E", 'E', 14, "AD03", 26, 0, true}, {"f", "F", 'F', 3, "AC04", 41, 0, true},
    {"g", "G", 'G', 5, "AC05", 42, 0, true},  {"h", "H", 'H', 4, "AC06", 43, 0, true},
    {"i", "I", 'I', 34, "AD08", 31, 0, true}, {"j", "J", 'J', 38, "AC07", 44, 0, true},
    {"k", "K", 'K', 40, "AC08", 45, 0, true}, {"l", "L", 'L', 37, "AC09", 46, 0, true},
    {"m", "M", 'M', 46, "AB07", 58, 0, true}, {"n", "N", 'N', 45, "AB06", 57, 0, true},
    {"o", "O", 'O', 31, "AD09", 32, 0, true}, {"p", "P", 'P', 35, "AD10", 33, 0, true},
    {"q", "Q", 'Q', 12, "AD01", 24, 0, true}, {"r", "R", 'R', 15, "AD04", 27, 0, true},
    {"s", "S", 'S', 1, "AC02", 39, 0, true},  {"t", "T", 'T', 17, "AD05", 28, 0, true},
    {"u", "U", 'U', 32, "AD07", 30, 0, true}, {"v", "V", 'V', 9, "AB04", 55, 0, true},
    {"w", "W", 'W', 13, "AD02", 25, 0, true}, {"x", "X", 'X', 7, "AB02", 53, 0, true},
    {"y", "Y", 'Y', 16, "AD06", 29, 0, true}, {"z", "Z", 'Z', 6, "AB01", 52, 0, true},
    {"0", "0", '0', 29, "AE10", 19, 0, true}, {"1", "1", '1', 18, "AE01", 10, 0, true},
    {"2", "2", '2', 19, "AE02", 11, 0, true}, {"3", "3", '3', 20, "AE03", 12, 0, true},
    {"4", "4", '4', 21, "AE04", 13, 0, true}, {"5", "5", '5', 23, "AE05", 14, 0, true},
    {"6", "6", '6', 22, "AE06", 15, 0, true}, {"7", "7", '7', 26, "AE07", 16, 0, true},
    {"8", "8", '8', 28, "AE08", 17, 0, true}, {"9", "9", '9', 25, "AE09", 18, 0, true},
}};

// The named keys, by their symbol everywhere but Windows and the Mac.
constexpr std::array<Key, 17> NAMED_KEYS{{
    {"space", "Space", 0x20, 49, "", 0, 0x0020, true},
    {"tab", "Tab", 0x09, 48, "", 0, 0xff09},
    {"enter", "Enter", 0x0d, 36, "", 0, 0xff0d},
    {"return", "Enter", 0x0d, 36, "", 0, 0xff0d},
    {"esc", "Esc", 0x1b, 53, "", 0, 0xff1b},
    {"backspace", "Backspace", 0x08, 51, "", 0, 0xff08},
    {"left", "Left", 0x25, 123, "", 0, 0xff51},
    {"up", "Up", 0x26, 126, "", 0, 0xff52},
    {"right", "Right", 0x27, 124, "", 0, 0xff53},
    {"down", "Down", 0x28, 125, "", 0, 0xff54},
    // NOTE: a Mac keyboard has Help where a PC keyboard has Insert.
    {"insert", "Insert", 0x2d, 114, "", 0, 0xff63},
    {"delete", "Delete", 0x2e, 117, "", 0, 0xffff},
    {"home", "Home", 0x24, 115, "", 0, 0xff50},
    {"end", "End", 0x23, 119, "", 0, 0xff57},
    {"pageup", "PageUp", 0x21, 116, "", 0, 0xff55},
    {"pagedown", "PageDown", 0x22, 121, "", 0, 0xff56},
    {"escape", "Esc", 0x1b, 53, "", 0, 0xff1b},
}};

// kVK_F1 … kVK_F20; a Mac keyboard stops at F20.
constexpr std::array<int, 24> MAC_F_KEYS{122, 120, 99,  118, 96, 97, 98, 100, 101, 109, 103, 111,
                                         105, 107, 113, 106, 64, 79, 80, 90,  -1,  -1,  -1,  -1};

constexpr std::array<const char*, 24> F_KEY_TEXTS{"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                                  "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16",
                                                  "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};

// Finds a key by its name in the setting: a letter, a digit, f1 to f24 or a named key.
std::optional<Key> find_key(const std::string& name) {
  for (const Key& k : POSITION_KEYS) {
    if (name == k.name) return k;
  }
  for (const Key& k : NAMED_KEYS) {
    if (name == k.name) return k;
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' && name[1] >= '1' && name[1] <= '9') {
    int n = name[1] - '0';
    if (name.size() == 3) {
      if (name[2] < '0' || name[2] > '9') return std::nullopt;
      n = n * 10 + (name[2] - '0');
    }
    if (n > 24) return std::nullopt;
    const char* text = F_KEY_TEXTS[n - 1];
    return Key{text, text, 0x70u + n - 1, MAC_F_KEYS[n - 1], "", 0, XK_F1 + n - 1};
  }
  return std::nullopt;
}

// Tells the F keys, whose names alone are upper case, from the rest.
bool is_f_key(const Key& k) { return k.name[0] == 'F'; }

// Lower-cases ASCII letters and drops blanks at both ends.
std::string normalise(std::string_view part) {
  while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
  while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
  std::string out(part);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Writes the chord the way texts show it: modifiers in a fixed order, then the key.
std::string chord_text(unsigned mods, const Key& key, HotkeyOs os) {
  std::string text;
  if (mods & platform::CHORD_CTRL) text += "Ctrl+";
  if (mods & platform::CHORD_ALT) text += "Alt+";
  if (mods & platform::CHORD_SHIFT) text += "Shift+";
  if (mods & platform::CHORD_WIN) text += os == HotkeyOs::mac ? "Cmd+" : "Win+";
  return text + key.text;
}

// A chord the desktop itself needs, and why taking it would hurt.
struct DesktopChord {
  unsigned mods;
  const char* key;
  const char* reason;
};

// Copy, paste, undo and the window and session keys of Windows, macOS and the Linux desktops.
constexpr std::array<DesktopChord, 23> DESKTOP_CHORDS{{
    {platform::CHORD_CTRL, "c", "是复制（也用于中断命令行程序）"},
    {platform::CHORD_CTRL, "v", "是粘贴"},
    {platform::CHORD_CTRL, "x", "是剪切"},
    {platform::CHORD_CTRL, "z", "是撤销"},
    {platform::CHORD_CTRL, "y", "是重做"},
    {platform::CHORD_CTRL, "a", "是全选"},
    {platform::CHORD_CTRL, "s", "是保存"},
    {platform::CHORD_CTRL | platform::CHORD_SHIFT, "z", "是重做"},
    {platform::CHORD_ALT, "F4", "是关闭窗口"},
    {platform::CHORD_ALT, "tab", "是切换窗口"},
    {platform::CHORD_ALT | platform::CHORD_SHIFT, "tab", "是切换窗口"},
    {platform::CHORD_CTRL | platform::CHORD_ALT, "delete", "是系统的安全选项"},
    {platform::CHORD_WIN, "l", "是锁定屏幕"},
    {platform::CHORD_WIN, "d", "是显示桌面"},
    {platform::CHORD_WIN, "tab", "是切换窗口"},
    {platform::CHORD_WIN | platform::CHORD_SHIFT, "tab", "是切换窗口"},
    {platform::CHORD_WIN, "space", "是切换输入法（macOS 上是聚焦搜索）"},
    {platform::CHORD_WIN, "q", "在 macOS 上是退出程序"},
    {platform::CHORD_WIN, "w", "在 macOS 上是关闭窗口"},
    {platform::CHORD_WIN, "c", "在 macOS 上是复制"},
    {platform::CHORD_WIN, "v", "在 macOS 上是粘贴"},
    {platform::CHORD_WIN, "x", "在 macOS 上是剪切"},
    {platform::CHORD_WIN, "z", "在 macOS 上是撤销"},
}};

// Returns why a chord would take a key the desktop needs away from every program, or nothing.
std::optional<std::string> desktop_chord_reason(unsigned mods, const Key& key) {
  for (const DesktopChord& d : DESKTOP_CHORDS) {
    if (d.mods == mods && std::string_view(d.key) == key.name) return std::string(d.reason);
  }
  return std::nullopt;
}

platform::Chord g_chord;

}  // namespace

platform::Chord parse_hotkey(std::string_view text, HotkeyOs os) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t plus = text.find('+', at);
    parts.push_back(normalise(text.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at)));
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  unsigned mods = 0;
  std::optional<Key> key;
  for (const std::string& part : parts) {
    if (part.empty()) throw BadHotkey("应写成修饰键加一个键，用 + 连接");
    bool is_modifier = false;
    for (const Modifier& m : MODIFIERS) {
      if (part != m.name) continue;
      if (mods & m.bit) throw BadHotkey("修饰键 " + part + " 重复");
      mods |= m.bit;
      is_modifier = true;
    }
    if (is_modifier) continue;
    const auto found = find_key(part);
    if (!found) throw BadHotkey("不认识 " + part);
    if (key) throw BadHotkey("只能有一个非修饰键");
    key = found;
  }
  if (!key) throw BadHotkey("缺少修饰键之外的那个键");
  if (mods == 0 && !is_f_key(*key)) throw BadHotkey("除 F1–F24 外至少需要一个修饰键（ctrl、alt、shift、win）");
  // NOTE: Shift plus a character key would take capital letters and symbols away from typing.
  if (mods == platform::CHORD_SHIFT && key->types) throw BadHotkey("只用 shift 会占用正常的大写输入，请换用其他修饰键");
  if (os == HotkeyOs::mac && key->mac_keycode < 0) throw BadHotkey(std::string("Mac 键盘上没有 ") + key->text + " 键");
  // NOTE: a registered hotkey takes its chord from every program on the desktop.
  if (const auto reason = desktop_chord_reason(mods, *key)) {
    throw BadHotkey(chord_text(mods, *key, os) + " " + *reason + "，占用后所有程序都无法使用它，请换一个组合");
  }

  platform::Chord chord;
  chord.mods = mods;
  chord.win_vk = key->win_vk;
  chord.mac_keycode = key->mac_keycode;
  chord.xkb_name = key->xkb_name;
  chord.x11_keycode = key->x11_keycode;
  chord.x11_keysym = key->x11_keysym;
  chord.text = chord_text(mods, *key, os);
  return chord;
}

std::string bad_hotkey_message(std::string_view value, const std::string& reason, std::string_view setting,
                               std::string_view example) {
  return "[失败] 环境变量 " + std::string(setting) + " 的值“" + std::string(value) + "”无效（" + reason + "），示例：" +
         std::string(setting) + "=" + std::string(example);
}

HotkeyOs this_hotkey_os() {
  if (IS_WIN) return HotkeyOs::windows;
  return IS_MAC ? HotkeyOs::mac : HotkeyOs::x11;
}

std::string load_hotkey_setting() {
  const char* value = std::getenv(HOTKEY_SETTING);
  const std::string text = value && *value ? value : DEFAULT_HOTKEY;
  try {
    g_chord = parse_hotkey(text, this_hotkey_os());
  } catch (const BadHotkey& e) {
    return bad_hotkey_message(text, e.what());
  }
  return "";
}

const platform::Chord& hotkey_chord() { return g_chord; }

}  // namespace kestova
