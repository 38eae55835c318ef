// The HTTP client over WinHTTP: TLS and proxy settings come from the system.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <string_view>
#include <utility>
#include <memory>
#include <string>

#include "platform/http.h"
#include "platform/windows/win_http.h"
#include "platform/windows/win_text.h"

namespace kestova::platform {

namespace {

struct HandleCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Frees the strings that WinHTTP hands out with GlobalAlloc.
struct GlobalFreer {
  void operator()(wchar_t* p) const { GlobalFree(p); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreer>;

[[noreturn]] void fail(DWORD code) { throw HttpError(win::error_text(code)); }
[[noreturn]] void fail_last() { fail(GetLastError()); }

// The time-out bounds the whole exchange. WinHTTP's own time-outs bound single steps, and one
// call runs several of them (resolve, connect, send), so every step is given what is left when
// it begins: before each call, and again as WinHTTP reports the next step from inside the call.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : end_(std::chrono::steady_clock::now() + timeout) {}

  // Returns the milliseconds left, at least 1 (0 would mean no limit to WinHTTP), or 0 once none
  // are left.
  int left_ms() const noexcept {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, INT_MAX));
  }

  // Returns the milliseconds left; throws the time-out error once none are left.
  int remaining_ms() const {
    const int ms = left_ms();
    if (ms == 0) fail(ERROR_WINHTTP_TIMEOUT);
    return ms;
  }

  // Gives every WinHTTP step still to come the time that is left; 1 ms once none is left, so
  // that the step under way ends in a time-out. Returns false when WinHTTP refused.
  bool tighten(HINTERNET request) const noexcept {
    const int ms = std::max(1, left_ms());
    if (!WinHttpSetTimeouts(request, ms, ms, ms, ms)) return false;
    // NOTE: the wait for the reply's headers has a limit of its own (90 s by default), which
    // WinHttpSetTimeouts leaves alone.
    DWORD response_ms = static_cast<DWORD>(ms);
    return WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms) != 0;
  }

  // Gives every WinHTTP step of the request the time that is left; throws once none is left.
  void apply(HINTERNET request) const {
    remaining_ms();
    if (!tighten(request)) fail_last();
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// What WinHTTP reports from inside a request's calls.
struct Progress {
  const Deadline* deadline = nullptr;
  DWORD secure_failure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused TLS handshake
};

// Narrows the time-outs as each step begins, and keeps the reasons of a TLS refusal.
void CALLBACK on_progress(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* progress = reinterpret_cast<Progress*>(context);
  if (!progress) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) progress->secure_failure |= *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE:
      progress->deadline->tighten(handle);
      break;
    default:
      break;
  }
}

constexpr DWORD kProgressEvents = WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                  WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE;

[[noreturn]] void fail_too_large() {
  throw HttpError("reply body larger than " + std::to_string(HTTP_MAX_BODY >> 20) + " MiB");
}

struct Session {
  Handle handle;
  bool finds_proxy = false;  // WinHTTP resolves the user's proxy settings by itself
};

// Opens a session that follows the user's proxy settings, automatic configuration included;
// WinHTTP does that by itself from Windows 8.1 on, older systems get the machine default here.
Session open_session() {
  // A null agent: the caller's headers are the only ones beyond WinHTTP's Host and Connection.
  if (HINTERNET h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0)) {
    return {Handle(h), true};
  }
  HINTERNET h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!h) fail_last();
  return {Handle(h), false};
}

// Applies the user's proxy settings (Internet Options) to a request, on systems whose WinHTTP
// does not read them itself; without settings the machine default stays.
void apply_user_proxy(HINTERNET session, HINTERNET request, const std::wstring& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return;
  const GlobalText auto_url(user.lpszAutoConfigUrl), proxy(user.lpszProxy), bypass(user.lpszProxyBypass);

  if (user.fAutoDetect || auto_url) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (auto_url) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = auto_url.get();
    }
    if (user.fAutoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO found{};
    if (WinHttpGetProxyForUrl(session, url.c_str(), &options, &found)) {
      const GlobalText found_proxy(found.lpszProxy), found_bypass(found.lpszProxyBypass);
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &found, sizeof found);
      return;
    }
    // NOTE: a script that cannot be found or run falls back to the fixed proxy, as browsers do.
  }
  if (proxy) {
    WINHTTP_PROXY_INFO named{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.get(), bypass.get()};
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &named, sizeof named);
  }
}

