#include "hotkey/chord.h"
#include "hotkey/keep_chord.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kestova {
namespace {

using platform::CHORD_ALT;
using platform::CHORD_CTRL;
using platform::CHORD_SHIFT;
using platform::CHORD_WIN;

struct GoodCase {
  const char* value;
  HotkeyOs os;
  const char* text;
  unsigned mods;
  unsigned win_vk;
  int mac_keycode;
  const char* xkb_name;  // letters and digits
  unsigned x11_keycode;
  unsigned x11_keysym;  // other keys
};

TEST(ParseHotkey, TurnsEveryFormIntoTheChordAndTheKeyCodesOfEachPlatform) {
  const GoodCase cases[] = {
      {"alt+q", HotkeyOs::x11, "Alt+Q", CHORD_ALT, 0x51, 12, "AD01", 24, 0},
      {"ALT+Q", HotkeyOs::windows, "Alt+Q", CHORD_ALT, 0x51, 12, "AD01", 24, 0},
      {"option+q", HotkeyOs::mac, "Alt+Q", CHORD_ALT, 0x51, 12, "AD01", 24, 0},
      {" Ctrl + Shift + a ", HotkeyOs::x11, "Ctrl+Shift+A", CHORD_CTRL | CHORD_SHIFT, 0x41, 0, "AC01", 38, 0},
      {"q+alt", HotkeyOs::x11, "Alt+Q", CHORD_ALT, 0x51, 12, "AD01", 24, 0},
      {"shift+ctrl+alt+win+z", HotkeyOs::windows, "Ctrl+Alt+Shift+Win+Z",
       CHORD_CTRL | CHORD_ALT | CHORD_SHIFT | CHORD_WIN, 0x5a, 6, "AB01", 52, 0},
      {"cmd+m", HotkeyOs::mac, "Cmd+M", CHORD_WIN, 0x4d, 46, "AB07", 58, 0},
      {"super+m", HotkeyOs::x11, "Win+M", CHORD_WIN, 0x4d, 46, "AB07", 58, 0},
      {"ctrl+1", HotkeyOs::x11, "Ctrl+1", CHORD_CTRL, 0x31, 18, "AE01", 10, 0},
      {"ctrl+0", HotkeyOs::x11, "Ctrl+0", CHORD_CTRL, 0x30, 29, "AE10", 19, 0},
      {"alt+p", HotkeyOs::x11, "Alt+P", CHORD_ALT, 0x50, 35, "AD10", 33, 0},
      {"alt+l", HotkeyOs::x11, "Alt+L", CHORD_ALT, 0x4c, 37, "AC09", 46, 0},
      {"f1", HotkeyOs::x11, "F1", 0, 0x70, 122, "", 0, 0xffbe},
      {"F12", HotkeyOs::mac, "F12", 0, 0x7b, 111, "", 0, 0xffc9},
      {"shift+f20", HotkeyOs::mac, "Shift+F20", CHORD_SHIFT, 0x83, 90, "", 0, 0xffd1},
      {"f24", HotkeyOs::windows, "F24", 0, 0x87, -1, "", 0, 0xffd5},
      {"ctrl+space", HotkeyOs::x11, "Ctrl+Space", CHORD_CTRL, 0x20, 49, "", 0, 0x20},
      {"shift+tab", HotkeyOs::x11, "Shift+Tab", CHORD_SHIFT, 0x09, 48, "", 0, 0xff09},
      {"ctrl+enter", HotkeyOs::x11, "Ctrl+Enter", CHORD_CTRL, 0x0d, 36, "", 0, 0xff0d},
      {"ctrl+return", HotkeyOs::x11, "Ctrl+Enter", CHORD_CTRL, 0x0d, 36, "", 0, 0xff0d},
      {"alt+esc", HotkeyOs::x11, "Alt+Esc", CHORD_ALT, 0x1b, 53, "", 0, 0xff1b},
      {"ctrl+backspace", HotkeyOs::x11, "Ctrl+Backspace", CHORD_CTRL, 0x08, 51, "", 0, 0xff08},
      {"alt+left", HotkeyOs::x11, "Alt+Left", CHORD_ALT, 0x25, 123, "", 0, 0xff51},
      {"alt+up", HotkeyOs::x11, "Alt+Up", CHORD_ALT, 0x26, 126, "", 0, 0xff52},
      {"alt+right", HotkeyOs::x11, "Alt+Right", CHORD_ALT, 0x27, 124, "", 0, 0xff53},
      {"alt+down", HotkeyOs::x11, "Alt+Down", CHORD_ALT, 0x28, 125, "", 0, 0xff54},
      {"ctrl+insert", HotkeyOs::mac, "Ctrl+Insert", CHORD_CTRL, 0x2d, 114, "", 0, 0xff63},
      {"ctrl+delete", HotkeyOs::x11, "Ctrl+Delete", CHORD_CTRL, 0x2e, 117, "", 0, 0xffff},
      {"ctrl+home", HotkeyOs::x11, "Ctrl+Home", CHORD_CTRL, 0x24, 115, "", 0, 0xff50},
      {"ctrl+end", HotkeyOs::x11, "Ctrl+End", CHORD_CTRL, 0x23, 119, "", 0, 0xff57},
      {"ctrl+PageUp", HotkeyOs::x11, "Ctrl+PageUp", CHORD_CTRL, 0x21, 116, "", 0, 0xff55},
      {"ctrl+pagedown", HotkeyOs::x11, "Ctrl+PageDown", CHORD_CTRL, 0x22, 121, "", 0, 0xff56},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.value);
    platform::Chord chord;
    ASSERT_NO_THROW(chord = parse_hotkey(c.value, c.os));
    EXPECT_EQ(chord.text, c.text);
    EXPECT_EQ(chord.mods, c.mods);
    EXPECT_EQ(chord.win_vk, c.win_vk);
    EXPECT_EQ(chord.mac_keycode, c.mac_keycode);
    EXPECT_EQ(chord.xkb_name, c.xkb_name);
    EXPECT_EQ(chord.x11_keycode, c.x11_keycode);
    EXPECT_EQ(chord.x11_keysym, c.x11_keysym);
  }
}

