// kestova-wine-probe: runs one Windows backend call per invocation and prints what it saw, so
// that the Wine system tests can check the backend from a shell script.
//
//   http GET|POST URL TIMEOUT_MS [--body TEXT] [--warm] [--times N] [NAME=VALUE]...
//                                               status line, then the body; --warm opens the
//                                               connection ahead first, --times makes N calls
//   monitors                                                    one "left top width height" per entry
//   grab LEFT TOP RIGHT BOTTOM FILE                             the grab as a binary PPM file
//   pointer                                                     "x y"
//   machine-id                                                  the MachineGuid and its SHA-256
//   sha256 TEXT                                                 SHA-256 of the text
//   hold-hotkey                                                 registers Alt+Q and keeps it
//   window-state TITLE                                          iconic / normal / none
//   console-text EXE                                            the text in the console of the
//                                                               running program EXE, row by row
//   console-type EXE TEXT                                       TEXT and Enter, as keys typed into
//                                                               the console of the running EXE
//   console-room FILE COLUMNS ROWS                              in a console: the block's cells,
//                                                               then room made; report into FILE
//   tls-reasons CODE FLAGS                                      the error text of a refused TLS
//                                                               handshake with those flags
//   net-failure CODE FLAGS                                      the Chinese reason for a WinHTTP
//                                                               error code and secure-failure flags
//   console-colours FILE                                        in a console: a QR code's colours
//                                                               written, the cells read back;
//                                                               report into FILE
//   interrupted-read FILE                                       in a console: a wait for a line
//                                                               from a pipe that stays open, ended
//                                                               by Ctrl+C; report into FILE
#include <windows.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <thread>

#include "platform/console.h"
#include "platform/http.h"
#include "platform/machine_id.h"
#include "app/qr.h"
#include "platform/screen.h"
#include "platform/windows/win_http.h"
#include "platform/windows/win_text.h"

using namespace kestova::platform;

namespace {

int usage() {
  std::fputs(
      "usage: kestova-wine-probe http|monitors|grab|pointer|machine-id|sha256|hold-hotkey|window-state|"
      "console-text|console-type|console-room|console-colours|interrupted-read|tls-reasons|"
      "net-failure ...\n",
      stderr);
  return 64;
}

int run_http(const std::vector<std::string>& args) {
  if (args.size() < 3) return usage();
  HttpHeaders headers;
  std::string body;
  bool warm = false;
  int times = 1;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--body" && i + 1 < args.size()) {
      body = args[++i];
    } else if (args[i] == "--warm") {
      warm = true;
    } else if (args[i] == "--times" && i + 1 < args.size()) {
      times = std::atoi(args[++i].c_str());
    } else if (const auto eq = args[i].find('='); eq != std::string::npos) {
      headers.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
    } else {
      return usage();
    }
  }
  const std::chrono::milliseconds timeout(std::atol(args[2].c_str()));
  const DWORD start = GetTickCount();
  try {
    if (warm) http_warm(args[1], timeout);
    for (int call = 0; call < times; ++call) {
      const HttpResponse r = args[0] == "POST" ? http_post(args[1], headers, body, timeout)
                                               : http_get(args[1], headers, timeout);
      if (call > 0) std::printf("\n");
      std::printf("status %ld bytes %zu\n", r.status, r.body.size());
      // Large bodies are only counted; small ones are shown for the script to inspect.
      if (r.body.size() <= 65536) std::fwrite(r.body.data(), 1, r.body.size(), stdout);
    }
    return 0;
  } catch (const HttpError& e) {
    std::printf("HttpError after %lu ms: %s\n", GetTickCount() - start, e.what());
    return 2;
  }
}

int run_grab(const std::vector<std::string>& args) {
  if (args.size() != 5) return usage();
  const RgbImage image = grab_bbox(std::atoi(args[0].c_str()), std::atoi(args[1].c_str()), std::atoi(args[2].c_str()),
                                   std::atoi(args[3].c_str()));
  std::ofstream out(args[4], std::ios::binary);
  out << "P6\n" << image.width << " " << image.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
  std::printf("%d %d\n", image.width, image.height);
  return out ? 0 : 1;
}