bool is_content_length(const std::string& name) {
  static constexpr std::string_view kName = "content-length";
  return name.size() == kName.size() &&
         std::equal(name.begin(), name.end(), kName.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Rejects a header that would break the request's framing: a name holding white space, ":" or
// ";", or a line break in a value taken from a peer's reply, would smuggle in a header of its own.
void check_header(const std::string& name, const std::string& value) {
  const auto bad_name = [](char c) { return c == ':' || c == ';' || std::isspace(static_cast<unsigned char>(c)) || c == '\0'; };
  const auto bad_value = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (name.empty() || std::any_of(name.begin(), name.end(), bad_name) ||
      std::any_of(value.begin(), value.end(), bad_value)) {
    throw HttpError("invalid HTTP header \"" + name + "\"");
  }
}

// Builds the header block in the caller's order. A Content-Length that is not the body's size
// would break the framing of the exchange, so it ends the call too.
std::wstring header_block(const HttpHeaders& headers, std::size_t body_size) {
  std::wstring block;
  for (const auto& [name, value] : headers) {
    check_header(name, value);
    if (is_content_length(name) && value != std::to_string(body_size)) {
      throw HttpError("Content-Length " + value + " differs from the body's " + std::to_string(body_size) + " bytes");
    }
    block += win::widen(name) + L": " + win::widen(value) + L"\r\n";
  }
  return block;
}

// Reads the reply body, refusing more than HTTP_MAX_BODY bytes.
std::string read_body(HINTERNET request, const Deadline& deadline) {
  wchar_t length_text[32] = {};
  DWORD size = sizeof length_text;
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length_text, &size,
                          WINHTTP_NO_HEADER_INDEX) &&
      std::wcstoull(length_text, nullptr, 10) > HTTP_MAX_BODY) {
    fail_too_large();
  }
  std::string body;
  for (;;) {
    // NOTE: WinHttpReadData keeps reading until its buffer is full, past any time-out of a
    // slow sender; asking what has arrived first keeps every read short.
    DWORD ms = static_cast<DWORD>(deadline.remaining_ms());
    if (!WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms)) fail_last();
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) fail_last();
    if (available == 0) return body;
    if (available > HTTP_MAX_BODY - body.size()) fail_too_large();
    const std::size_t at = body.size();
    body.resize(at + available);
    DWORD got = 0;
    if (!WinHttpReadData(request, body.data() + at, available, &got)) fail_last();
    body.resize(at + got);
  }
}

HttpResponse perform(const std::string& url, const HttpHeaders& headers, const std::string* body,
                     std::chrono::milliseconds timeout) {
  const Deadline deadline(timeout);
  const std::wstring wide_url = win::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) fail_last();
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                      std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty() || path[0] != L'/') path.insert(0, L"/");
  if (body && body->size() > MAXDWORD) throw HttpError("request body too large");

  const std::wstring block = header_block(headers, body ? body->size() : 0);
  Session session = open_session();
  // The session's time-outs bound what WinHTTP does before the request exists (a proxy script).
  const int session_ms = deadline.remaining_ms();
  WinHttpSetTimeouts(session.handle.get(), session_ms, session_ms, session_ms, session_ms);
  Handle connection(WinHttpConnect(session.handle.get(), host.c_str(), parts.nPort, 0));
  if (!connection) fail_last();
  Handle request(WinHttpOpenRequest(connection.get(), body ? L"POST" : L"GET", path.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request) fail_last();
  // NOTE: WinHTTP follows redirects by default and would carry the caller's Authorization to
  // whatever host the reply names; a 3xx reply goes back to the caller instead.
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects)) fail_last();
  if (!session.finds_proxy) apply_user_proxy(session.handle.get(), request.get(), wide_url);
  if (!block.empty() &&
      !WinHttpAddRequestHeaders(request.get(), block.c_str(), static_cast<DWORD>(block.size()), WINHTTP_ADDREQ_FLAG_ADD)) {
    fail_last();
  }

  Progress progress;
  progress.deadline = &deadline;
  // NOTE: without the callback the steps inside one call share no deadline and a refused TLS
  // handshake says only "A security error occurred"; the exchange still works without it.
  WinHttpSetStatusCallback(request.get(), on_progress, kProgressEvents, 0);
  const auto fail_exchange = [&progress]() {
    const DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_SECURE_FAILURE || progress.secure_failure != 0) {
      throw HttpError(win::secure_failure_text(code, progress.secure_failure));
    }
    fail(code);
  };

  // WinHTTP writes Content-Length from the total length only when the caller's headers lack it.
  const DWORD length = body ? static_cast<DWORD>(body->size()) : 0;
  deadline.apply(request.get());
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          length ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA, length, length,
                          reinterpret_cast<DWORD_PTR>(&progress))) {
    fail_exchange();
  }
  deadline.apply(request.get());
  if (!WinHttpReceiveResponse(request.get(), nullptr)) fail_exchange();

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    fail_last();
  }
  response.status = static_cast<long>(status);
  response.body = read_body(request.get(), deadline);
  return response;
}

}  // namespace

namespace win {

std::string secure_failure_text(unsigned long code, unsigned long flags) {
  static constexpr std::pair<unsigned long, const char*> kReasons[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate signed by an untrusted root"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate issued for another host name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation of the certificate could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "certificate invalid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate not meant for a server"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "secure channel error"},
  };
  std::string reasons;
  for (const auto& [flag, text] : kReasons) {
    if ((flags & flag) == 0) continue;
    if (!reasons.empty()) reasons += ", ";
    reasons += text;
  }
  std::string message = win::error_text(code);
  if (!reasons.empty()) message += ": " + reasons;
  return message;
}

}  // namespace win

void http_global_init() {}

HttpResponse http_post(const std::string& url, const HttpHeaders& headers, const std::string& body,
                       std::chrono::milliseconds timeout) {
  return perform(url, headers, &body, timeout);
}

HttpResponse http_get(const std::string& url, const HttpHeaders& headers, std::chrono::milliseconds timeout) {
  return perform(url, headers, nullptr, timeout);
}

}  // namespace kestova::platform
