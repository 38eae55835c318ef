// The iLink HTTP transport: one call of the bot link becomes one HTTPS exchange with WeChat's
// iLink bot service. Stateless: no retries, no pauses, no logging.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json_reply.h"
#include "platform/quoted_error.h"

namespace kestova {

// Base of every call: the iLink bot service, fixed when the program is built.
extern const std::string_view BASE_URL;
// Value of the bot_type query of the QR request.
inline constexpr std::string_view BOT_TYPE = "3";
// Value of base_info.channel_version in the update and send bodies.
inline constexpr std::string_view CHANNEL_VERSION = "1.0.0";

// Time-outs of the calls: the QR request and a send answer at once; the status poll and the update
// fetch are long polls that the service holds up to about 35 s when nothing happens.
inline constexpr std::chrono::seconds CALL_TIMEOUT{15};
inline constexpr std::chrono::seconds STATUS_TIMEOUT{35};
inline constexpr std::chrono::seconds UPDATES_TIMEOUT{40};

// Longest part of a reply, in characters, that an error message quotes.
inline constexpr std::size_t ILINK_REPLY_CUT = 200;

// The service answered with a status other than 200, or with a reply whose reader error had to be
// cut or masked; the message says which. One that quotes the reply is thrown as
// Quoted<IlinkError>, which marks where the quote begins.
class IlinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns text with the token masked as the Authorization header carries it (without surrounding
// white space), for a message that quotes a reply: a service that echoes the token must not get
// it into the console or telemetry. No token masks nothing. Mask before any cut of the text, so
// that no part of the token is left at the end of a cut.
std::string mask_token(std::string text, const std::optional<std::string>& token);

// The HTTP exchange under the calls; the program uses the platform client, tests may wrap it.
struct IlinkTransport {
  std::function<platform::HttpResponse(const std::string& url, const platform::HttpHeaders& headers,
                                       const std::string& body, std::chrono::milliseconds timeout)>
      post = platform::http_post;
  std::function<platform::HttpResponse(const std::string& url, const platform::HttpHeaders& headers,
                                       std::chrono::milliseconds timeout)>
      get = platform::http_get;
  // Opens a connection for the calls to come (platform::http_warm); empty: none is opened.
  std::function<void(const std::string& url, std::chrono::milliseconds timeout)> warm = platform::http_warm;
};

// Returns the header set of one call, with a fresh X-WECHAT-UIN; body is the POST body, if any.
platform::HttpHeaders _headers(const std::optional<std::string>& token = std::nullopt,
                               const std::optional<std::string>& body = std::nullopt);

// Posts payload (null: none) to endpoint and returns the decoded reply, whatever JSON value it is. Throws
// platform::HttpError when the exchange fails, IlinkError on a status other than 200 and
// the JSON reader's error when the reply is not JSON or is nested deeper than JSON_MAX_DEPTH (an
// IlinkError when its message quotes more than ILINK_REPLY_CUT characters of the reply, or the
// token).
nlohmann::ordered_json _post(std::string_view endpoint, const nlohmann::ordered_json& payload = nullptr,
                             const std::optional<std::string>& token = std::nullopt,
                             std::chrono::milliseconds timeout = CALL_TIMEOUT, std::string_view base = BASE_URL,
                             const IlinkTransport& transport = IlinkTransport{});

// Returns base and endpoint joined by one '/'.
std::string join_url(std::string_view base, std::string_view endpoint);

// Longest wait for a call of the typing indicator: it is best effort and must not hold its thread.
inline constexpr std::chrono::seconds TYPING_CALL_TIMEOUT{10};
// The status of a typing call: the indicator shows "正在输入", or it ends.
enum class TypingStatus { typing = 1, cancel = 2 };

// Asks getconfig for the typing ticket of the chat that context_token belongs to; returns the
// decoded reply (typing_ticket). Throws as _post does.
nlohmann::ordered_json getconfig(const std::string& user_id, const std::string& context_token,
                                 const std::optional<std::string>& token, std::string_view base,
                                 const IlinkTransport& transport = IlinkTransport{});
// Shows or ends the typing indicator with a ticket of getconfig; returns the decoded reply.
// Throws as _post does.
nlohmann::ordered_json sendtyping(const std::string& user_id, const std::string& ticket, TypingStatus status,
                                  const std::optional<std::string>& token, std::string_view base,
                                  const IlinkTransport& transport = IlinkTransport{});

// Gets endpoint and returns the decoded reply; throws as _post does.
nlohmann::ordered_json _get(std::string_view endpoint, const std::optional<std::string>& token = std::nullopt,
                            std::chrono::milliseconds timeout = STATUS_TIMEOUT, std::string_view base = BASE_URL,
                            const IlinkTransport& transport = IlinkTransport{});

}  // namespace kestova