int hold_hotkey() {
  if (!RegisterHotKey(nullptr, 1, MOD_ALT, 'Q')) {
    std::printf("refused %lu\n", GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
  }
  return 0;
}

struct WindowSearch {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK match_title(HWND window, LPARAM user) {
  auto* search = reinterpret_cast<WindowSearch*>(user);
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  if (IsWindowVisible(window) && std::wstring(text).find(search->title) != std::wstring::npos) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

int window_state(const std::string& title) {
  WindowSearch search{std::wstring(title.begin(), title.end())};
  EnumWindows(match_title, reinterpret_cast<LPARAM>(&search));
  std::puts(!search.found ? "none" : IsIconic(search.found) ? "iconic" : "normal");
  return 0;
}

// Finds a running process by its file name.
DWORD find_process(const std::wstring& name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD pid = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !pid; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, name.c_str()) == 0) pid = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return pid;
}

// Attaches this process to the console of the running program exe; says why not on failure.
bool attach_console(const std::string& exe) {
  const DWORD pid = find_process(std::wstring(exe.begin(), exe.end()));
  if (!pid) {
    std::puts("error: no such process");
    return false;
  }
  FreeConsole();
  if (!AttachConsole(pid)) {
    std::printf("error: AttachConsole %lu\n", GetLastError());
    return false;
  }
  return true;
}

// Prints what another program's console window shows, as UTF-8, one row per line.
int console_text(const std::string& exe) {
  if (!attach_console(exe)) return 1;
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) {
    std::printf("error: console buffer %lu\n", GetLastError());
    return 1;
  }
  std::string text;
  std::vector<wchar_t> row(static_cast<std::size_t>(info.dwSize.X));
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD got = 0;
    ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &got);
    std::wstring line(row.data(), got);
    while (!line.empty() && line.back() == L' ') line.pop_back();
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), utf8.data(), n, nullptr, nullptr);
    text += utf8 + "\n";
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// Types text and Enter into another program's console, as the keys its input buffer receives
// from the keyboard.
int console_type(const std::string& exe, const std::string& text) {
  if (!attach_console(exe)) return 1;
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) {
    std::printf("error: console input %lu\n", GetLastError());
    return 1;
  }
  std::wstring keys = win::widen(text);
  keys += L'\r';
  std::vector<INPUT_RECORD> records;
  for (const wchar_t c : keys) {
    for (const BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD record{};
      record.EventType = KEY_EVENT;
      record.Event.KeyEvent.bKeyDown = down;
      record.Event.KeyEvent.wRepeatCount = 1;
      record.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : static_cast<WORD>(VkKeyScanW(c) & 0xff);
      record.Event.KeyEvent.uChar.UnicodeChar = c;
      records.push_back(record);
    }
  }
  DWORD written = 0;
  if (!WriteConsoleInputW(input, records.data(), static_cast<DWORD>(records.size()), &written) ||
      written != records.size()) {
    std::printf("error: WriteConsoleInput %lu\n", GetLastError());
    return 1;
  }
  std::puts("typed");
  return 0;
}

// Writes the report of a command whose standard output is the console under test.
int report(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  return out ? 0 : 1;
}

// Returns the console window's size in cells, as "WxH".
std::string window_size() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return "none";
  return std::to_string(info.srWindow.Right - info.srWindow.Left + 1) + "x" +
         std::to_string(info.srWindow.Bottom - info.srWindow.Top + 1);
}

// Probes the block's width, then asks for room; reports the cells, whether the probe left the
// cursor and the cell where it stood as they were, and the window's size before and after.
int console_room(const std::vector<std::string>& args) {
  if (args.size() != 3) return usage();
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  console_write("before the probe: ");
  CONSOLE_SCREEN_BUFFER_INFO before{};
  GetConsoleScreenBufferInfo(out, &before);
  const int cells = console_block_cells();
  CONSOLE_SCREEN_BUFFER_INFO after{};
  GetConsoleScreenBufferInfo(out, &after);
  wchar_t left[2] = {};
  DWORD got = 0;
  ReadConsoleOutputCharacterW(out, left, 2, before.dwCursorPosition, &got);
  const bool clean = after.dwCursorPosition.X == before.dwCursorPosition.X &&
                     after.dwCursorPosition.Y == before.dwCursorPosition.Y && got == 2 && left[0] == L' ' &&
                     left[1] == L' ';
  const std::string window_before = window_size();
  console_make_room(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
  return report(args[0], "cells " + std::to_string(cells) + "\nclean " + (clean ? "yes" : "no") + "\nwindow " +
                             window_before + " " + window_size() + "\n");
}

// Returns an attribute word as four hexadecimal digits.
std::string hex4(WORD w) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(w));
  return buf;
}