TEST(ParseHotkey, RefusesMalformedAndUnusableValuesWithTheReason) {
  const struct {
    const char* value;
    HotkeyOs os;
    const char* reason;
  } cases[] = {
      {"q", HotkeyOs::x11, "除 F1–F24 外至少需要一个修饰键（ctrl、alt、shift、win）"},
      {"space", HotkeyOs::windows, "除 F1–F24 外至少需要一个修饰键（ctrl、alt、shift、win）"},
      {"alt", HotkeyOs::x11, "缺少修饰键之外的那个键"},
      {"ctrl+alt", HotkeyOs::x11, "缺少修饰键之外的那个键"},
      {"alt+q+w", HotkeyOs::x11, "只能有一个非修饰键"},
      {"alt+alt+q", HotkeyOs::x11, "修饰键 alt 重复"},
      {"alt+option+q", HotkeyOs::mac, "修饰键 option 重复"},
      {"alt++q", HotkeyOs::x11, "应写成修饰键加一个键，用 + 连接"},
      {"alt+", HotkeyOs::x11, "应写成修饰键加一个键，用 + 连接"},
      {"+q", HotkeyOs::x11, "应写成修饰键加一个键，用 + 连接"},
      {"  ", HotkeyOs::x11, "应写成修饰键加一个键，用 + 连接"},
      {"alt-q", HotkeyOs::x11, "不认识 alt-q"},
      {"alt+qq", HotkeyOs::x11, "不认识 qq"},
      {"meta+q", HotkeyOs::x11, "不认识 meta"},
      {"alt+f0", HotkeyOs::x11, "不认识 f0"},
      {"alt+f25", HotkeyOs::x11, "不认识 f25"},
      {"alt+f1x", HotkeyOs::x11, "不认识 f1x"},
      {"alt+ü", HotkeyOs::x11, "不认识 ü"},
      {"shift+a", HotkeyOs::x11, "只用 shift 会占用正常的大写输入，请换用其他修饰键"},
      {"shift+7", HotkeyOs::windows, "只用 shift 会占用正常的大写输入，请换用其他修饰键"},
      {"shift+space", HotkeyOs::mac, "只用 shift 会占用正常的大写输入，请换用其他修饰键"},
      {"alt+f21", HotkeyOs::mac, "Mac 键盘上没有 F21 键"},
      // Chords the desktop itself needs.
      {"ctrl+c", HotkeyOs::windows, "Ctrl+C 是复制（也用于中断命令行程序），占用后所有程序都无法使用它，请换一个组合"},
      {"CTRL + V", HotkeyOs::x11, "Ctrl+V 是粘贴，占用后所有程序都无法使用它，请换一个组合"},
      {"ctrl+x", HotkeyOs::windows, "Ctrl+X 是剪切，占用后所有程序都无法使用它，请换一个组合"},
      {"ctrl+z", HotkeyOs::windows, "Ctrl+Z 是撤销，占用后所有程序都无法使用它，请换一个组合"},
      {"shift+ctrl+z", HotkeyOs::x11, "Ctrl+Shift+Z 是重做，占用后所有程序都无法使用它，请换一个组合"},
      {"alt+f4", HotkeyOs::windows, "Alt+F4 是关闭窗口，占用后所有程序都无法使用它，请换一个组合"},
      {"alt+tab", HotkeyOs::windows, "Alt+Tab 是切换窗口，占用后所有程序都无法使用它，请换一个组合"},
      {"ctrl+alt+delete", HotkeyOs::windows,
       "Ctrl+Alt+Delete 是系统的安全选项，占用后所有程序都无法使用它，请换一个组合"},
      {"win+l", HotkeyOs::windows, "Win+L 是锁定屏幕，占用后所有程序都无法使用它，请换一个组合"},
      {"cmd+q", HotkeyOs::mac, "Cmd+Q 在 macOS 上是退出程序，占用后所有程序都无法使用它，请换一个组合"},
      {"cmd+tab", HotkeyOs::mac, "Cmd+Tab 是切换窗口，占用后所有程序都无法使用它，请换一个组合"},
      {"win+shift+tab", HotkeyOs::windows, "Shift+Win+Tab 是切换窗口，占用后所有程序都无法使用它，请换一个组合"},
      {"super+space", HotkeyOs::x11,
       "Win+Space 是切换输入法（macOS 上是聚焦搜索），占用后所有程序都无法使用它，请换一个组合"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      parse_hotkey(c.value, c.os);
      ADD_FAILURE() << "accepted";
    } catch (const BadHotkey& e) {
      EXPECT_STREQ(e.what(), c.reason);
    }
  }
}

