#include "wechat/ilink.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/json_reply.h"
#include "platform/os.h"
#include "platform/quoted_error.h"
#include "platform/text.h"
#include "wechat/json_text.h"

namespace kestova {

namespace {

// Draws the X-WECHAT-UIN value: Base64 of the decimal text of 4 random bytes, big-endian.
std::string random_uin() {
  unsigned char bytes[4];
  platform::random_bytes(bytes, sizeof bytes);
  const std::uint32_t n = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                          (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  return base64_encode(std::to_string(n));
}

// Returns the body of a POST: "{}" for none or an empty object, else the payload's JSON text.
std::string post_body(const nlohmann::ordered_json& payload) {
  if (payload.is_null() || (payload.is_object() && payload.empty())) return "{}";
  return json_dumps(payload);
}

// Decodes a reply, nested no deeper than JSON_MAX_DEPTH; a reader error that quotes much of it
// comes as an IlinkError with the quote cut and the token masked.
nlohmann::ordered_json parse_reply(const std::string& body, const std::optional<std::string>& token) {
  try {
    // A bad byte or a lone surrogate in one text costs that character, not the whole reply.
    return parse_json_reply<nlohmann::ordered_json>(repair_json_text(body));
  } catch (const nlohmann::json::exception& e) {
    std::string message = cut_reader_quote(mask_token(e.what(), token), ILINK_REPLY_CUT);
    if (message == e.what()) throw;
    const std::size_t quote_at = std::min(reader_quote_at(message), message.size());
    throw Quoted<IlinkError>(std::move(message), quote_at);
  }
}

}  // namespace

// Returns base without any trailing slash, one "/", then endpoint unchanged.
std::string join_url(std::string_view base, std::string_view endpoint) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += endpoint;
  return url;
}

std::string mask_token(std::string text, const std::optional<std::string>& token) {
  return token ? mask_secret(std::move(text), trim(*token)) : text;
}

platform::HttpHeaders _headers(const std::optional<std::string>& token, const std::optional<std::string>& body) {
  platform::HttpHeaders headers{
      {"Content-Type", "application/json"},
      {"AuthorizationType", "ilink_bot_token"},
      {"X-WECHAT-UIN", random_uin()},
  };
  if (body) headers.emplace_back("Content-Length", std::to_string(body->size()));
  // The test is made before trimming: a blank token still yields "Bearer ".
  if (token && !token->empty()) headers.emplace_back("Authorization", "Bearer " + std::string(trim(*token)));
  return headers;
}

nlohmann::ordered_json _post(std::string_view endpoint, const nlohmann::ordered_json& payload,
                             const std::optional<std::string>& token, std::chrono::milliseconds timeout,
                             std::string_view base, const IlinkTransport& transport) {
  const std::string body = post_body(payload);
  const platform::HttpResponse response =
      transport.post(join_url(base, endpoint), _headers(token, body), body, timeout);
  if (response.status != 200) {
    throw Quoted<IlinkError>("微信接口 " + std::string(endpoint) + " HTTP " + std::to_string(response.status) + ": ",
                             utf8_prefix(mask_token(response.body, token), ILINK_REPLY_CUT));
  }
  return parse_reply(response.body, token);
}

nlohmann::ordered_json _get(std::string_view endpoint, const std::optional<std::string>& token,
                            std::chrono::milliseconds timeout, std::string_view base, const IlinkTransport& transport) {
  const platform::HttpResponse response = transport.get(join_url(base, endpoint), _headers(token), timeout);
  if (response.status != 200) throw IlinkError("微信接口 HTTP " + std::to_string(response.status));
  return parse_reply(response.body, token);
}

nlohmann::ordered_json getconfig(const std::string& user_id, const std::string& context_token,
                                 const std::optional<std::string>& token, std::string_view base,
                                 const IlinkTransport& transport) {
  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["ilink_user_id"] = user_id;
  request["context_token"] = context_token;
  request["base_info"]["channel_version"] = std::string(CHANNEL_VERSION);
  return _post("ilink/bot/getconfig", request, token, TYPING_CALL_TIMEOUT, base, transport);
}

nlohmann::ordered_json sendtyping(const std::string& user_id, const std::string& ticket, TypingStatus status,
                                  const std::optional<std::string>& token, std::string_view base,
                                  const IlinkTransport& transport) {
  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["ilink_user_id"] = user_id;
  request["typing_ticket"] = ticket;
  request["status"] = static_cast<int>(status);
  request["base_info"]["channel_version"] = std::string(CHANNEL_VERSION);
  return _post("ilink/bot/sendtyping", request, token, TYPING_CALL_TIMEOUT, base, transport);
}

}  // namespace kestova
