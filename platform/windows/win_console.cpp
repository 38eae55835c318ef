// The console on Windows: UTF-8 code pages, writes and reads that keep Chinese text intact, and
// the cell width of the block characters the QR code is drawn with.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/console.h"
#include "platform/windows/win_text.h"

namespace kestova::platform {

namespace {

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

// Tells whether a standard handle names anything at all.
bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Serialises the writes with the probe and the resizing, which read and move the cursor.
std::mutex& screen_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Returns the event that Ctrl+C sets; a wait for a line from a pipe ends on it.
HANDLE interrupt_event() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Keeps the process alive on Ctrl+C and ends a pending wait for a line: the console ends a
// pending console read by itself, the event ends a wait on a pipe.
BOOL WINAPI swallow_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (HANDLE e = interrupt_event()) SetEvent(e);
  return TRUE;
}

// Reads one line typed into the console, as UTF-16, converted to UTF-8.
bool read_console_line(HANDLE in, std::string& line) {
  std::wstring text;
  for (;;) {
    wchar_t buffer[256];
    DWORD got = 0;
    // NOTE: Ctrl+C ends the read with nothing read (ERROR_OPERATION_ABORTED).
    if (!ReadConsoleW(in, buffer, 256, &got, nullptr) || got == 0) return false;
    text.append(buffer, got);
    if (const auto end = text.find(L'\n'); end != std::wstring::npos) {
      text.resize(end);
      if (!text.empty() && text.back() == L'\r') text.pop_back();
      line = win::narrow(text);
      return true;
    }
  }
}

// Reads one line from a pipe or a file, byte by byte so that nothing after it is consumed.
bool read_stream_line(HANDLE in, std::string& line) {
  for (;;) {
    char c;
    DWORD got = 0;
    if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) return !line.empty();
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// One line read from a pipe on a thread of its own, which the waiter may leave behind.
struct StreamRead {
  HANDLE in;
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string line;
  bool ok = false;
  ~StreamRead() {
    if (done) CloseHandle(done);
  }
};

// Reads one line from a pipe or a file until it ends or Ctrl+C comes.
// NOTE: nothing ends a ReadFile on a pipe that stays open, so the read runs on a thread of its
// own and the wait ends on either; a read left behind ends with the process.
bool wait_stream_line(HANDLE in, std::string& line) {
  const HANDLE interrupted = interrupt_event();
  auto read = std::make_shared<StreamRead>();
  read->in = in;
  if (!interrupted || !read->done) return read_stream_line(in, line);
  ResetEvent(interrupted);
  try {
    std::thread([read] {
      read->ok = read_stream_line(read->in, read->line);
      SetEvent(read->done);
    }).detach();
  } catch (...) {
    return read_stream_line(in, line);
  }
  const HANDLE events[] = {read->done, interrupted};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return false;
  line = read->line;
  return read->ok;
}

// Writes UTF-8 text to a console as UTF-16, which a console takes whatever its code page.
bool write_console_text(HANDLE out, std::string_view bytes) {
  const std::wstring text = win::widen(bytes);
  DWORD written = 0;
  return WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
}

// Returns the console's blue-green-red bits of an ANSI colour index (red, green, blue bits).
WORD console_colour(int ansi) {
  return static_cast<WORD>(((ansi & 1) ? FOREGROUND_RED : 0) | ((ansi & 2) ? FOREGROUND_GREEN : 0) |
                           ((ansi & 4) ? FOREGROUND_BLUE : 0));
}

// Applies the parameters of one colour sequence to the attributes; base holds the console's own.
WORD apply_sgr(std::string_view params, WORD current, WORD base) {
  constexpr WORD FG = 0x0F, BG = 0xF0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(params.find(';', at), params.size());
    int n = 0;
    for (std::size_t i = at; i < end; ++i) n = n * 10 + (params[i] - '0');
    if (n == 0) {
      current = base;
    } else if (n >= 30 && n <= 37) {
      current = static_cast<WORD>((current & ~FG) | console_colour(n - 30));
    } else if (n >= 90 && n <= 97) {
      current = static_cast<WORD>((current & ~FG) | console_colour(n - 90) | FOREGROUND_INTENSITY);
    } else if (n == 39) {
      current = static_cast<WORD>((current & ~FG) | (base & FG));
    } else if (n >= 40 && n <= 47) {
      current = static_cast<WORD>((current & ~BG) | console_colour(n - 40) << 4);
    } else if (n >= 100 && n <= 107) {
      current = static_cast<WORD>((current & ~BG) | (console_colour(n - 100) | FOREGROUND_INTENSITY) << 4);
    } else if (n == 49) {
      current = static_cast<WORD>((current & ~BG) | (base & BG));
    }
    if (end >= params.size()) return current;
    at = end + 1;
  }
}

// Writes text to a console, its colour sequences as attributes; the console's own colours come
// back at the end. The caller holds the screen mutex, so no other line takes the colours.
bool write_console_coloured(HANDLE out, std::string_view bytes) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const bool known = GetConsoleScreenBufferInfo(out, &info) != 0;
  const WORD base = known ? info.wAttributes : static_cast<WORD>(FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE);
  WORD current = base;
  bool ok = true;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t esc = bytes.find("\x1b[", at);
    const std::string_view text = bytes.substr(at, esc == std::string_view::npos ? std::string_view::npos : esc - at);
    if (!text.empty()) ok = write_console_text(out, text) && ok;
    if (esc == std::string_view::npos) break;
    std::size_t end = esc + 2;
    while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';')) ++end;
    if (end < bytes.size() && bytes[end] == 'm') {
      current = apply_sgr(bytes.substr(esc + 2, end - esc - 2), current, base);
      if (known) SetConsoleTextAttribute(out, current);
      at = end + 1;
    } else {
      // Not a colour sequence: shown as it stands.
      ok = write_console_text(out, bytes.substr(esc, end - esc)) && ok;
      at = end;
    }
  }
  if (known && current != base) SetConsoleTextAttribute(out, base);
  return ok;
}

}  // namespace

