// The HTTP client over libcurl, shared by the Linux and macOS backends (system libcurl on macOS).
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http.h"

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
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const auto& h) { return same_name(h.first, name); });
}

// Rejects a header that would break the request's framing: a line break in a value taken from a
// peer's reply must not smuggle in a header of its own.
void check_header(const std::string& name, const std::string& value) {
  const auto bad_name = [](char c) { return c == ':' || c == ';' || std::isspace(static_cast<unsigned char>(c)) || c == '\0'; };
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

HttpResponse curl_perform(const std::string& url, const HttpHeaders& headers, const std::string* body,
                          std::chrono::milliseconds timeout) {
  // Declared before the handle, so that they outlive its clean-up.
  Sink sink;
  char error[CURL_ERROR_SIZE] = {};
  const auto list = curl_header_list(headers, body != nullptr);

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) throw HttpError("curl_easy_init failed");
  CURL* c = h.get();
  sink.handle = c;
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
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());  // sent from the caller's buffer, not copied
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    throw HttpError("reply body larger than " + std::to_string(HTTP_MAX_BODY >> 20) + " MiB");
  }
  if (rc != CURLE_OK) throw HttpError(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace

void http_global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

HttpResponse http_post(const std::string& url, const HttpHeaders& headers, const std::string& body,
                       std::chrono::milliseconds timeout) {
  return curl_perform(url, headers, &body, timeout);
}

HttpResponse http_get(const std::string& url, const HttpHeaders& headers, std::chrono::milliseconds timeout) {
  return curl_perform(url, headers, nullptr, timeout);
}

}  // namespace kestova::platform
