// UTF-16 conversions and the system's error texts, translated in one place.
#include <windows.h>

#include "platform/windows/win_text.h"

namespace kestova::platform::win {

namespace {

// WinHTTP's own error codes, which only winhttp.dll's message table describes.
constexpr DWORD WINHTTP_ERROR_FIRST = 12000;
constexpr DWORD WINHTTP_ERROR_LAST = 12200;

// Looks the code up in a module's message table, or the system's when module is null.
std::wstring format_message(HMODULE module, DWORD code) {
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", n);
  if (buffer) LocalFree(buffer);
  // The system's texts end with ".\r\n" or "。\r\n"; the log line brings its own end.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return text;
}

// Stand-ins for the commonest WinHTTP texts, for systems whose winhttp.dll has no message
// table (Wine); Windows itself always answers from the table, in the user's language.
const wchar_t* winhttp_fallback(DWORD code) {
  switch (code) {
    case 12002: return L"The operation timed out";
    case 12005: return L"The URL is invalid";
    case 12006: return L"The URL does not use a recognized protocol";
    case 12007: return L"The server name or address could not be resolved";
    case 12029: return L"A connection with the server could not be established";
    case 12030: return L"The connection with the server was terminated abnormally";
    case 12152: return L"The server returned an invalid or unrecognized response";
    case 12157: return L"An error occurred in the secure channel support";
    case 12175: return L"A security error occurred";
    default: return L"";
  }
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(unsigned long code) {
  std::wstring text;
  if (code >= WINHTTP_ERROR_FIRST && code <= WINHTTP_ERROR_LAST) {
    text = format_message(GetModuleHandleW(L"winhttp.dll"), code);
    if (text.empty()) text = winhttp_fallback(code);
  }
  if (text.empty()) text = format_message(nullptr, code);
  const std::string number = std::to_string(code);
  if (text.empty()) return "Windows error " + number;
  return narrow(text) + " (" + number + ")";
}

}  // namespace kestova::platform::win
