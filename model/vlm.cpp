#include "model/vlm.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// The first label of the built-in service's host: the host of each of its regions begins with it.
std::string built_in_label() {
  const std::string url = get_base_url();
  const std::size_t from = url.find("://") + 3;
  return url.substr(from, url.find('.', from) - from);
}

// Returns the built-in base URL with its host's first label extended by suffix (another region).
std::string built_in_region(std::string_view suffix) {
  std::string url = get_base_url();
  return url.insert(url.find('.'), suffix);
}

// True for a base URL of the built-in service, in any of its regions.
bool is_built_in_service(const std::string& base_url) { return base_url.find("//" + built_in_label()) != std::string::npos; }

// True for ASCII white space.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns text with every run of white space and control characters made one space and none at
// either end, stopping once it has max_bytes.
std::string one_line(std::string_view text, std::size_t max_bytes = std::string::npos) {
  std::string out;
  bool gap = false;
  for (const char c : text) {
    if (out.size() >= max_bytes) break;
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// Returns text without white space (ideographic and no-break spaces included) at either end.
std::string trimmed(std::string_view text) {
  static constexpr std::string_view wide_spaces[] = {"\xe3\x80\x80", "\xc2\xa0"};
  // Finds the length of the white space at the front of rest, or at its back.
  const auto space_at = [](std::string_view rest, bool front) -> std::size_t {
    if (!rest.empty() && is_space(static_cast<unsigned char>(front ? rest.front() : rest.back()))) return 1;
    for (const std::string_view w : wide_spaces) {
      if (front ? rest.starts_with(w) : rest.ends_with(w)) return w.size();
    }
    return 0;
  };
  while (const std::size_t n = space_at(text, true)) text.remove_prefix(n);
  while (const std::size_t n = space_at(text, false)) text.remove_suffix(n);
  return std::string(text);
}

// Returns text without GLM's box markers, which wrap the part of an answer the model stresses.
std::string without_box_markers(std::string_view text) {
  static constexpr std::string_view markers[] = {"<|begin_of_box|>", "<|end_of_box|>"};
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    const auto marker = std::find_if(std::begin(markers), std::end(markers),
                                     [&](std::string_view m) { return rest.starts_with(m); });
    if (marker != std::end(markers)) {
      at += marker->size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Returns text in lower case (ASCII letters only).
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns the words of a page that a reply may be: its title, else its text without tags; an
// empty text for a body that is no page.
std::string page_words(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '<') return "";
  // Enough of a page for its title or its first words.
  const std::string head = lower(body.substr(0, 64 * 1024));
  if (const std::size_t open = head.find("<title"); open != std::string::npos) {
    const std::size_t from = head.find('>', open);
    const std::size_t to = head.find("</title", open);
    if (from != std::string::npos && to != std::string::npos && from < to) {
      const std::string title = one_line(body.substr(from + 1, to - from - 1));
      if (!title.empty()) return title;
    }
  }
  std::string text;
  bool in_tag = false;
  for (const char c : body.substr(0, 64 * 1024)) {
    if (c == '<') {
      in_tag = true;
      text += ' ';
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      text += c;
    }
  }
  return one_line(text);
}

// A reply's text as a one-line quote: a page's title or words, else the text's first characters,
// white space made single spaces; cut, without the key.
std::string quote_text(const std::string& body, const std::string& secret) {
  const std::string masked = mask_secret(body, secret);
  std::string words = page_words(masked);
  if (words.empty()) words = one_line(masked, VLM_REPLY_CUT * 4 + 4);
  return utf8_prefix(words, VLM_REPLY_CUT);
}

// Renders a scalar of an error body (a code, a type) as text; empty for anything else.
std::string scalar_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  return "";
}

// What a service says about a failure, in the error shapes the servers use.
struct ServiceSays {
  bool found = false;     // the body has one of the shapes
  std::string message;    // its message, with its code when the message lacks it
  std::string codes;      // its code and type, lower case, for matching
  long http_code = 0;     // a status in its code (400-599), else 0
};

// Reads an error body: OpenAI's {"error": {"message", "type", "code"}} (vLLM, Ollama, llama.cpp,
// DashScope, OpenRouter), {"error": "text"}, SGLang's {"object": "error", "message", "code"},
// and SiliconFlow's and DashScope's own {"code", "message"}.
ServiceSays service_says(const json& data) {
  ServiceSays says;
  if (!data.is_object()) return says;
  const json* holder = nullptr;
  if (const auto error = data.find("error"); error != data.end()) {
    if (error->is_string()) {
      says.found = true;
      says.message = error->get<std::string>();
      return says;
    }
    if (error->is_object()) holder = &*error;
  }
  if (!holder && data.contains("message") &&
      (data.value("object", json()) == "error" || data.contains("code"))) {
    holder = &data;
  }
  if (!holder) return says;
  says.found = true;
  const auto member = [&](const char* name) {
    const auto it = holder->find(name);
    return it == holder->end() ? std::string() : scalar_text(*it);
  };
  const std::string message = member("message");
  const std::string code = member("code");
  const std::string type = member("type");
  says.codes = lower(code + " " + type);
  if (const auto c = holder->find("code"); c != holder->end() && c->is_number_integer()) {
    const long long n = c->get<long long>();
    if (n >= 400 && n <= 599) says.http_code = static_cast<long>(n);
  }
  says.message = one_line(message);
  if (says.message.empty()) {
    says.message = !code.empty() ? code : type;
  } else if (!code.empty() && !says.http_code && says.message.find(code) == std::string::npos) {
    says.message += " (" + code + ")";
  }
  return says;
}

// Returns the Retry-After value as advice: seconds as they are, a date quoted; empty without one.
std::string retry_advice(std::string_view retry_after) {
  const std::string value = one_line(retry_after, 64);
  if (value.empty()) return "，请稍后再试";
  if (value.find_first_not_of("0123456789") == std::string::npos) return "，请 " + value + " 秒后再试";
  std::string printable;
  for (const char c : value) printable += (c >= 0x20 && c < 0x7f) ? c : '?';
  return "，请在 " + printable + " 之后再试";
}

// Says in a few words what went wrong and what the user can do about it.
std::string advice_for(long status, const ServiceSays& says, const VlmSettings& settings, std::string_view retry_after) {
  if (says.codes.find("data_inspection_failed") != std::string::npos ||
      says.codes.find("datainspectionfailed") != std::string::npos) {
    return "服务商的内容审核拒绝了这次请求（截图或回答被判定含敏感内容），请换个画面再试";
  }
  if (lower(says.message).find("only support stream mode") != std::string::npos) {
    return "这个模型只支持流式输出（只会思考的模型），请把 VLM_MODEL 换成不带思考的视觉模型";
  }
  if (status == 200 && says.http_code) status = says.http_code;
  switch (status) {
    case 401: {
      std::string advice = "API Key 无效或已过期，请检查 VLM_API_KEY";
      if (is_built_in_service(settings.base_url)) {
        advice += "；百炼的 Key 只在开通它的地域有效，VLM_BASE_URL 须与之一致：中国内地 " + get_base_url() +
                  "，国际 " + built_in_region("-intl") + "，美国 " + built_in_region("-us");
      }
      return advice;
    }
    case 402: return "账户余额不足，请到服务商处充值";
    case 403: return "无权使用这个模型或接口，请检查 API Key 的权限和 VLM_MODEL";
    case 404: return "找不到接口或模型，请检查 VLM_BASE_URL（通常以 /v1 结尾）和 VLM_MODEL";
    case 408:
    case 504: return "模型服务处理超时，请稍后再试";
    case 413:
      return "截图超过了模型服务前面代理的请求大小上限（nginx 默认只收 1 MB），请调大代理的上限，如 nginx 的 "
             "client_max_body_size 20m";
    case 429: return "请求过于频繁或额度已用完，被模型服务限流" + retry_advice(retry_after);
    default: break;
  }
  if (status >= 500 && status <= 599) return "模型服务暂时出错，请稍后再试";
  if (status == 400) return "模型服务拒绝了这次请求";
  return "模型服务返回错误";
}

// Builds the one-line failure for a service that reported an error: the status, what to do,
// then what the service said (the quoted part).
Quoted<VlmError> service_error(long status, const ServiceSays& says, const std::string& body,
                               const VlmSettings& settings, std::string_view retry_after) {
  const std::string advice = advice_for(status, says, settings, retry_after);
  const std::string quote = says.found && !says.message.empty()
                                ? utf8_prefix(mask_secret(says.message, settings.api_key), VLM_REPLY_CUT)
                                : quote_text(body, settings.api_key);
  std::string head = "HTTP " + std::to_string(status) + ": " + advice;
  if (!quote.empty()) head += "；服务返回: ";
  return Quoted<VlmError>(head, quote);
}

// The failure of a reply with thinking but no answer.
constexpr const char* THINKING_CUT_MESSAGE =
    "模型只输出了思考过程，没有给出答案（思考被截断）：请关闭模型的思考模式，例如设置 "
    "VLM_EXTRA_BODY={\"chat_template_kwargs\":{\"enable_thinking\":false}}，或在服务端关闭（见 README）";

// Members of the body that the program adds beyond the common chat-completions format; a strict
// server refuses them.
constexpr const char* THINKING_SWITCH = "enable_thinking";

// Holds the model service of the run, read from the process environment on first use.
std::unique_ptr<VlmService>& run_service() {
  static std::unique_ptr<VlmService> service = std::make_unique<VlmService>(read_settings(process_env));
  return service;
}

// Returns the value when the variable is set and not empty.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Reads VLM_EXTRA_BODY into the settings, or the line that stops the start.
void read_extra_body(const std::string& text, VlmSettings& s) {
  static const std::string example =
      "，示例：" + std::string(EXTRA_BODY_SETTING) + "={\"chat_template_kwargs\":{\"enable_thinking\":false}}";
  const std::string head = "[失败] 环境变量 " + std::string(EXTRA_BODY_SETTING) + " ";
  nlohmann::ordered_json value;
  try {
    value = parse_json_reply<nlohmann::ordered_json>(text);
  } catch (const nlohmann::ordered_json::parse_error& e) {
    // NOTE: the value is never quoted: it may hold a provider's own key.
    s.extra_body_error = head + "不是有效的 JSON（第 " + std::to_string(e.byte) + " 个字节处有误）" + example;
    return;
  } catch (const nlohmann::ordered_json::exception&) {
    s.extra_body_error = head + "不是有效的 JSON" + example;
    return;
  }
  if (!value.is_object()) {
    s.extra_body_error = head + "必须是 JSON 对象（{…}）" + example;
  } else if (value.contains("messages")) {
    s.extra_body_error = head + "不能包含 messages（消息由程序生成）";
  } else {
    s.extra_body = std::move(value);
  }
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
  s.model = non_empty(env("VLM_MODEL")).value_or(DEFAULT_MODEL);
  if (const auto extra = non_empty(env(EXTRA_BODY_SETTING))) read_extra_body(*extra, s);
  return s;
}

void load_settings(const EnvLookup& env, LogFn log) {
  run_service() = std::make_unique<VlmService>(read_settings(env), std::move(log));
}

const VlmSettings& vlm_settings() { return run_service()->settings(); }

bool check_model_settings(const VlmSettings& settings, const std::function<void(const std::string&)>& log) {
  if (!settings.extra_body_error.empty()) {
    log(settings.extra_body_error);
    return false;
  }
  // A custom endpoint (a local server, say) may need no key; the built-in service always does.
  if (!settings.api_key.empty() || settings.base_url != get_base_url()) return true;
  log(MISSING_KEY_MESSAGE);
  return false;
}

std::string build_request_body(const std::string& model, std::string_view image_b64) {
  VlmSettings settings;
  settings.model = model;
  return build_request_body(settings, image_b64, {}, true);
}

std::string build_request_body(const VlmSettings& settings, std::string_view image_b64,
                               const std::vector<Turn>& after, bool with_thinking_switch) {
  return build_request_body(settings, ImageTexts{image_b64}, after, with_thinking_switch);
}

std::string build_request_body(const VlmSettings& settings, const ImageTexts& images,
                               const std::vector<Turn>& after, bool with_thinking_switch) {
  static const std::string prompt = compact(json(PROMPT));
  static const std::string many_prompt = compact(json(std::string(PROMPT) + "\n" + std::string(MANY_PICTURES_LINE)));
  const nlohmann::ordered_json& extra = settings.extra_body;
  // A member of the user's extra body replaces the program's own of that name.
  const auto own_or_extra = [&](const char* name, const std::string& own) {
    const auto it = extra.find(name);
    return it == extra.end() ? own : it->dump(-1, ' ', false, json::error_handler_t::replace);
  };
  const std::string model_text = own_or_extra("model", compact(json(settings.model)));
  const std::string temperature = own_or_extra("temperature", "0.2");
  const bool thinking_switch = with_thinking_switch || extra.contains(THINKING_SWITCH);
  const std::string thinking = own_or_extra(THINKING_SWITCH, "false");
  // NOTE: the image text is Base64 and goes in as it is; anything else is escaped, so that the
  // body stays valid JSON whatever it is handed.
  std::vector<std::string> escaped(images.size());
  ImageTexts parts = images;
  std::size_t parts_size = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!json_plain(parts[i])) {
      escaped[i] = compact(json(std::string(parts[i])));
      parts[i] = std::string_view(escaped[i]).substr(1, escaped[i].size() - 2);
    }
    parts_size += parts[i].size();
  }
  const std::string& instruction = parts.size() > 1 ? many_prompt : prompt;
  std::string turns;
  for (const Turn& turn : after) {
    turns += turn.role == Turn::Role::user ? R"(,{"role":"user","content":)" : R"(,{"role":"assistant","content":)";
    turns += compact(json(turn.text));
    turns += '}';
  }
  std::string members;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    const std::string& name = it.key();
    if (name == "model" || name == "temperature" || name == THINKING_SWITCH || name == "messages") continue;
    members += ',' + compact(json(name)) + ':' + it->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  static constexpr std::string_view head1 = "{\"model\":";
  static constexpr std::string_view head2 = ",\"temperature\":";
  static constexpr std::string_view head3 = ",\"enable_thinking\":";
  static constexpr std::string_view head4 = ",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":";
  static constexpr std::string_view head5 = "},{\"type\":\"image_url\",\"image_url\":{\"url\":\"data:image/png;base64,";
  static constexpr std::string_view part_end = "\"}";
  static constexpr std::string_view tail1 = "}]}";
  std::string body;
  body.reserve(head1.size() + model_text.size() + head2.size() + temperature.size() + head3.size() + thinking.size() +
               head4.size() + instruction.size() + parts.size() * (head5.size() + part_end.size()) + parts_size +
               tail1.size() + turns.size() + members.size() + 2);
  body.append(head1).append(model_text).append(head2).append(temperature);
  if (thinking_switch) body.append(head3).append(thinking);
  body.append(head4).append(instruction);
  for (std::string_view part : parts) body.append(head5).append(part).append(part_end);
  body.append(tail1).append(turns);
  body.append("]").append(members).append("}");
  return body;
}

