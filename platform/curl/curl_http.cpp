// The HTTP client over libcurl, shared by the Linux and macOS backends (system libcurl on macOS).
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/http_warm.h"
#include "platform/net_error.h"
#include "platform/text.h"

namespace kestova::platform {

namespace {

struct Sink {
  CURL* handle = nullptr;
  std::string body;
  bool too_large = false;
};

size_t curl_write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (n > HTTP_MAX_BODY - sink->body.size()) {
    sink->too_large = true;
    return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
  }
  if (sink->body.empty()) {
    // One allocation for an announced length, instead of copies while the body grows.
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      sink->body.reserve(std::min<size_t>(static_cast<size_t>(length), HTTP_MAX_BODY));
    }
  }
  sink->body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Idle easy handles by server. Each handle keeps the connections of its calls open for the
// next call that takes it, and only one thread uses a handle at a time: libcurl does not
// support a connection cache shared by threads at once (CURL_LOCK_DATA_CONNECT).
class EasyPool {
 public:
  // Returns an idle handle that called this server, or a new one.
  Easy take(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      auto& idle = idle_[key];
      if (!idle.empty()) {
        Easy h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    Easy h(curl_easy_init());
    if (!h) throw HttpError("curl_easy_init failed");
    return h;
  }

  // Keeps a handle for the next call to this server; past MAX_IDLE the handle and its
  // connection are closed instead.
  void give_back(const std::string& key, Easy h) {
    {
      std::lock_guard lock(mutex_);
      auto& idle = idle_[key];
      if (idle.size() < MAX_IDLE) {
        idle.push_back(std::move(h));
        return;
      }
    }
    h.reset();
  }

 private:
  // A long poll, an answer, a hint and telemetry at once are the most calls to one server.
  static constexpr std::size_t MAX_IDLE = 4;
  std::mutex mutex_;
  std::map<std::string, std::vector<Easy>> idle_;
};

// The name cache and the TLS sessions, shared by every handle: a call that opens a connection of
// its own finds the address that another call looked up and resumes its TLS session. (The
// connections themselves are kept by the handles: libcurl does not share those between threads.)
class CurlShare {
 public:
  CurlShare() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // Returns the share, or null when libcurl could not make one (each handle then keeps its own).
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->mutexes_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<CurlShare*>(self)->mutexes_[data].unlock(); }

  CURLSH* share_;
  std::mutex mutexes_[CURL_LOCK_DATA_LAST];
};

CURLSH* curl_share() {
  // Never destroyed: calls on detached threads may still use it while the program exits.
  static CurlShare* share = new CurlShare;
  return share->get();
}

EasyPool& easy_pool() {
  // Never destroyed: calls on detached threads may still use it while the program exits.
  static EasyPool* pool = new EasyPool;
  return *pool;
}
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const auto& h) { return equals_icase(h.first, name); });
}

// Rejects a header that would break the request's framing: a line break in a value taken from a
// peer's reply must not smuggle in a header of its own.
void check_header(const std::string& name, const std::string& value) {
  const auto bad_name = [](char c) {
    return c == ':' || c == ';' || std::isspace(static_cast<unsigned char>(c)) || c == '\0';
  };
  const auto bad_value = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (name.empty() || std::any_of(name.begin(), name.end(), bad_name) ||
      std::any_of(value.begin(), value.end(), bad_value)) {
    throw HttpError("invalid HTTP header \"" + std::string(name) + "\"");
  }
}

// Builds the header list exactly as given, and switches off the headers libcurl would add on
// its own to a POST.
std::unique_ptr<curl_slist, ListDeleter> curl_header_list(const HttpHeaders& headers, bool post) {
  std::unique_ptr<curl_slist, ListDeleter> list;
  const auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw HttpError("out of memory building the header list");
    (void)list.release();
    list.reset(next);
  };
  for (const auto& [name, value] : headers) {
    check_header(name, value);
    // NOTE: libcurl drops "Name: " with a blank value; "Name;" is its way to send one.
    const bool blank = std::all_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; });
    append(blank ? name + ";" : name + ": " + value);
  }
  if (post) {
    // NOTE: libcurl would add a form Content-Type and, for bodies over 1 MiB, an
    // "Expect: 100-continue" that stalls the upload; a header name followed by a bare colon
    // removes one of its own headers.
    if (!has_header(headers, "Content-Type")) append("Content-Type:");
    if (!has_header(headers, "Expect")) append("Expect:");
  }
  return list;
}

// Names the kind of a failed transfer from libcurl's code (and its text, for a proxy that refused).
NetFailure curl_failure(CURLcode rc, std::string_view text) {
  const auto names_proxy = [text] { return kestova::lower(text).find("proxy") != std::string::npos; };
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return names_proxy() ? NetFailure::proxy : NetFailure::resolve;
    case CURLE_COULDNT_RESOLVE_PROXY: return NetFailure::proxy;
    case CURLE_COULDNT_CONNECT: return names_proxy() ? NetFailure::proxy : NetFailure::refused;
    case CURLE_OPERATION_TIMEDOUT: return NetFailure::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED: return names_proxy() ? NetFailure::proxy : NetFailure::tls;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return NetFailure::certificate;
#if LIBCURL_VERSION_NUM >= 0x074900
    case CURLE_PROXY: return NetFailure::proxy;
#endif
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return NetFailure::reset;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return NetFailure::bad_address;
    default: return NetFailure::other;
  }
}

