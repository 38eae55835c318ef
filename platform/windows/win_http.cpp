// The HTTP client over WinHTTP: TLS and proxy settings come from the system.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http.h"
#include "platform/http_warm.h"
#include "platform/net_error.h"
#include "platform/text.h"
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

[[noreturn]] void fail(DWORD code) { throw NetworkError(win::winhttp_failure(code, 0), win::error_text(code)); }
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
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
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
  const std::string* warm_key = nullptr;            // a warm-up's server, told to the gate once connected
  bool opened_connection = false;                   // WinHTTP made a new connection (not a kept one)
  DWORD secure_failure = 0;                         // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused TLS handshake
  std::chrono::steady_clock::time_point sending{};  // the request began to leave on its connection
};

// Narrows the time-outs as each step begins, and keeps the reasons of a TLS refusal.
void CALLBACK on_progress(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* progress = reinterpret_cast<Progress*>(context);
  if (!progress) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) progress->secure_failure |= *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      // The connection, TLS included, is made: calls to the server may now wait for it.
      if (progress->warm_key) warm_gate().connected(*progress->warm_key);
      progress->sending = std::chrono::steady_clock::now();
      progress->deadline->tighten(handle);
      break;
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
      progress->opened_connection = true;
      progress->deadline->tighten(handle);
      break;
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE: progress->deadline->tighten(handle); break;
    default: break;
  }
}

constexpr DWORD PROGRESS_EVENTS = WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                  WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE;

[[noreturn]] void fail_too_large() {
  throw HttpError("reply body larger than " + std::to_string(HTTP_MAX_BODY >> 20) + " MiB");
}