bool console_write(std::string_view bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!usable(out)) return false;
  if (is_console(out)) {
    // One call per piece under the screen mutex, so lines never mix.
    std::lock_guard lock(screen_mutex());
    if (bytes.find("\x1b[") == std::string_view::npos) return write_console_text(out, bytes);
    return write_console_coloured(out, bytes);
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(out, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) return false;
    p += written;
    left -= written;
  }
  return true;
}

bool console_read_line(std::string& line) {
  line.clear();
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!usable(in)) return false;
  // NOTE: the handler stays: the interrupt reaches it on a thread of its own, possibly after
  // the read has returned, and would otherwise end the process with a failure status.
  SetConsoleCtrlHandler(swallow_interrupt, TRUE);
  return is_console(in) ? read_console_line(in, line) : wait_stream_line(in, line);
}

bool console_is_terminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  return usable(out) && is_console(out);
}

void console_set_utf8() {
  SetConsoleOutputCP(65001);
  SetConsoleCP(65001);
}

int console_block_cells() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!usable(out) || !is_console(out)) return 0;
  // NOTE: the classic console gives East Asian ambiguous-width characters such as U+2588 two
  // cells when its font is a CJK one (新宋体 on Chinese Windows), one otherwise; the cursor shows
  // which, and nothing else does.
  std::lock_guard lock(screen_mutex());
  CONSOLE_SCREEN_BUFFER_INFO before{};
  if (!GetConsoleScreenBufferInfo(out, &before)) return 0;
  const COORD at = before.dwCursorPosition;
  if (at.X + 2 >= before.dwSize.X) return 0;  // the block would wrap
  DWORD done = 0;
  if (!WriteConsoleW(out, L"\u2588", 1, &done, nullptr)) return 0;
  CONSOLE_SCREEN_BUFFER_INFO after{};
  const bool measured = GetConsoleScreenBufferInfo(out, &after) != 0;
  FillConsoleOutputCharacterW(out, L' ', 2, at, &done);
  SetConsoleCursorPosition(out, at);
  if (!measured || after.dwCursorPosition.Y != at.Y) return 0;
  const int cells = after.dwCursorPosition.X - at.X;
  return cells == 1 || cells == 2 ? cells : 0;
}

void console_make_room(int columns, int rows) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!usable(out) || !is_console(out)) return;
  std::lock_guard lock(screen_mutex());
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(out, &info)) return;
  // The largest window the screen holds in the console's font.
  const COORD largest = GetLargestConsoleWindowSize(out);
  const SMALL_RECT window = info.srWindow;
  const int width = window.Right - window.Left + 1;
  const int height = window.Bottom - window.Top + 1;
  const int new_width = std::max(width, std::min(columns, static_cast<int>(largest.X)));
  const int new_height = std::max(height, std::min(rows, static_cast<int>(largest.Y)));
  if (new_width == width && new_height == height) return;
  // The buffer must hold the window.
  COORD size = info.dwSize;
  if (size.X < new_width || size.Y < new_height) {
    size.X = static_cast<SHORT>(std::max<int>(size.X, new_width));
    size.Y = static_cast<SHORT>(std::max<int>(size.Y, new_height));
    if (!SetConsoleScreenBufferSize(out, size)) return;
  }
  // The window keeps its bottom row, where the cursor is, and grows upward into what was printed.
  SMALL_RECT grown{};
  grown.Left = static_cast<SHORT>(std::max(0, std::min<int>(window.Left, size.X - new_width)));
  grown.Right = static_cast<SHORT>(grown.Left + new_width - 1);
  grown.Bottom = static_cast<SHORT>(std::max<int>(window.Bottom, new_height - 1));
  grown.Top = static_cast<SHORT>(grown.Bottom - new_height + 1);
  SetConsoleWindowInfo(out, TRUE, &grown);
}

void console_call_attention() {
  HWND window = GetConsoleWindow();
  if (window == nullptr) return;
  // The window minimised itself once the hotkey was registered: a new code must be seen.
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  FLASHWINFO flash{};
  flash.cbSize = sizeof flash;
  flash.hwnd = window;
  flash.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
  FlashWindowEx(&flash);
}

namespace {

std::function<void()>* g_last_words = nullptr;

// Says the last words once, then lets the default handler end the process.
BOOL WINAPI say_last_words(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  static std::once_flag once;
  std::call_once(once, [] {
    if (g_last_words && *g_last_words) (*g_last_words)();
  });
  return FALSE;
}

}  // namespace

void console_on_interrupt(std::function<void()> last) {
  if (g_last_words) return;
  g_last_words = new std::function<void()>(std::move(last));
  SetConsoleCtrlHandler(say_last_words, TRUE);
}

}  // namespace kestova::platform
