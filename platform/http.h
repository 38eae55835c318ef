// The HTTP client: one blocking exchange per call, TLS verified, a time-out per call. Calls to a
// server reuse its open connections (HTTP/1.1 keep-alive); one that the server closed while idle
// is replaced without the call failing.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestova::platform {

// Header names and values, sent exactly in this order and form; a name holding white space, ":"
// or ";", or a value holding a line break, ends the call with HttpError before anything is sent.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;  // the body's bytes as received
  // The request body's bytes over the time from its first to its last byte sent; 0: not timed.
  double upload_bytes_per_s = 0;
  std::string retry_after = {};  // the Retry-After header's value as received; empty when there is none
};

// A failed exchange (no connection, name resolution, TLS, time-out, broken connection, a reply
// over the size cap), carrying the client's own message text.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest reply body the client accepts; a larger one ends the call with HttpError.
inline constexpr std::size_t HTTP_MAX_BODY = 64u << 20;

// Initialises the client library once; call at start, before any other thread exists.
void http_global_init();

// Sends a POST with the body; throws HttpError on failure. Safe from many threads at once.
HttpResponse http_post(const std::string& url, const HttpHeaders& headers, const std::string& body,
                       std::chrono::milliseconds timeout);

// Sends a GET without a body; throws HttpError on failure. Safe from many threads at once.
HttpResponse http_get(const std::string& url, const HttpHeaders& headers, std::chrono::milliseconds timeout);

// Opens a connection to url's server ahead of a call (name lookup, TCP, TLS, and a HEAD of url
// without credentials, whose reply is ignored) and leaves it open for the calls that follow; a
// call to that server made meanwhile waits for it instead of opening another. Does nothing when
// a call to the server ended moments ago. Never throws and reports nothing: a server that cannot
// be reached shows in the call that follows, as it would have without this.
void http_warm(const std::string& url, std::chrono::milliseconds timeout) noexcept;

}  // namespace kestova::platform