void warm_vlm(const VlmSettings& settings) {
  // The connection takes at most a few round trips; a slow one is given up well before the
  // request would be.
  platform::http_warm(settings.base_url + "/chat/completions", std::chrono::seconds(10));
}

VlmReply VlmService::ask(const std::string& image_b64, std::chrono::milliseconds timeout) {
  return request(ImageTexts{image_b64}, {}, timeout);
}

VlmReply VlmService::ask(const ImageTexts& images, std::chrono::milliseconds timeout) {
  return request(images, {}, timeout);
}

VlmReply VlmService::follow_up(const std::string& image_b64, const std::vector<Turn>& earlier,
                               const std::string& question, std::chrono::milliseconds timeout) {
  return follow_up(ImageTexts{image_b64}, earlier, question, timeout);
}

VlmReply VlmService::follow_up(const ImageTexts& images, const std::vector<Turn>& earlier,
                               const std::string& question, std::chrono::milliseconds timeout) {
  std::vector<Turn> after = earlier;
  // The picture's turn and its answer stay; the oldest follow-up exchange goes first.
  while (1 + after.size() > FOLLOW_UP_KEPT_TURNS && after.size() >= 3) {
    after.erase(after.begin() + 1, after.begin() + 3);
  }
  after.push_back({Turn::Role::user, question});
  for (Turn& turn : after) {
    if (turn.role == Turn::Role::user) turn.text = FOLLOW_UP_INSTRUCTION + turn.text;
  }
  return request(images, after, timeout);
}

