#include "model/vlm.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/http.h"
#include "platform/json_reply.h"
#include "platform/quoted_error.h"
#include "platform/text.h"

namespace kestova {

namespace {

using nlohmann::json;

// The built-in base URL, each byte combined with the mask by XOR, so that the address does not
// stand in the program as plain text.
constexpr unsigned char BASE_URL_MASK = 0x5C;
constexpr std::array<unsigned char, 49> BASE_URL_MASKED = {
    0x34, 0x28, 0x28, 0x2C, 0x2F, 0x66, 0x73, 0x73, 0x38, 0x3D, 0x2F, 0x34, 0x2F, 0x3F, 0x33, 0x2C, 0x39,
    0x72, 0x3D, 0x30, 0x35, 0x25, 0x29, 0x32, 0x3F, 0x2F, 0x72, 0x3F, 0x33, 0x31, 0x73, 0x3F, 0x33, 0x31,
    0x2C, 0x3D, 0x28, 0x35, 0x3E, 0x30, 0x39, 0x71, 0x31, 0x33, 0x38, 0x39, 0x73, 0x2A, 0x6D};

// Renders a JSON value as compact text, with invalid UTF-8 replaced rather than thrown on.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// True when text can stand between JSON quotes as it is: ASCII without controls, '"' and '\\'.
bool json_plain(std::string_view text) {
  // NOTE: the image text runs to megabytes, so eight bytes are tested at a time; each term sets
  // a byte's high bit when that byte is (or, after an earlier bad byte, may be) unfit.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_byte = [](std::uint64_t x, unsigned char b) {
    const std::uint64_t y = x ^ (ones * b);
    return (y - ones) & ~y;
  };
  std::uint64_t bad = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    bad |= x | ((x - ones * 0x20) & ~x) | has_byte(x, '"') | has_byte(x, '\\');
  }
  bad &= highs;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    bad |= c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  }
  return bad == 0;
}

// Cuts a quoted reply to its first characters, without the key.
std::string quote_reply(std::string_view text, const std::string& secret) {
  return utf8_prefix(mask_secret(std::string(text), secret), VLM_REPLY_CUT);
}

// Renders a decoded reply for a message: cut, without the key. Renders enough beyond the cut
// that a key starting inside it is masked whole.
std::string quote_json(const json& value, const std::string& secret) {
  return quote_reply(compact_json(value, VLM_REPLY_CUT + secret.size()), secret);
}

// Names the form of an answer that holds no text, for the failure message.
const char* form_without_text(const json& answer) {
  switch (answer.type()) {
    case json::value_t::null: return "content 为 null";
    case json::value_t::string: return "content 为空文本";
    case json::value_t::boolean: return "content 为布尔值";
    case json::value_t::array: return "content 中没有文本";
    case json::value_t::object: return "content 为对象";
    default: return "content 为数字";
  }
}

// Holds the settings of the run, read from the process environment on first use.
VlmSettings& run_settings() {
  static VlmSettings settings = read_settings(process_env);
  return settings;
}

// Returns the value when the variable is set and not empty.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string get_base_url() {
  std::string url(BASE_URL_MASKED.size(), '\0');
  std::transform(BASE_URL_MASKED.begin(), BASE_URL_MASKED.end(), url.begin(),
                 [](unsigned char b) { return static_cast<char>(b ^ BASE_URL_MASK); });
  return utf8_sanitize(url);
}

VlmSettings read_settings(const EnvLookup& env) {
  VlmSettings s;
  s.base_url = non_empty(env("VLM_BASE_URL")).value_or(get_base_url());
  s.api_key = non_empty(env("VLM_API_KEY")).value_or("");
  s.model = env("VLM_MODEL").value_or(DEFAULT_MODEL);
  return s;
}

void load_settings(const EnvLookup& env) { run_settings() = read_settings(env); }

const VlmSettings& vlm_settings() { return run_settings(); }

bool check_model_settings(const VlmSettings& settings, const std::function<void(const std::string&)>& log) {
  // A custom endpoint (a local server, say) may need no key; the built-in service always does.
  if (!settings.api_key.empty() || settings.base_url != get_base_url()) return true;
  log(MISSING_KEY_MESSAGE);
  return false;
}