TEST(ParseHotkey, TakesChordsNextToTheDesktopsOwn) {
  for (const char* value : {"ctrl+alt+c", "ctrl+shift+v", "alt+q", "ctrl+alt+z", "alt+f5", "ctrl+tab", "win+shift+s"}) {
    EXPECT_NO_THROW(parse_hotkey(value, HotkeyOs::windows)) << value;
  }
}

TEST(BadHotkeyMessage, NamesTheSettingTheValueTheReasonAndAnExample) {
  EXPECT_EQ(bad_hotkey_message("alt+qq", "不认识 qq"),
            "[失败] 环境变量 KESTOVA_HOTKEY 的值“alt+qq”无效（不认识 qq），示例：KESTOVA_HOTKEY=ctrl+alt+a");
}

// Sets KESTOVA_HOTKEY for one test, or removes it for a null value.
class HotkeyVariable {
 public:
  explicit HotkeyVariable(const char* value) {
    if (value) {
      setenv(HOTKEY_SETTING, value, 1);
    } else {
      unsetenv(HOTKEY_SETTING);
    }
  }
  ~HotkeyVariable() { unsetenv(HOTKEY_SETTING); }
};

TEST(LoadHotkeySetting, TakesAltQWhenUnsetOrEmptyAndKeepsTheLastGoodChordAfterABadValue) {
  {
    HotkeyVariable v("ctrl+alt+a");
    EXPECT_EQ(load_hotkey_setting(), "");
    EXPECT_EQ(hotkey_chord().text, "Ctrl+Alt+A");
  }
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    HotkeyVariable v(value);
    EXPECT_EQ(load_hotkey_setting(), "");
    EXPECT_EQ(hotkey_chord().text, "Alt+Q");
    EXPECT_EQ(hotkey_chord().mods, CHORD_ALT);
  }
  HotkeyVariable v("hyper+q");
  EXPECT_EQ(load_hotkey_setting(),
            "[失败] 环境变量 KESTOVA_HOTKEY 的值“hyper+q”无效（不认识 hyper），示例：KESTOVA_HOTKEY=ctrl+alt+a");
  EXPECT_EQ(hotkey_chord().text, "Alt+Q");
}

