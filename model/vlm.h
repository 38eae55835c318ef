// The vision-model client: the three model settings and one chat-completions request per picture.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestova {

// The model used when VLM_MODEL is absent.
inline constexpr const char* DEFAULT_MODEL = "qwen3.6-27b";

// The instruction sent with every picture.
inline constexpr std::string_view PROMPT =
    "请根据这张屏幕截图回答问题。要求：\n"
    "1. 用中文简洁作答；\n"
    "2. 代码题给出完整可运行的 Java 或 Python 解法，并附必要说明；\n"
    "3. 选择/填空/简答题直接给出答案和关键推导。";

// How long one request may take, from connecting to the last byte of the reply.
inline constexpr std::chrono::milliseconds VLM_TIMEOUT = std::chrono::seconds(180);

// How many characters of the service's reply a failure message quotes.
inline constexpr std::size_t VLM_REPLY_CUT = 600;

// The start-up line when no request to the built-in service could succeed.
inline constexpr const char* MISSING_KEY_MESSAGE = "[失败] 未设置 VLM_API_KEY：请先设置模型服务的 API Key 后重启程序";

struct VlmSettings {
  std::string base_url;  // joined with "/chat/completions" as it is
  std::string api_key;   // empty: no key
  std::string model;
};

// A failed model call: a status other than 200, or a reply of another shape.
class VlmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Looks an environment variable up: nothing when it is absent.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Looks a variable up in the process environment.
std::optional<std::string> process_env(const char* name);

// Returns the built-in base URL of the model service, unmasked.
std::string get_base_url();

// Derives the settings from VLM_BASE_URL, VLM_API_KEY and VLM_MODEL.
VlmSettings read_settings(const EnvLookup& env);

// Reads the settings for the run; call once at start, before any other thread exists.
void load_settings(const EnvLookup& env = process_env);

// Returns the settings of the run (read from the process environment if nobody loaded them).
const VlmSettings& vlm_settings();

// Logs why a run cannot reach the model and returns false when start-up must stop: no key for
// the built-in service.
bool check_model_settings(const VlmSettings& settings, const std::function<void(const std::string&)>& log);

// Builds the chat-completions body: the model, the instruction and the image text as a data URL.
std::string build_request_body(const std::string& model, std::string_view image_b64);

// Asks the model about the image text with the run's settings; returns the answer's "content"
// as it came. Throws VlmError, platform::HttpError or the JSON reader's error.
nlohmann::json ask_vlm(const std::string& image_b64);

// Opens the connection that ask_vlm's request will take, while the picture is being made; never
// throws and reports nothing (the request reports a server that cannot be reached).
void warm_vlm(const VlmSettings& settings);

// Called after each model request that reached the service with its body's size and its upload
// speed (bytes per second, 0 when not timed); set once at start, before any other thread exists.
inline void (*on_model_upload)(std::size_t body_bytes, double bytes_per_s) = nullptr;

// Asks the model with these settings and this time-out.
nlohmann::json ask_vlm(const VlmSettings& settings, const std::string& image_b64,
                       std::chrono::milliseconds timeout = VLM_TIMEOUT);

// Reads one reply of the service: returns the answer's "content" as it came, or throws VlmError
// (a status other than 200, a reply of another shape) or the JSON reader's error (a VlmError when
// its quote of the reply had to be cut or masked), also for nesting deeper than JSON_MAX_DEPTH.
// A VlmError that quotes the reply marks where the quote begins (ReplyQuote). The key never
// stands in a quoted reply, and no quote is longer than VLM_REPLY_CUT characters.
nlohmann::json answer_from_reply(long status, const std::string& body, const std::string& api_key);

// Turns an answer into message text: a string as it is, or the "text" members of content parts
// joined. Throws VlmError when that leaves no text: null, an empty string, parts without text,
// or a number, a boolean or an object.
std::string answer_text(const nlohmann::json& answer);

}  // namespace kestova