std::string build_request_body(const std::string& model, std::string_view image_b64) {
  static const std::string prompt = compact(json(PROMPT));
  const std::string model_text = compact(json(model));
  // NOTE: the image text is Base64 and goes in as it is; anything else is escaped, so that the
  // body stays valid JSON whatever it is handed.
  std::string escaped;
  if (!json_plain(image_b64)) {
    escaped = compact(json(std::string(image_b64)));
    image_b64 = std::string_view(escaped).substr(1, escaped.size() - 2);
  }
  static constexpr std::string_view head1 = "{\"model\":";
  static constexpr std::string_view head2 =
      ",\"temperature\":0.2,\"enable_thinking\":false,\"messages\":[{\"role\":\"user\",\"content\":"
      "[{\"type\":\"text\",\"text\":";
  static constexpr std::string_view head3 = "},{\"type\":\"image_url\",\"image_url\":{\"url\":\"data:image/png;base64,";
  static constexpr std::string_view tail = "\"}}]}]}";
  std::string body;
  body.reserve(head1.size() + model_text.size() + head2.size() + prompt.size() + head3.size() + image_b64.size() +
               tail.size());
  body.append(head1).append(model_text).append(head2).append(prompt).append(head3).append(image_b64).append(tail);
  return body;
}

void warm_vlm(const VlmSettings& settings) {
  // The connection takes at most a few round trips; a slow one is given up well before the
  // request would be.
  platform::http_warm(settings.base_url + "/chat/completions", std::chrono::seconds(10));
}

nlohmann::json ask_vlm(const std::string& image_b64) { return ask_vlm(vlm_settings(), image_b64, VLM_TIMEOUT); }

nlohmann::json ask_vlm(const VlmSettings& settings, const std::string& image_b64, std::chrono::milliseconds timeout) {
  const platform::HttpHeaders headers = {
      {"Authorization", "Bearer " + settings.api_key},
      {"Content-Type", "application/json"},
  };
  const std::string body = build_request_body(settings.model, image_b64);
  const platform::HttpResponse response =
      platform::http_post(settings.base_url + "/chat/completions", headers, body, timeout);
  if (on_model_upload) on_model_upload(body.size(), response.upload_bytes_per_s);
  return answer_from_reply(response.status, response.body, settings.api_key);
}

nlohmann::json answer_from_reply(long status, const std::string& body, const std::string& api_key) {
  if (status != 200) {
    throw Quoted<VlmError>("HTTP " + std::to_string(status) + ": ", quote_reply(body, api_key));
  }
  json data;
  try {
    data = parse_json_reply<json>(body);
  } catch (const json::exception& e) {
    // NOTE: the reader quotes the token it stopped in; a service that echoes the key must not
    // get it into the message, and the quote is cut like any quoted reply.
    std::string message = cut_reader_quote(mask_secret(e.what(), api_key), VLM_REPLY_CUT);
    if (message == e.what()) throw;
    const std::size_t quote_at = std::min(reader_quote_at(message), message.size());
    throw Quoted<VlmError>(std::move(message), quote_at);
  }
  const auto bad_shape = [&] { return Quoted<VlmError>("响应格式异常: ", quote_json(data, api_key)); };
  if (!data.is_object()) throw bad_shape();
  const auto choices = data.find("choices");
  if (choices == data.end() || !choices->is_array() || choices->empty()) throw bad_shape();
  json& first = (*choices)[0];
  if (!first.is_object()) throw bad_shape();
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) throw bad_shape();
  const auto content = message->find("content");
  if (content == message->end()) throw bad_shape();
  return std::move(*content);
}

std::string answer_text(const nlohmann::json& answer) {
  std::string text;
  if (answer.is_string()) {
    text = answer.get<std::string>();
  } else if (answer.is_array()) {
    for (const json& part : answer) {
      if (!part.is_object()) continue;
      const auto t = part.find("text");
      if (t != part.end() && t->is_string()) text += t->get_ref<const std::string&>();
    }
  }
  // NOTE: a null, a number or parts without text would otherwise reach the user as "null" or
  // digits, as if the model had answered.
  if (text.empty()) throw VlmError(std::string("模型未返回文本（") + form_without_text(answer) + "）");
  return text;
}

}  // namespace kestova