TEST(DefaultChord, IsWhatParsingAltQGives) {
  const platform::Chord fallback;
  for (HotkeyOs os : {HotkeyOs::windows, HotkeyOs::x11}) {
    const platform::Chord parsed = parse_hotkey(DEFAULT_HOTKEY, os);
    EXPECT_EQ(parsed.text, fallback.text);
    EXPECT_EQ(parsed.mods, fallback.mods);
    EXPECT_EQ(parsed.win_vk, fallback.win_vk);
    EXPECT_EQ(parsed.mac_keycode, fallback.mac_keycode);
    EXPECT_EQ(parsed.xkb_name, fallback.xkb_name);
    EXPECT_EQ(parsed.x11_keycode, fallback.x11_keycode);
    EXPECT_EQ(parsed.x11_keysym, fallback.x11_keysym);
  }
}

TEST(ParseKeepHotkey, TakesAltWUnlessTheAskingChordIsAltWAndRefusesTheAskingChordItself) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* ask;
    const char* text;  // empty: refused
  };
  const Case cases[] = {
      {nullptr, "alt+q", "Alt+W"},
      {"", "alt+q", "Alt+W"},
      {nullptr, "alt+w", "Alt+E"},
      {"ctrl+alt+s", "alt+q", "Ctrl+Alt+S"},
      {"option+w", "ctrl+alt+a", "Alt+W"},
      {"ALT+Q", "alt+q", ""},
      {"q+alt", "alt+q", ""},
      {"alt+qq", "alt+q", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    const platform::Chord ask = parse_hotkey(c.ask, HotkeyOs::x11);
    if (*c.text) {
      EXPECT_EQ(parse_keep_hotkey(c.value, ask, HotkeyOs::x11).text, c.text);
    } else {
      EXPECT_THROW(parse_keep_hotkey(c.value, ask, HotkeyOs::x11), BadHotkey);
    }
  }
  const platform::Chord mac_ask = parse_hotkey("alt+q", HotkeyOs::mac);
  EXPECT_EQ(parse_keep_hotkey(nullptr, mac_ask, HotkeyOs::mac).mac_keycode, 13) << "Option+W: kVK_ANSI_W";
}

TEST(ParseKeepHotkey, NamesItsOwnSettingWhenTheValueIsBad) {
  EXPECT_EQ(bad_keep_hotkey_message("alt+q", "与提问热键 Alt+Q 相同，请换一个"),
            "[失败] 环境变量 KESTOVA_ADD_HOTKEY 的值“alt+q”无效（与提问热键 Alt+Q 相同，请换一个），示例："
            "KESTOVA_ADD_HOTKEY=ctrl+alt+s");
}

}  // namespace
}  // namespace kestova
