#include "wechat/bot.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "platform/text.h"
#include "wechat/qr.h"

namespace kestova {

namespace {

using Json = nlohmann::ordered_json;

constexpr double SCAN_SECONDS = 300;
constexpr double FIRST_MESSAGE_SECONDS = 600;
constexpr double POLL_PAUSE = 2;
constexpr double FETCH_PAUSE = 3;

constexpr char QR_ENDPOINT[] = "ilink/bot/get_bot_qrcode";
constexpr char STATUS_ENDPOINT[] = "ilink/bot/get_qrcode_status";
constexpr char UPDATES_ENDPOINT[] = "ilink/bot/getupdates";
constexpr char SEND_ENDPOINT[] = "ilink/bot/sendmessage";

constexpr char CONNECTED_MESSAGE[] = "✅ Mobrel连接成功！按 Alt+Q 提问，解答会发到这里。";
constexpr char GUARD_MESSAGE[] = "微信未登录或缺少发送权限，请重启程序完成扫码";

// Renders a decoded reply for an error message, cut to 200 characters.
std::string render(const Json& reply) {
  // NOTE: written without recursion: a reply may nest deeply enough to overflow a thread's stack.
  return compact_json(reply, ILINK_REPLY_CUT);
}

// Throws unless a reply (or a message inside one) is a JSON object.
const Json& expect_object(const Json& value, const char* endpoint) {
  if (!value.is_object()) {
    throw Quoted<WeChatError>(std::string("微信接口 ") + endpoint + " 返回格式异常: ", render(value));
  }
  return value;
}

// True for a member value the service uses to mean "nothing": null, "", 0, false, [] or {}.
bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return false;
  }
}