VlmReply VlmService::request(const ImageTexts& images, const std::vector<Turn>& after,
                             std::chrono::milliseconds timeout) {
  const platform::HttpHeaders headers = {
      {"Authorization", "Bearer " + settings_.api_key},
      {"Content-Type", "application/json"},
  };
  const std::string url = settings_.base_url + "/chat/completions";
  const bool with_switch = !without_thinking_switch_.load();
  // Posts one body and tells the capture how fast the user's uplink took it.
  const auto post = [&](bool thinking_switch) {
    const std::string body = build_request_body(settings_, images, after, thinking_switch);
    platform::HttpResponse reply = platform::http_post(url, headers, body, timeout);
    if (on_model_upload) on_model_upload(body.size(), reply.upload_bytes_per_s);
    return reply;
  };
  platform::HttpResponse response = post(with_switch);
  // NOTE: SiliconFlow's vision models, OpenAI and Azure refuse the field with a 400 that names
  // it; the user's own extra member of that name is the user's to change.
  const bool refused = response.status == 400 && response.body.find(THINKING_SWITCH) != std::string::npos;
  if (with_switch && refused && !settings_.extra_body.contains(THINKING_SWITCH)) {
    if (!without_thinking_switch_.exchange(true) && log_) {
      log_("模型服务不接受 enable_thinking 参数，已去掉它重新请求（本次运行不再发送）");
    }
    response = post(false);
  }
  return answer_from_reply(response, settings_);
}