enum class Method { get, post, head };

// Times the upload of a request body: from the moment the request is about to leave on its
// connection (connection made) until libcurl has handed the body's last byte to the socket.
struct UploadTimer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point end{};
  bool done = false;

  double bytes_per_s(std::size_t bytes) const {
    const double seconds = std::chrono::duration<double>(end - start).count();
    return done && seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
  }
};

// Notes the moment the last byte of the body has been sent.
int curl_upload_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* timer = static_cast<UploadTimer*>(user);
  if (!timer->done && ultotal > 0 && ulnow >= ultotal) {
    timer->end = std::chrono::steady_clock::now();
    timer->done = true;
  }
  return 0;
}

#if LIBCURL_VERSION_NUM >= 0x075000
// Tells the gate that a warm-up has its connection, TLS included, as its HEAD is about to leave.
int curl_warm_connected(void* key, char*, char*, int, int) {
  warm_gate().connected(*static_cast<const std::string*>(key));
  return CURL_PREREQFUNC_OK;
}

// Starts the upload's timing once the connection is made, as the request is about to leave.
int curl_upload_starts(void* user, char*, char*, int, int) {
  static_cast<UploadTimer*>(user)->start = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}
#endif

HttpResponse curl_perform(const std::string& url, const HttpHeaders& headers, Method method, const std::string* body,
                          std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const std::string key = connection_key(url);
  // A connection to this server being opened ahead of this call is the one to take.
  if (method != Method::head) warm_gate().wait(key, std::min(timeout, WARM_WAIT_LIMIT));
  timeout -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  // Declared before the handle, so that they outlive its use.
  Sink sink;
  UploadTimer upload;
  char error[CURL_ERROR_SIZE] = {};
  const auto list = curl_header_list(headers, method == Method::post);

  Easy h = easy_pool().take(key);
  CURL* c = h.get();
  // NOTE: a reset keeps the handle's open connections, which is why handles are kept.
  curl_easy_reset(c);
  sink.handle = c;
  if (CURLSH* share = curl_share()) curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only the web's two schemes, as WinHTTP: a base URL of file:// (or any other scheme libcurl
  // knows) must not read a local file into a failure line.
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // NOTE: HTTP/2 would send every header name in lower case; peers get them as written.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A zero time-out would mean none at all to libcurl.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(timeout.count())));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(HTTP_MAX_BODY));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef KESTOVA_EXTRA_CA_FILE
  // Benchmark builds only: trust the test certificate of the TLS relay too (the system's
  // certificate folder stays trusted).
  curl_easy_setopt(c, CURLOPT_CAINFO, KESTOVA_EXTRA_CA_FILE);
#endif
  switch (method) {
    case Method::post:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());  // sent from the caller's buffer, not copied
      // NOTE: CURLINFO_SPEED_UPLOAD_T divides by the whole call's time, the model's thinking
      // included; the body's own first and last byte are timed here instead.
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, curl_upload_progress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &upload);
#if LIBCURL_VERSION_NUM >= 0x075000
      curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, curl_upload_starts);
      curl_easy_setopt(c, CURLOPT_PREREQDATA, &upload);
#endif
      break;
    case Method::get: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
    case Method::head: curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
#if LIBCURL_VERSION_NUM >= 0x075000
      // Calls to the server wait for this connection only once it is made (older libcurl: never).
      curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, curl_warm_connected);
      curl_easy_setopt(c, CURLOPT_PREREQDATA, const_cast<std::string*>(&key));
#endif
      break;
  }

  const CURLcode rc = curl_easy_perform(c);
  HttpResponse response;
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
#if LIBCURL_VERSION_NUM >= 0x075300
  // Read before the handle goes back: its headers belong to this call only until then.
  if (curl_header* retry = nullptr;
      rc == CURLE_OK && curl_easy_header(c, "Retry-After", 0, CURLH_HEADER, -1, &retry) == CURLHE_OK) {
    response.retry_after = retry->value;
  }
#endif
  // Back in the pool on every way out (libcurl has closed a connection that failed), pointing
  // at nothing of this call; another thread may take it from here on.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
#if LIBCURL_VERSION_NUM >= 0x075000
  curl_easy_setopt(c, CURLOPT_PREREQDATA, nullptr);
#endif
  easy_pool().give_back(key, std::move(h));
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    throw HttpError("reply body larger than " + std::to_string(HTTP_MAX_BODY >> 20) + " MiB");
  }
  if (rc != CURLE_OK) {
    const std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    throw NetworkError(curl_failure(rc, text), text);
  }
  warm_gate().used(key);
  response.body = std::move(sink.body);
  if (body) response.upload_bytes_per_s = upload.bytes_per_s(body->size());
  return response;
}

}  // namespace

void http_global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

HttpResponse http_post(const std::string& url, const HttpHeaders& headers, const std::string& body,
                       std::chrono::milliseconds timeout) {
  return curl_perform(url, headers, Method::post, &body, timeout);
}

HttpResponse http_get(const std::string& url, const HttpHeaders& headers, std::chrono::milliseconds timeout) {
  return curl_perform(url, headers, Method::get, nullptr, timeout);
}

void http_warm(const std::string& url, std::chrono::milliseconds timeout) noexcept {
  run_warm_up(url, [&] { curl_perform(url, {}, Method::head, nullptr, timeout); });
}

}  // namespace kestova::platform