// Returns a text member, or empty text when it is absent or not text.
std::string text_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Accepts a base named by the service only over HTTPS (or plain HTTP when the service itself
// is reached that way), so that the bot token never leaves on a weaker or non-HTTP scheme.
bool acceptable_base(std::string_view url, std::string_view home) {
  if (starts_with_nocase(url, "https://")) return true;
  return starts_with_nocase(url, "http://") && starts_with_nocase(home, "http://");
}

// Runs one call, turning every failure the transport reports into no reply.
template <typename Call>
std::optional<Json> attempt(Call call) {
  try {
    return call();
  } catch (const platform::HttpError&) {
  } catch (const IlinkError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

// True when a send's result code means success: null, or a number (or false) equal to zero.
bool accepted(const Json& code) {
  if (code.is_null()) return true;
  if (code.is_boolean()) return !code.get<bool>();
  if (code.is_number()) return is_empty(code);
  return false;
}

bool empty_text(const std::optional<std::string>& field) { return !field || field->empty(); }

// Runs a step that calls the service with the token. A failure whose text quotes the token (a
// service that echoes it back) comes out with the token masked, so that it reaches neither the
// console nor telemetry.
template <typename Step>
void masking_token(const std::optional<std::string>& token, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    std::string masked = mask_token(e.what(), token);
    if (masked == e.what()) throw;
    throw WeChatError(std::move(masked));
  }
}

}  // namespace

WeChatBot::WeChatBot() : WeChatBot(Options{}) {}

WeChatBot::WeChatBot(Options options)
    : base_url(options.base), options_(std::move(options)), clock_(options_.clock ? *options_.clock : system_clock()) {}

void WeChatBot::login(const LogFn& log) {
  const LogFn out = log ? log : LogFn([](const std::string& line) { platform::console_write(line + "\n"); });
  out("正在获取微信登录二维码…");

  Json request = Json::object();
  request["local_token_list"] = Json::array();
  const Json qr = _post(std::string(QR_ENDPOINT) + "?bot_type=" + std::string(BOT_TYPE), request, std::nullopt, 15,
                        options_.base, options_.transport);
  expect_object(qr, QR_ENDPOINT);
  const std::string qrcode = text_member(qr, "qrcode");
  const std::string content = text_member(qr, "qrcode_img_content");
  if (qrcode.empty() || content.empty()) throw Quoted<WeChatError>("获取二维码失败: ", render(qr));

  std::vector<std::string> lines;
  try {
    lines = qr_render(qr_encode(content));
  } catch (const std::length_error&) {
    throw WeChatError("二维码内容过长，无法显示: " + std::to_string(content.size()) + " 字节");
  }
  out("请用微信扫描下方二维码:");
  for (const auto& line : lines) out("  " + line);

  const std::string status_endpoint = std::string(STATUS_ENDPOINT) + "?qrcode=" + percent_encode(qrcode);
  const double deadline = clock_.wall() + SCAN_SECONDS;
  while (clock_.wall() < deadline) {
    const auto reply = attempt(
        [&] { return _get(status_endpoint, std::nullopt, 35, options_.base, options_.transport); });
    if (!reply) {
      clock_.sleep(POLL_PAUSE);
      continue;
    }
    expect_object(*reply, STATUS_ENDPOINT);
    const auto status_it = reply->find("status");
    const std::string status = status_it == reply->end() ? "wait" : text_member(*reply, "status");
    if (status == "confirmed") {
      token = text_member(*reply, "bot_token");
      if (token->empty()) throw Quoted<WeChatError>("扫码确认成功但未返回 token: ", render(*reply));
      const std::string named = text_member(*reply, "baseurl");
      base_url = !named.empty() && acceptable_base(named, options_.base) ? named : options_.base;
      user_id = text_member(*reply, "ilink_user_id");
      out("微信登录成功。");
      masking_token(token, [&] { _wait_context_token(out); });
      return;
    }
    if (status == "expired") throw WeChatError("二维码已过期，请重启程序重新扫码");
    clock_.sleep(POLL_PAUSE);
  }
  throw WeChatError("扫码超时（5 分钟），请重启程序重试");
}

void WeChatBot::_wait_context_token(const LogFn& log) {
  log("请现在用微信给该机器人发任意一条消息（发一次即可，用于获得发送权限）…");
  std::string cursor;
  const double deadline = clock_.wall() + FIRST_MESSAGE_SECONDS;
  while (clock_.wall() < deadline) {
    Json request = Json::object();
    request["get_updates_buf"] = cursor;
    request["base_info"]["channel_version"] = std::string(CHANNEL_VERSION);
    const auto reply =
        attempt([&] { return _post(UPDATES_ENDPOINT, request, token, 40, base_url, options_.transport); });
    if (!reply) {
      clock_.sleep(FETCH_PAUSE);
      continue;
    }
    expect_object(*reply, UPDATES_ENDPOINT);
    const std::string next = text_member(*reply, "get_updates_buf");
    if (!next.empty()) cursor = next;

    const auto msgs = reply->find("msgs");
    if (msgs == reply->end() || is_empty(*msgs)) continue;
    if (!msgs->is_array()) {
      throw Quoted<WeChatError>(std::string("微信接口 ") + UPDATES_ENDPOINT + " 返回格式异常: ", render(*reply));
    }
    for (const auto& message : *msgs) {
      const std::string found = text_member(expect_object(message, UPDATES_ENDPOINT), "context_token");
      if (found.empty()) continue;
      context_token = found;
      log("已获得发送权限，就绪。");
      try {
        send_text(CONNECTED_MESSAGE);
      } catch (const std::exception& e) {
        log(std::string("确认消息发送失败: ") + e.what());
      }
      return;
    }
  }
  throw WeChatError("10 分钟内未收到您的微信消息，请重启程序后再发一条");
}

void WeChatBot::send_text(const std::string& text) const {
  if (empty_text(token) || empty_text(user_id) || empty_text(context_token)) throw WeChatError(GUARD_MESSAGE);
  masking_token(token, [&] { _send(text); });
}

void WeChatBot::_send(const std::string& text) const {
  const auto millis = static_cast<std::int64_t>(std::floor(clock_.wall() * 1000));
  Json item = Json::object();
  item["type"] = 1;
  item["text_item"]["text"] = text;
  Json msg = Json::object();
  msg["from_user_id"] = "";
  msg["to_user_id"] = *user_id;
  msg["client_id"] = "kestova:" + std::to_string(millis);
  msg["message_type"] = 2;
  msg["message_state"] = 2;
  msg["item_list"] = Json::array({item});
  msg["context_token"] = *context_token;
  Json request = Json::object();
  request["msg"] = std::move(msg);
  request["base_info"]["channel_version"] = std::string(CHANNEL_VERSION);

  const Json reply = _post(SEND_ENDPOINT, request, token, 15, base_url, options_.transport);
  expect_object(reply, SEND_ENDPOINT);
  Json code = 0;
  if (const auto ret = reply.find("ret"); ret != reply.end()) {
    code = *ret;
  } else if (const auto errcode = reply.find("errcode"); errcode != reply.end()) {
    code = *errcode;
  }
  if (!accepted(code)) {
    throw Quoted<WeChatError>(
        "微信发送失败 ret=" + render(code) + ": ",
        utf8_prefix(mask_token(compact_json(reply, ILINK_REPLY_CUT + token->size()), token), ILINK_REPLY_CUT));
  }
}

}  // namespace kestova