VlmReply ask_vlm(const std::string& image_b64) { return run_service()->ask(image_b64); }

VlmReply ask_vlm_follow_up(const std::string& image_b64, const std::vector<Turn>& earlier, const std::string& question) {
  return run_service()->follow_up(image_b64, earlier, question);
}

VlmReply ask_vlm(const ImageTexts& images) { return run_service()->ask(images); }

VlmReply ask_vlm_follow_up(const ImageTexts& images, const std::vector<Turn>& earlier, const std::string& question) {
  return run_service()->follow_up(images, earlier, question);
}

VlmReply ask_vlm(const VlmSettings& settings, const std::string& image_b64, std::chrono::milliseconds timeout) {
  return VlmService(settings).ask(image_b64, timeout);
}

VlmReply answer_from_reply(long status, const std::string& body, const std::string& api_key) {
  VlmSettings settings;
  settings.api_key = api_key;
  platform::HttpResponse response;
  response.status = status;
  response.body = body;
  return answer_from_reply(response, settings);
}

VlmReply answer_from_reply(const platform::HttpResponse& response, const VlmSettings& settings) {
  const std::string& body = response.body;
  const std::string& api_key = settings.api_key;
  if (response.status != 200) {
    json data;
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && body[first] == '{') {
      try {
        data = parse_json_reply<json>(body);
      } catch (const json::exception&) {
        // Quoted as text below.
      }
    }
    throw service_error(response.status, service_says(data), body, settings, response.retry_after);
  }
  json data;
  try {
    data = parse_json_reply<json>(body);
  } catch (const json::exception& e) {
    const std::string what = e.what();
    if (!what.ends_with("nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels")) {
      // A page of a proxy or of a wrong address, most likely: the parser's English helps no one.
      throw Quoted<VlmError>("模型服务的回复不是 JSON，请检查 VLM_BASE_URL 是否为 OpenAI 兼容接口的地址（通常以 /v1 "
                             "结尾）；回复开头: ",
                             quote_text(body, api_key));
    }
    // NOTE: the reader quotes the token it stopped in; a service that echoes the key must not
    // get it into the message, and the quote is cut like any quoted reply.
    std::string message = cut_reader_quote(mask_secret(what, api_key), VLM_REPLY_CUT);
    if (message == what) throw;
    const std::size_t quote_at = std::min(reader_quote_at(message), message.size());
    throw Quoted<VlmError>(std::move(message), quote_at);
  }
  const auto bad_shape = [&] {
    // OpenRouter reports a failure after processing started with status 200.
    if (const ServiceSays says = service_says(data); says.found) {
      return service_error(200, says, body, settings, response.retry_after);
    }
    return Quoted<VlmError>("响应格式异常: ", quote_json(data, api_key));
  };
  if (!data.is_object()) throw bad_shape();
  const auto choices = data.find("choices");
  if (choices == data.end() || !choices->is_array() || choices->empty()) throw bad_shape();
  json& first = (*choices)[0];
  if (!first.is_object()) throw bad_shape();
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) throw bad_shape();
  VlmReply reply;
  const auto text_member = [&](const json& holder, const char* name) {
    const auto it = holder.find(name);
    return it != holder.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  reply.finish_reason = text_member(first, "finish_reason");
  reply.refusal = text_member(*message, "refusal");
  reply.reasoned = !text_member(*message, "reasoning").empty() || !text_member(*message, "reasoning_content").empty();
  const auto content = message->find("content");
  if (content != message->end()) {
    reply.content = std::move(*content);
  } else if (reply.refusal.empty() && !reply.reasoned) {
    throw bad_shape();
  }
  return reply;
}