// The run's one session: WinHTTP keeps the connections of a session open between its requests
// (keep-alive), so every call shares it, with one connection handle per server.
class Session {
 public:
  Session() {
    // A null agent: the caller's headers are the only ones beyond WinHTTP's Host and Connection.
    // The user's proxy settings, automatic configuration included, are followed: WinHTTP does
    // that by itself from Windows 8.1 on, older systems get the machine default here.
    if (HINTERNET h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0)) {
      handle_.reset(h);
      finds_proxy_ = true;
    } else {
      handle_.reset(
          WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
  }

  HINTERNET handle() const { return handle_.get(); }
  bool finds_proxy() const { return finds_proxy_; }

  // Returns the connection handle of a server, made on first use and kept for the run.
  HINTERNET connect(const std::wstring& host, INTERNET_PORT port) {
    std::lock_guard lock(mutex_);
    Handle& connection = connections_[host + L":" + std::to_wstring(port)];
    if (!connection) connection.reset(WinHttpConnect(handle_.get(), host.c_str(), port, 0));
    if (!connection) fail_last();
    return connection.get();
  }

 private:
  Handle handle_;
  bool finds_proxy_ = false;
  std::mutex mutex_;
  std::map<std::wstring, Handle> connections_;
};

// Returns the run's session; throws when WinHTTP cannot open one (tried again on the next call).
Session& shared_session() {
  static std::mutex mutex;
  // Never destroyed: calls on detached threads may still use it while the program exits.
  static Session* session = nullptr;
  std::lock_guard lock(mutex);
  if (!session) {
    auto made = std::make_unique<Session>();
    if (!made->handle()) fail_last();
    session = made.release();
  }
  return *session;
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

// Rejects a header that would break the request's framing: a name holding white space, ":" or
// ";", or a line break in a value taken from a peer's reply, would smuggle in a header of its own.
void check_header(const std::string& name, const std::string& value) {
  const auto bad_name = [](char c) {
    return c == ':' || c == ';' || std::isspace(static_cast<unsigned char>(c)) || c == '\0';
  };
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
    if (equals_icase(name, "content-length") && value != std::to_string(body_size)) {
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

enum class Method { get, post, head };

// A request on a kept connection (no new one was made for it) failed as if the server had
// closed it while it was idle.
struct StaleConnection {};

// Runs one request on the connection handle; fresh asks for a connection of its own instead of
// a kept one. Throws StaleConnection for a kept connection that broke before any reply.
HttpResponse exchange(Session& session, HINTERNET connection, const std::wstring& wide_url, const std::wstring& path,
                      bool secure, const std::wstring& block, Method method, const std::string* body,
                      const Deadline& deadline, bool fresh, const std::string& key) {
  static constexpr const wchar_t* VERBS[] = {L"GET", L"POST", L"HEAD"};
  Handle request(WinHttpOpenRequest(connection, VERBS[static_cast<int>(method)], path.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) fail_last();
  // NOTE: WinHTTP follows redirects by default and would carry the caller's Authorization to
  // whatever host the reply names; a 3xx reply goes back to the caller instead.
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects)) fail_last();
  if (fresh) {
    // NOTE: a request without keep-alive does not take a kept connection.
    DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive, sizeof no_keep_alive);
  }
  if (!session.finds_proxy()) apply_user_proxy(session.handle(), request.get(), wide_url);
  if (!block.empty() && !WinHttpAddRequestHeaders(request.get(), block.c_str(), static_cast<DWORD>(block.size()),
                                                  WINHTTP_ADDREQ_FLAG_ADD)) {
    fail_last();
  }

  Progress progress;
  progress.deadline = &deadline;
  if (method == Method::head) progress.warm_key = &key;
  // NOTE: without the callback the steps inside one call share no deadline and a refused TLS
  // handshake says only "A security error occurred"; the exchange still works without it.
  WinHttpSetStatusCallback(request.get(), on_progress, PROGRESS_EVENTS, 0);
  const auto fail_exchange = [&progress, fresh]() {
    const DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_SECURE_FAILURE || progress.secure_failure != 0) {
      throw NetworkError(win::winhttp_failure(code, progress.secure_failure),
                         win::secure_failure_text(code, progress.secure_failure));
    }
    // NOTE: a kept connection that the server closed while it was idle ends the request with a
    // reset (12030) or, when the close is read as the reply, an invalid one (12152, Wine).
    if (!fresh && !progress.opened_connection &&
        (code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE)) {
      throw StaleConnection{};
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
  // The send returns once the body's last byte has left; its first left as the request did.
  const auto sent = std::chrono::steady_clock::now();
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
  const double send_s = std::chrono::duration<double>(sent - progress.sending).count();
  if (length && progress.sending != std::chrono::steady_clock::time_point{} && send_s > 0) {
    response.upload_bytes_per_s = length / send_s;
  }
  wchar_t retry_after[64] = {};
  DWORD retry_size = sizeof retry_after;
  if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX, retry_after,
                          &retry_size, WINHTTP_NO_HEADER_INDEX)) {
    response.retry_after = win::narrow(std::wstring_view(retry_after, retry_size / sizeof(wchar_t)));
  }
  if (method != Method::head) response.body = read_body(request.get(), deadline);
  return response;
}

HttpResponse perform(const std::string& url, const HttpHeaders& headers, Method method, const std::string* body,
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

  const std::string key = connection_key(url);
  // A connection to this server being opened ahead of this call is the one to take.
  if (method != Method::head) warm_gate().wait(key, std::min(timeout, WARM_WAIT_LIMIT));
  Session& session = shared_session();
  // NOTE: the session's time-outs bound what WinHTTP does before a request exists (a proxy
  // script); calls at once each set them, and any of their values is a fair bound.
  const int session_ms = deadline.remaining_ms();
  WinHttpSetTimeouts(session.handle(), session_ms, session_ms, session_ms, session_ms);
  HINTERNET connection = session.connect(host, parts.nPort);
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  HttpResponse response;
  try {
    response = exchange(session, connection, wide_url, path, secure, block, method, body, deadline, false, key);
  } catch (const StaleConnection&) {
    // The server closed the kept connection while it was idle; once more on a new one.
    response = exchange(session, connection, wide_url, path, secure, block, method, body, deadline, true, key);
  }
  warm_gate().used(key);
  return response;
}

}  // namespace

namespace win {

NetFailure winhttp_failure(unsigned long code, unsigned long secure_flags) {
  constexpr unsigned long CERTIFICATE_FLAGS =
      WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID |
      WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED |
      WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
      WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;
  if (secure_flags & CERTIFICATE_FLAGS) return NetFailure::certificate;
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return NetFailure::resolve;
    case ERROR_WINHTTP_CANNOT_CONNECT: return NetFailure::refused;
    case ERROR_WINHTTP_TIMEOUT: return NetFailure::timeout;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_RESEND_REQUEST: return NetFailure::reset;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return NetFailure::tls;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return NetFailure::certificate;
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR: return NetFailure::proxy;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return NetFailure::bad_address;
    default: return NetFailure::other;
  }
}

std::string secure_failure_text(unsigned long code, unsigned long flags) {
  static constexpr std::pair<unsigned long, const char*> REASONS[] = {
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
  for (const auto& [flag, text] : REASONS) {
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
  return perform(url, headers, Method::post, &body, timeout);
}

HttpResponse http_get(const std::string& url, const HttpHeaders& headers, std::chrono::milliseconds timeout) {
  return perform(url, headers, Method::get, nullptr, timeout);
}

void http_warm(const std::string& url, std::chrono::milliseconds timeout) noexcept {
  run_warm_up(url, [&] { perform(url, {}, Method::head, nullptr, timeout); });
}

}  // namespace kestova::platform