// Writes blocks and a blank between the QR code's colours, then a letter, as the log writes a
// code line to a terminal; reports whether output is a terminal, the text the cells show, their
// attributes, the console's own attributes and those in force afterwards.
int console_colours(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO before{};
  GetConsoleScreenBufferInfo(out, &before);
  const bool terminal = console_is_terminal();
  console_write(std::string(kestova::QR_COLOURS_ON) + "\u2588\u2580 " + kestova::QR_COLOURS_OFF + "x");
  wchar_t text[4] = {};
  WORD attributes[4] = {};
  DWORD got = 0;
  ReadConsoleOutputCharacterW(out, text, 4, before.dwCursorPosition, &got);
  ReadConsoleOutputAttribute(out, attributes, 4, before.dwCursorPosition, &got);
  CONSOLE_SCREEN_BUFFER_INFO after{};
  GetConsoleScreenBufferInfo(out, &after);
  const bool text_ok = text[0] == L'\u2588' && text[1] == L'\u2580' && text[2] == L' ' && text[3] == L'x';
  return report(args[0], std::string("terminal ") + (terminal ? "yes" : "no") + "\ntext " + (text_ok ? "ok" : "wrong") +
                             "\ncells " + hex4(attributes[0]) + " " + hex4(attributes[1]) + " " + hex4(attributes[2]) +
                             " " + hex4(attributes[3]) + "\nown " + hex4(before.wAttributes) + " after " +
                             hex4(after.wAttributes) + "\n");
}

// Waits for a line on a pipe whose writer stays open; Ctrl+C to the console must end the wait.
int interrupted_read(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return report(args[0], "error: CreatePipe\n");
  SetStdHandle(STD_INPUT_HANDLE, read_end);
  std::thread([] {
    Sleep(1000);
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  }).detach();
  const DWORD start = GetTickCount();
  std::string line;
  const bool ok = console_read_line(line);
  return report(args[0], std::string("returned ") + (ok ? "a line" : "no line") + " after " +
                             std::to_string(GetTickCount() - start) + " ms\n");
}

}  // namespace

// Wide arguments, so that Chinese text reaches the backend as UTF-8 whatever the code page.
int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return usage();
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> all;
  for (int i = 1; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
    all.push_back(std::move(arg));
  }
  const std::string command = all[0];
  const std::vector<std::string> args(all.begin() + 1, all.end());
  try {
    if (command == "http") return run_http(args);
    if (command == "grab") return run_grab(args);
    if (command == "hold-hotkey") return hold_hotkey();
    if (command == "window-state" && args.size() == 1) return window_state(args[0]);
    if (command == "console-text" && args.size() == 1) return console_text(args[0]);
    if (command == "console-type" && args.size() == 2) return console_type(args[0], args[1]);
    if (command == "console-room") return console_room(args);
    if (command == "console-colours") return console_colours(args);
    if (command == "interrupted-read") return interrupted_read(args);
    if (command == "tls-reasons" && args.size() == 2) {
      std::printf("%s\n", win::secure_failure_text(std::strtoul(args[0].c_str(), nullptr, 0),
                                                   std::strtoul(args[1].c_str(), nullptr, 0))
                              .c_str());
      return 0;
    }
    if (command == "net-failure" && args.size() == 2) {
      const NetFailure kind =
          win::winhttp_failure(std::strtoul(args[0].c_str(), nullptr, 0), std::strtoul(args[1].c_str(), nullptr, 0));
      std::printf("%s\n", net_failure_text(kind).c_str());
      return 0;
    }
    if (command == "monitors") {
      for (const MonitorRect& m : open_screen()->monitors())
        std::printf("%d %d %d %d\n", m.left, m.top, m.width, m.height);
      return 0;
    }
    if (command == "pointer") {
      const PointerPos p = pointer_position();
      std::printf("%.0f %.0f\n", p.x, p.y);
      return 0;
    }
    if (command == "machine-id") {
      const std::string id = system_machine_id();
      std::printf("%s\n%s\n", id.c_str(), sha256_hex(id).c_str());
      return 0;
    }
    if (command == "sha256" && args.size() == 1) {
      std::printf("%s\n", sha256_hex(args[0]).c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
  return usage();
}
