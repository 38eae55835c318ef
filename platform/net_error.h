// Network failures in the user's words, translated once for every caller (the model service, the
// iLink service, the login): the reason in Chinese, what to check, then the HTTP client's own text
// in brackets. Each backend turns its own codes (libcurl's, WinHTTP's) into a NetFailure.
#pragma once

#include <string>
#include <typeinfo>

#include "platform/http.h"
#include "platform/quoted_error.h"

namespace kestova::platform {

// What kind of failure ended an exchange before a reply came.
enum class NetFailure {
  resolve,      // the host name could not be resolved
  refused,      // nothing accepted the connection
  timeout,      // no connection, or no reply, within the time-out
  tls,          // the TLS handshake failed
  certificate,  // the server's certificate could not be verified
  proxy,        // the proxy could not be reached or refused the connection
  reset,        // the connection broke before the reply was whole
  bad_address,  // the address is not one the client can call
  other,
};

// Returns the reason and the next step for a kind of failure, in Chinese, without the client's text.
std::string net_failure_text(NetFailure kind);

// A failed exchange, in Chinese. The client's own text, which names the host, the address or the
// port, counts as quoted: a report that leaves the machine keeps only the Chinese reason.
class NetworkError final : public HttpError, public ReplyQuote {
 public:
  NetworkError(NetFailure kind, const std::string& client_text);

  NetFailure kind() const { return kind_; }
  const std::type_info& reported_type() const override { return typeid(HttpError); }

 private:
  NetFailure kind_;
};

}  // namespace kestova::platform
