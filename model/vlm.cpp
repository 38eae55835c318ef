#include "model/vlm.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/json_reply.h"
#include "platform/os.h"
#include "platform/quoted_error.h"
#include "platform/text.h"

namespace kestova {

namespace {

using nlohmann::json;

// The built-in base URL, each byte combined with the mask by XOR, so that the address does not
// stand in the program as plain text.
constexpr unsigned char BASE_URL_MASK = 0x5C;
constexpr std::array<unsigned char, 49> BASE_URL_MASKED = {0x34, 0x28, 0x28, 0x2C, 0x2F, 0x66, 0x73, 0x73, 0x38, 0x3D,
                                                           0x2F, 0x34, 0x2F, 0x3F, 0x33, 0x2C, 0x39, 0x72, 0x3D, 0x30,
                                                           0x35, 0x25, 0x29, 0x32, 0x3F, 0x2F, 0x72, 0x3F, 0x33, 0x31,
                                                           0x73, 0x3F, 0x33, 0x31, 0x2C, 0x3D, 0x28, 0x35, 0x3E, 0x30,
                                                           0x39, 0x71, 0x31, 0x33, 0x38, 0x39, 0x73, 0x2A, 0x6D};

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
bool is_built_in_service(const std::string& base_url) {
  return base_url.find("//" + built_in_label()) != std::string::npos;
}

// Says that a key of the built-in service holds in its own region only, with each region's URL.
std::string region_advice() {
  return "百炼的 Key 只在开通它的地域有效，VLM_BASE_URL 须与之一致：中国内地 " + get_base_url() + "，国际 " +
         built_in_region("-intl") + "，美国 " + built_in_region("-us");
}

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

// Returns text without GLM's box markers, which wrap the part of an answer the model stresses.
std::string without_box_markers(std::string_view text) {
  static constexpr std::string_view markers[] = {"<|begin_of_box|>", "<|end_of_box|>"};
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    const auto marker =
        std::find_if(std::begin(markers), std::end(markers), [&](std::string_view m) { return rest.starts_with(m); });
    if (marker != std::end(markers)) {
      at += marker->size();
    } else {
      out += text[at++];
    }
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
  bool found = false;   // the body has one of the shapes
  std::string message;  // its message, with its code when the message lacks it
  std::string codes;    // its code and type, lower case, for matching
  long http_code = 0;   // a status in its code (400-599), else 0
};

// Renders a validation error list (Mistral's message.detail, FastAPI's detail): each entry's
// "msg" and the "loc" it names, joined by "; ".
std::string detail_text(const json& detail) {
  if (detail.is_string()) return detail.get<std::string>();
  if (!detail.is_array()) return "";
  std::string out;
  for (const json& entry : detail) {
    if (!entry.is_object()) continue;
    std::string line = entry.contains("msg") ? scalar_text(entry["msg"]) : "";
    if (const auto loc = entry.find("loc"); loc != entry.end() && loc->is_array()) {
      std::string where;
      for (const json& part : *loc) where += (where.empty() ? "" : ".") + scalar_text(part);
      if (!where.empty()) line += (line.empty() ? "" : ": ") + where;
    }
    if (!line.empty()) out += (out.empty() ? "" : "; ") + line;
  }
  return out;
}

// MiniMax's codes in base_resp, as the statuses whose advice fits them.
long minimax_status(long long code) {
  switch (code) {
    case 1004: return 401;  // authentication failed
    case 1008: return 402;  // insufficient balance
    case 1002:
    case 1039: return 429;  // rate or token limit
    case 1001: return 504;  // timed out
    default: return 0;
  }
}

// Reads an error body: OpenAI's {"error": {"message", "type", "code"}} (vLLM, Ollama, llama.cpp,
// DashScope, OpenRouter), {"error": "text"}, SGLang's {"object": "error", "message", "code"}
// (Mistral's with a message object of "detail"), SiliconFlow's and DashScope's own {"code",
// "message"}, Gemini's array of one {"error": {…, "status"}}, and MiniMax's base_resp.
ServiceSays service_says(const json& reply) {
  ServiceSays says;
  const json& data = reply.is_array() && reply.size() == 1 && reply[0].is_object() ? reply[0] : reply;
  if (!data.is_object()) return says;
  if (const auto base = data.find("base_resp"); base != data.end() && base->is_object()) {
    const auto code = base->find("status_code");
    if (code != base->end() && code->is_number_integer() && code->get<long long>() != 0) {
      says.found = true;
      const long long n = code->get<long long>();
      says.codes = std::to_string(n);
      says.http_code = minimax_status(n);
      says.message = one_line(base->contains("status_msg") ? scalar_text((*base)["status_msg"]) : "");
      says.message += (says.message.empty() ? "" : " ") + std::string("(") + std::to_string(n) + ")";
      return says;
    }
  }
  const json* holder = nullptr;
  if (const auto error = data.find("error"); error != data.end()) {
    if (error->is_string()) {
      says.found = true;
      says.message = error->get<std::string>();
      return says;
    }
    if (error->is_object()) holder = &*error;
  }
  if (!holder && data.contains("message") && (data.value("object", json()) == "error" || data.contains("code"))) {
    holder = &data;
  }
  if (!holder && data.contains("detail")) holder = &data;
  if (!holder) return says;
  says.found = true;
  const auto member = [&](const char* name) {
    const auto it = holder->find(name);
    return it == holder->end() ? std::string() : scalar_text(*it);
  };
  std::string message = member("message");
  if (const auto m = holder->find("message"); m != holder->end() && m->is_object()) {
    message = detail_text(m->value("detail", json()));
  } else if (message.empty() && holder->contains("detail")) {
    message = detail_text((*holder)["detail"]);
  }
  // Gemini names its kind in "status" (INVALID_ARGUMENT, RESOURCE_EXHAUSTED).
  std::string code = member("code");
  const std::string status = member("status");
  const std::string type = member("type");
  says.codes = lower(code + " " + type + " " + status);
  if (const auto c = holder->find("code"); c != holder->end() && c->is_number_integer()) {
    const long long n = c->get<long long>();
    if (n >= 400 && n <= 599) {
      says.http_code = static_cast<long>(n);
      if (!status.empty()) code = status;
    }
  }
  says.message = one_line(message);
  if (says.message.empty()) {
    says.message = !code.empty() ? code : type;
  } else if (!code.empty() && (!says.http_code || code == status) && says.message.find(code) == std::string::npos) {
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

// The names of the program's own fields (FIELD_*), in the order they stand in a body.
struct OwnFieldName {
  unsigned bit;
  const char* name;
  const char* value;  // the program's value, as JSON text
};
constexpr std::array<OwnFieldName, 3> OWN_FIELDS{{
    {FIELD_TEMPERATURE, "temperature", "0.2"},
    {FIELD_ENABLE_THINKING, "enable_thinking", "false"},
    {FIELD_THINKING, "thinking", R"({"type":"disabled"})"},
}};

// True for a letter, a digit or '_': a character that continues a field's name.
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// True when text names the field as a word of its own (not inside a longer name).
bool names_word(std::string_view text, std::string_view name) {
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const bool open = at == 0 || !name_char(text[at - 1]);
    const bool close = at + name.size() == text.size() || !name_char(text[at + name.size()]);
    if (open && close) return true;
  }
  return false;
}

// Returns the program's own fields that a refusal's text names; xAI writes enable_thinking in
// camelCase.
unsigned fields_named(std::string_view text) {
  unsigned named = 0;
  if (names_word(text, "enable_thinking") || names_word(text, "enableThinking")) named |= FIELD_ENABLE_THINKING;
  if (names_word(lower(text), "temperature")) named |= FIELD_TEMPERATURE;
  if (names_word(text, "thinking")) named |= FIELD_THINKING;
  return named;
}

// True for a status with which a service refuses a request's fields.
bool refuses_fields(long status) { return status == 400 || status == 422; }

// Returns the temperature a refusal says the model allows ("Only the default (1) value", "only 1
// is allowed"), or an empty text when it names none.
std::string allowed_temperature(std::string_view message) {
  const std::string text = lower(message);
  const std::size_t only = text.find("only");
  if (only == std::string::npos) return "";
  const std::size_t digit = text.find_first_of("0123456789", only);
  if (digit == std::string::npos || digit > only + 24) return "";
  const std::size_t end = text.find_first_not_of("0123456789.", digit);
  std::string value = text.substr(digit, end == std::string::npos ? std::string::npos : end - digit);
  while (!value.empty() && value.back() == '.') value.pop_back();
  return value;
}

// Returns the member of the user's VLM_EXTRA_BODY that a refusal names, or an empty text.
std::string extra_member_named(const VlmSettings& settings, std::string_view text) {
  for (auto it = settings.extra_body.begin(); it != settings.extra_body.end(); ++it) {
    // NOTE: "model" stands in many a refusal that is not about the member.
    if (it.key() == "model" || it.key().size() < 3) continue;
    if (it.key() == "temperature" ? names_word(lower(text), "temperature") : names_word(text, it.key()))
      return it.key();
  }
  return "";
}

// True when a refusal says the model takes no pictures: a text-only model, or llama.cpp without
// its projector.
bool says_no_images(const std::string& text) {
  static constexpr std::string_view signs[] = {"image input is not supported",
                                               "does not support image",
                                               "not support image input",
                                               "support image input",
                                               "mmproj",
                                               "image_url is not supported",
                                               "images are not supported",
                                               "does not support vision",
                                               "not a multimodal model",
                                               "multimodal is not supported",
                                               "vision is not supported",
                                               "image is not supported"};
  const std::string said = lower(text);
  return std::any_of(std::begin(signs), std::end(signs),
                     [&](std::string_view s) { return said.find(s) != std::string::npos; });
}

// True when a refusal says the key is wrong, whatever its status.
bool says_bad_key(const std::string& text) {
  const std::string said = lower(text);
  return said.find("api key not valid") != std::string::npos || said.find("api_key_invalid") != std::string::npos;
}

// Says in a few words what went wrong and what the user can do about it; body is the reply as it
// came, for the names of fields it refuses.
std::string advice_for(long status, const ServiceSays& says, const VlmSettings& settings, std::string_view retry_after,
                       const std::string& body) {
  if (says.codes.find("data_inspection_failed") != std::string::npos ||
      says.codes.find("datainspectionfailed") != std::string::npos) {
    return "服务商的内容审核拒绝了这次请求（截图或回答被判定含敏感内容），请换个画面再试";
  }
  if (lower(says.message).find("only support stream mode") != std::string::npos) {
    return "这个模型只支持流式输出（只会思考的模型），请把 VLM_MODEL 换成不带思考的视觉模型";
  }
  if (says_no_images(says.message) || (!says.found && says_no_images(body))) {
    return "这个模型不支持图片输入，请在 VLM_MODEL 中换成视觉模型（名称常带 vl、vision 或 omni；llama.cpp 还需用 "
           "--mmproj 加载视觉投影文件）";
  }
  if (status == 200 && says.http_code) status = says.http_code;
  // Gemini refuses a wrong key with a 400.
  if (says_bad_key(says.message)) status = 401;
  if (refuses_fields(status)) {
    const std::string member = extra_member_named(settings, says.found ? says.message + " " + body : body);
    if (member == "temperature") {
      const std::string allowed = allowed_temperature(says.message);
      if (!allowed.empty()) {
        return "这个模型只允许 temperature 为 " + allowed + "，请把 VLM_EXTRA_BODY 中的 temperature 改为 " + allowed +
               " 或去掉";
      }
      return "模型服务不接受 VLM_EXTRA_BODY 中的 temperature 值，请去掉它（程序会按服务的要求发送）";
    }
    if (!member.empty()) return "模型服务不接受 VLM_EXTRA_BODY 中的 " + member + "，请把它从 VLM_EXTRA_BODY 中去掉";
  }
  switch (status) {
    case 401: {
      std::string advice = "API Key 无效或已过期，请检查 VLM_API_KEY";
      if (is_built_in_service(settings.base_url)) advice += "；" + region_advice();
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
  if (refuses_fields(status)) return "模型服务拒绝了这次请求";
  return "模型服务返回错误";
}

// Builds the one-line failure for a service that reported an error: the status, what to do,
// then what the service said (the quoted part).
Quoted<VlmError> service_error(long status, const ServiceSays& says, const std::string& body,
                               const VlmSettings& settings, std::string_view retry_after) {
  const std::string advice = advice_for(status, says, settings, retry_after, body);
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

// What a known service takes of the program's own fields, by host (the host itself or any host
// under it), from the services' documents.
struct KnownService {
  const char* host;
  unsigned fields;
};
constexpr KnownService KNOWN_SERVICES[] = {
    // Volcengine Ark, BytePlus, Zhipu BigModel: thinking by default, switched off by "thinking".
    {"volces.com", FIELD_TEMPERATURE | FIELD_THINKING},
    {"bytepluses.com", FIELD_TEMPERATURE | FIELD_THINKING},
    {"bigmodel.cn", FIELD_TEMPERATURE | FIELD_THINKING},
    {"z.ai", FIELD_TEMPERATURE | FIELD_THINKING},
    // Moonshot (Kimi): K2.5 and K2.6 allow only the temperature of their mode.
    {"moonshot.cn", FIELD_THINKING},
    {"moonshot.ai", FIELD_THINKING},
    // Services that refuse a field they do not know.
    {"api.openai.com", FIELD_TEMPERATURE},
    {"openai.azure.com", FIELD_TEMPERATURE},
    {"cognitiveservices.azure.com", FIELD_TEMPERATURE},
    {"services.ai.azure.com", FIELD_TEMPERATURE},
    {"generativelanguage.googleapis.com", FIELD_TEMPERATURE},
    {"api.groq.com", FIELD_TEMPERATURE},
    {"siliconflow.cn", FIELD_TEMPERATURE},
    {"siliconflow.com", FIELD_TEMPERATURE},
    {"api.mistral.ai", FIELD_TEMPERATURE},
    {"api.x.ai", FIELD_TEMPERATURE},
};

// True for the reasoning models that refuse every temperature but their default: OpenAI's gpt-5
// family and o-series, Kimi K2.5/K2.6 (a gateway's "provider/model" counts by its last part).
bool takes_only_default_temperature(const std::string& model) {
  std::string name = lower(model);
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  for (const char* series : {"o1", "o3", "o4"}) {
    if (name == series || name.starts_with(std::string(series) + "-")) return true;
  }
  return name.starts_with("gpt-5") || name.starts_with("kimi-k2.5") || name.starts_with("kimi-k2.6") ||
         name.starts_with("kimi-k2-thinking");
}

// Returns the host of a URL in lower case, without user, port or brackets; empty without "://".
std::string url_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with("[")) {
    rest = rest.substr(1, rest.find(']') == std::string_view::npos ? std::string_view::npos : rest.find(']') - 1);
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  std::string host = lower(rest);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// True for a host the key may reach without TLS: loopback, a private or link-local address, a
// name of the local network (no dot, or under .local or .localhost).
bool is_local_host(const std::string& host) {
  if (host.empty() || host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
  if (host.find(':') != std::string::npos) {
    return host == "::1" || host.starts_with("fc") || host.starts_with("fd") || host.starts_with("fe80:");
  }
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4) {
    return a == 127 || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 169 && b == 254) || (a == 100 && b >= 64 && b <= 127);
  }
  return host.find('.') == std::string::npos;
}

// Returns the model names of a list reply: OpenAI's {"data": [{"id"}]}, or {"models": [{"name"}]}.
std::vector<std::string> model_names(const json& list) {
  std::vector<std::string> names;
  if (!list.is_object()) return names;
  for (const auto& [member, key] : {std::pair{"data", "id"}, std::pair{"models", "name"}}) {
    const auto entries = list.find(member);
    if (entries == list.end() || !entries->is_array()) continue;
    for (const json& entry : *entries) {
      if (!entry.is_object()) continue;
      const auto name = entry.find(key);
      if (name != entry.end() && name->is_string()) names.push_back(name->get<std::string>());
    }
  }
  return names;
}

// Counts the edits (insertions, deletions, changes) that turn a into b, ignoring case.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  const std::string x = lower(a), y = lower(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[y.size()];
}

// Returns up to count names closest to wanted, the closest first.
std::vector<std::string> closest_names(std::vector<std::string> names, const std::string& wanted, std::size_t count) {
  // NOTE: a list of thousands (OpenRouter's) is cut before it is sorted, one distance per name.
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (std::string& name : names) scored.emplace_back(edit_distance(name.substr(0, 200), wanted), std::move(name));
  std::stable_sort(scored.begin(), scored.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < count; ++i) out.push_back(scored[i].second);
  return out;
}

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

std::vector<std::string> missing_key_lines(bool windows) {
  return {MISSING_KEY_MESSAGE,
          windows
              ? "设置方法：在命令提示符中执行 setx VLM_API_KEY \"你的 API Key\"，关闭并重新打开命令行窗口后再启动本程序"
              : "设置方法：在终端中执行 export VLM_API_KEY=\"你的 API Key\"（写进 ~/.zshrc 或 ~/.bashrc "
                "可长期生效），再启动本程序"};
}

bool check_model_settings(const VlmSettings& settings, const std::function<void(const std::string&)>& log) {
  if (!settings.extra_body_error.empty()) {
    log(settings.extra_body_error);
    return false;
  }
  if (!check_base_url(settings.base_url, log)) return false;
  // A custom endpoint (a local server, say) may need no key; the built-in service always does.
  if (!settings.api_key.empty() || settings.base_url != get_base_url()) return true;
  for (const std::string& line : missing_key_lines(IS_WIN)) log(line);
  return false;
}

bool check_base_url(const std::string& base_url, const LogFn& log) {
  const std::string head = "[失败] 环境变量 VLM_BASE_URL";
  const std::size_t scheme_end = base_url.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : lower(base_url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    // NOTE: the key would travel in plain text to whatever the address turned out to be.
    std::string rest = scheme_end == std::string::npos ? base_url : base_url.substr(scheme_end + 3);
    while (rest.starts_with("/")) rest.erase(0, 1);
    log(head + " 须以 https:// 或 http:// 开头（否则 API Key 可能以明文发出），请写成 https://" + rest);
    return false;
  }
  std::string_view path(base_url);
  while (path.ends_with("/")) path.remove_suffix(1);
  if (lower(path).ends_with("/chat/completions")) {
    path.remove_suffix(std::string_view("/chat/completions").size());
    log(head + " 不要带 /chat/completions（程序会自动加上），请写成 " + std::string(path));
    return false;
  }
  const std::string host = url_host(base_url);
  if (scheme == "http" && !is_local_host(host)) {
    log("注意：VLM_BASE_URL 以 http:// 开头，API Key 和截图将不加密地发往 " + host +
        "，可能被网络上的他人截获；服务支持时请改用 https://");
  }
  return true;
}

bool check_model_service(const VlmSettings& settings, const LogFn& log, const HttpGetFn& get) {
  platform::HttpResponse response;
  try {
    response =
        get(settings.base_url + "/models", {{"Authorization", "Bearer " + settings.api_key}}, SERVICE_CHECK_TIMEOUT);
  } catch (const std::exception& e) {
    // The network may come back before the first press.
    log(std::string("注意：启动检查暂时连不上模型服务，") + e.what() + "；程序继续启动，网络恢复后即可提问");
    return true;
  }
  if (response.status == 401 || response.status == 403 || (response.status == 400 && says_bad_key(response.body))) {
    if (settings.api_key.empty()) {
      for (const std::string& line : missing_key_lines(IS_WIN)) log(line);
      return false;
    }
    std::string line = "[失败] 模型服务拒绝了这个 API Key（HTTP " + std::to_string(response.status) +
                       "）：请检查 VLM_API_KEY 是否正确、是否已过期，以及它是否属于 VLM_BASE_URL 的服务商";
    log(line);
    if (is_built_in_service(settings.base_url)) log(region_advice());
    log(missing_key_lines(IS_WIN)[1]);
    return false;
  }
  if (response.status != 200 || settings.model.empty()) return true;
  json list;
  try {
    list = parse_json_reply<json>(repair_json_text(response.body));
  } catch (const json::exception&) {
    return true;
  }
  const std::vector<std::string> names = model_names(list);
  if (names.empty() || std::find(names.begin(), names.end(), settings.model) != names.end()) return true;
  std::string closest;
  for (const std::string& name : closest_names(names, settings.model, 3)) {
    closest += (closest.empty() ? "" : "、") + utf8_prefix(one_line(name), 80);
  }
  log("注意：模型服务的模型列表里没有 VLM_MODEL 指定的 " + utf8_prefix(one_line(settings.model), 80) +
      "，请检查拼写；最接近的有：" + closest);
  return true;
}

std::string build_request_body(const std::string& model, std::string_view image_b64) {
  VlmSettings settings;
  settings.model = model;
  return build_request_body(settings, image_b64, {}, DEFAULT_FIELDS);
}

std::string build_request_body(const VlmSettings& settings, std::string_view image_b64, const std::vector<Turn>& after,
                               unsigned fields) {
  return build_request_body(settings, ImageTexts{image_b64}, after, fields);
}

std::string build_request_body(const VlmSettings& settings, const ImageTexts& images, const std::vector<Turn>& after,
                               unsigned fields) {
  static const std::string prompt = compact(json(PROMPT));
  static const std::string many_prompt = compact(json(std::string(PROMPT) + "\n" + std::string(MANY_PICTURES_LINE)));
  const nlohmann::ordered_json& extra = settings.extra_body;
  // The program's own members first, each replaced by the user's of that name, and left out when
  // the user's is null; a member the program leaves out stays when the user set it.
  std::string own;
  // Appends one member unless the user's extra body removes it.
  const auto add = [&](const char* name, const std::string& value) {
    const auto it = extra.find(name);
    if (it != extra.end() && it->is_null()) return;
    own += own.empty() ? "" : ",";
    own += compact(json(name)) + ':' +
           (it == extra.end() ? value : it->dump(-1, ' ', false, json::error_handler_t::replace));
  };
  add("model", compact(json(settings.model)));
  for (const OwnFieldName& field : OWN_FIELDS) {
    if ((fields & field.bit) || extra.contains(field.name)) add(field.name, field.value);
  }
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
    const bool is_own =
        name == "model" || name == "messages" ||
        std::any_of(OWN_FIELDS.begin(), OWN_FIELDS.end(), [&](const OwnFieldName& f) { return name == f.name; });
    if (is_own || it->is_null()) continue;
    members += ',' + compact(json(name)) + ':' + it->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  static constexpr std::string_view head1 = "{";
  static constexpr std::string_view head4 =
      "\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":";
  static constexpr std::string_view head5 = "},{\"type\":\"image_url\",\"image_url\":{\"url\":\"data:image/png;base64,";
  static constexpr std::string_view part_end = "\"}";
  static constexpr std::string_view tail1 = "}]}";
  std::string body;
  body.reserve(head1.size() + own.size() + 1 + head4.size() + instruction.size() +
               parts.size() * (head5.size() + part_end.size()) + parts_size + tail1.size() + turns.size() +
               members.size() + 2);
  body.append(head1).append(own);
  if (!own.empty()) body.append(",");
  body.append(head4).append(instruction);
  for (std::string_view part : parts) body.append(head5).append(part).append(part_end);
  body.append(tail1).append(turns);
  body.append("]").append(members).append("}");
  return body;
}

unsigned service_fields(const std::string& base_url, const std::string& model) {
  const std::string host = url_host(base_url);
  unsigned fields = DEFAULT_FIELDS;
  for (const KnownService& known : KNOWN_SERVICES) {
    if (host == known.host || host.ends_with(std::string(".") + known.host)) {
      fields = known.fields;
      break;
    }
  }
  if (takes_only_default_temperature(model)) fields &= ~FIELD_TEMPERATURE;
  return fields;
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

VlmReply VlmService::follow_up(const ImageTexts& images, const std::vector<Turn>& earlier, const std::string& question,
                               std::chrono::milliseconds timeout) {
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
  unsigned fields = service_fields(settings_.base_url, settings_.model) & ~refused_.load();
  // Posts one body and tells the capture how fast the user's uplink took it.
  const auto post = [&] {
    const std::string body = build_request_body(settings_, images, after, fields);
    platform::HttpResponse reply = platform::http_post(url, headers, body, timeout);
    if (on_model_upload) on_model_upload(body.size(), reply.upload_bytes_per_s);
    return reply;
  };
  platform::HttpResponse response = post();
  // NOTE: a strict service (OpenAI, Azure, Mistral with a 422, Gemini, Groq, SiliconFlow's vision
  // models, a LiteLLM proxy) refuses a field the program added, naming it; the request goes once
  // more without it, and so does every later one. A member the user set is the user's to change.
  while (refuses_fields(response.status)) {
    unsigned named = fields_named(response.body) & fields;
    for (const OwnFieldName& field : OWN_FIELDS) {
      if (settings_.extra_body.contains(field.name)) named &= ~field.bit;
    }
    if (named == 0) break;
    const unsigned before = refused_.fetch_or(named);
    for (const OwnFieldName& field : OWN_FIELDS) {
      if ((named & field.bit) && !(before & field.bit) && log_) {
        log_(std::string("模型服务不接受 ") + field.name + " 参数，已去掉它重新请求（本次运行不再发送）");
      }
    }
    fields &= ~named;
    response = post();
  }
  return answer_from_reply(response, settings_);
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
    if (first != std::string::npos && (body[first] == '{' || body[first] == '[')) {
      try {
        data = parse_json_reply<json>(repair_json_text(body));
      } catch (const json::exception&) {
        // Quoted as text below.
      }
    }
    throw service_error(response.status, service_says(data), body, settings, response.retry_after);
  }
  json data;
  try {
    data = parse_json_reply<json>(repair_json_text(body));
  } catch (const json::exception& e) {
    const std::string what = e.what();
    if (!what.ends_with("nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels")) {
      // A page of a proxy or of a wrong address, most likely: the parser's English helps no one.
      throw Quoted<VlmError>(
          "模型服务的回复不是 JSON，请检查 VLM_BASE_URL 是否为 OpenAI 兼容接口的地址（通常以 /v1 "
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
  } else if (trim(text).starts_with(think_open)) {
    throw VlmError(THINKING_CUT_MESSAGE);
  }
  text = std::string(trim(without_box_markers(text)));
  if (text.empty()) {
    if (!reply.refusal.empty())
      throw Quoted<VlmError>("模型拒绝回答: ", utf8_prefix(one_line(reply.refusal), VLM_REPLY_CUT));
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