std::string answer_text(const VlmReply& reply) {
  const json& answer = reply.content;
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
  // NOTE: a server without a reasoning parser puts the thinking into the content, mostly
  // without its opening tag (the chat template wrote that into the prompt).
  static constexpr std::string_view think_open = "<think>", think_close = "</think>";
  const std::size_t close = text.rfind(think_close);
  if (close != std::string::npos) {
    text.erase(0, close + think_close.size());
  } else if (trimmed(text).starts_with(think_open)) {
    throw VlmError(THINKING_CUT_MESSAGE);
  }
  text = trimmed(without_box_markers(text));
  if (text.empty()) {
    if (!reply.refusal.empty()) throw Quoted<VlmError>("模型拒绝回答: ", utf8_prefix(one_line(reply.refusal), VLM_REPLY_CUT));
    if (reply.reasoned || close != std::string::npos) throw VlmError(THINKING_CUT_MESSAGE);
    // NOTE: a null, a number or parts without text would otherwise reach the user as "null" or
    // digits, as if the model had answered.
    throw VlmError(std::string("模型未返回文本（") + form_without_text(answer) + "）");
  }
  if (reply.finish_reason == "length") text += std::string("\n") + LENGTH_CUT_MARK;
  if (reply.finish_reason == "content_filter") text += std::string("\n") + FILTERED_MARK;
  return text;
}

}  // namespace kestova
