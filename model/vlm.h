// The vision-model client: the model settings and one chat-completions request per picture or follow-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/console.h"
#include "platform/http.h"

namespace kestova {

// The model used when VLM_MODEL is absent.
inline constexpr const char* DEFAULT_MODEL = "qwen3.6-27b";

// The instruction sent with every picture.
inline constexpr std::string_view PROMPT =
    "请根据这张屏幕截图回答问题。要求：\n"
    "1. 用中文简洁作答；\n"
    "2. 代码题给出完整可运行的 Java 或 Python 解法，并附必要说明；\n"
    "3. 选择/填空/简答题直接给出答案和关键推导。";

// Joined to PROMPT, after a line feed, when a question comes with several pictures.
inline constexpr std::string_view MANY_PICTURES_LINE =
    "注：以下几张截图按截取的先后顺序排列，同属一道题，请合起来理解后作答。";

// How long one request may take, from connecting to the last byte of the reply.
inline constexpr std::chrono::milliseconds VLM_TIMEOUT = std::chrono::seconds(180);

// How many characters of the service's reply a failure message quotes.
inline constexpr std::size_t VLM_REPLY_CUT = 600;

// The start-up line when no request to the built-in service could succeed; the next line shows
// how to set the key on this platform (missing_key_lines).
inline constexpr const char* MISSING_KEY_MESSAGE = "[失败] 未设置 VLM_API_KEY：请先设置模型服务的 API Key 后重启程序";

// How long the start-up check of the model service may take.
inline constexpr std::chrono::milliseconds SERVICE_CHECK_TIMEOUT = std::chrono::seconds(10);

// The members the program puts in a request on its own, beyond the model and the messages: one
// bit each, so that a set of them is one number.
inline constexpr unsigned FIELD_TEMPERATURE = 1;      // "temperature": 0.2
inline constexpr unsigned FIELD_ENABLE_THINKING = 2;  // "enable_thinking": false
inline constexpr unsigned FIELD_THINKING = 4;         // "thinking": {"type": "disabled"}
// What a service at an unknown host gets: the fields of the common body.
inline constexpr unsigned DEFAULT_FIELDS = FIELD_TEMPERATURE | FIELD_ENABLE_THINKING;

// The answer's ending when the output limit cut it short, and when the provider filtered part of it.
inline constexpr const char* LENGTH_CUT_MARK = "（回答因长度限制被截断）";
inline constexpr const char* FILTERED_MARK = "（部分内容被服务商过滤）";

// Put before a follow-up question so that the model answers it and does not repeat its answer.
inline constexpr const char* FOLLOW_UP_INSTRUCTION = "这是对上面解答的追问，请只回答这个问题，不要重复之前的解答：\n";

// The turns of a conversation kept for a follow-up, the picture's turn included; past that the
// oldest follow-up exchange drops out. The new question comes on top.
inline constexpr std::size_t FOLLOW_UP_KEPT_TURNS = 6;

// The optional setting merged into the request's top level, e.g. to switch a server's thinking off.
inline constexpr const char* EXTRA_BODY_SETTING = "VLM_EXTRA_BODY";

struct VlmSettings {
  std::string base_url;  // joined with "/chat/completions" as it is
  std::string api_key;   // empty: no key
  std::string model;
  // VLM_EXTRA_BODY: members merged into the request's top level; a member of the request's own
  // name replaces it, the others follow it.
  nlohmann::ordered_json extra_body = nlohmann::ordered_json::object();
  // The start-up line when VLM_EXTRA_BODY cannot be used; empty when it can.
  std::string extra_body_error = {};
};

// A failed model call: a status other than 200, a reply of another shape, or no answer in it.
class VlmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One turn of a follow-up conversation after the picture's turn: an answer of the model, or a
// question of the user as the user wrote it.
struct Turn {
  enum class Role { user, assistant };
  Role role;
  std::string text;
};

// What a reply says besides the answer, as far as the answer's text depends on it.
struct VlmReply {
  nlohmann::json content;          // choices[0].message.content as it came
  std::string finish_reason = {};  // empty when absent or not a text
  std::string refusal = {};        // message.refusal, when it is a text
  bool reasoned = false;           // the reply carried reasoning apart from the content
};

// The image texts of one question, in the order taken: the user turn's image parts.
using ImageTexts = std::vector<std::string_view>;

// Looks an environment variable up: nothing when it is absent.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Looks a variable up in the process environment.
std::optional<std::string> process_env(const char* name);

// Returns the built-in base URL of the model service, unmasked.
std::string get_base_url();

// Derives the settings from VLM_BASE_URL, VLM_API_KEY, VLM_MODEL and VLM_EXTRA_BODY.
VlmSettings read_settings(const EnvLookup& env);

// Reads the settings for the run; call once at start, before any other thread exists. log gets
// the one line that says the service refused a field the program adds.
void load_settings(const EnvLookup& env = process_env, LogFn log = {});

// Returns the settings of the run (read from the process environment if nobody loaded them).
const VlmSettings& vlm_settings();

// Logs why a run cannot reach the model and returns false when start-up must stop: no key for
// the built-in service, or a VLM_EXTRA_BODY that is not a JSON object.
bool check_model_settings(const VlmSettings& settings, const std::function<void(const std::string&)>& log);

// Builds the chat-completions body: the model, the instruction and the image text as a data URL.
std::string build_request_body(const std::string& model, std::string_view image_b64);

// Builds the body with the settings' extra members: the picture's turn, then the turns after it,
// with the program's own members that fields names (FIELD_*). A member of VLM_EXTRA_BODY replaces
// the program's of that name, and one that is null is left out.
std::string build_request_body(const VlmSettings& settings, std::string_view image_b64, const std::vector<Turn>& after,
                               unsigned fields);

// Returns the program's own members that a request to this service takes: what the known service
// at base_url's host documents (its own thinking switch, no fields it refuses), without
// "temperature" for the reasoning models that allow only their default; DEFAULT_FIELDS for any
// other host.
unsigned service_fields(const std::string& base_url, const std::string& model);

// Returns the lines that say the key is missing: the failure and the command that sets it here.
std::vector<std::string> missing_key_lines(bool windows);

// Checks the form of VLM_BASE_URL: logs and returns false for a value without http:// or https://
// (the key would go out in plain text) and for one that already ends in /chat/completions, each
// with the form to use; warns when http:// goes to a host neither local nor private.
bool check_base_url(const std::string& base_url, const LogFn& log);

// Sends one GET as the platform client does; tests put a fake in its place.
using HttpGetFn = std::function<platform::HttpResponse(const std::string& url, const platform::HttpHeaders& headers,
                                                       std::chrono::milliseconds timeout)>;

// Asks the service for its model list once, before the QR code (GET {base}/models with the key,
// bounded by SERVICE_CHECK_TIMEOUT). Returns false after logging the missing-key lines for a 401
// or a 403; warns with the closest names for a list that lacks the model, and with the reason for
// a service that cannot be reached; says nothing for any other answer (many have no /models).
bool check_model_service(const VlmSettings& settings, const LogFn& log, const HttpGetFn& get = platform::http_get);

// Builds the body for a question with several pictures: one image part each, in order, after the
// instruction, which gains MANY_PICTURES_LINE when there is more than one.
std::string build_request_body(const VlmSettings& settings, const ImageTexts& images, const std::vector<Turn>& after,
                               unsigned fields);

// The model service of a run: its settings and what it has refused so far. Safe from many
// threads at once.
class VlmService {
 public:
  explicit VlmService(VlmSettings settings, LogFn log = {}) : settings_(std::move(settings)), log_(std::move(log)) {}

  const VlmSettings& settings() const { return settings_; }

  // Asks about the picture. Throws VlmError, platform::HttpError or the JSON reader's error.
  VlmReply ask(const std::string& image_b64, std::chrono::milliseconds timeout = VLM_TIMEOUT);
  // Asks about several pictures of one question, in order.
  VlmReply ask(const ImageTexts& images, std::chrono::milliseconds timeout = VLM_TIMEOUT);

  // Asks a follow-up about the picture: earlier holds the turns after the picture's (its answer
  // first), question the user's new question. Fails as ask does.
  VlmReply follow_up(const std::string& image_b64, const std::vector<Turn>& earlier, const std::string& question,
                     std::chrono::milliseconds timeout = VLM_TIMEOUT);
  // Asks a follow-up about the pictures of one question.
  VlmReply follow_up(const ImageTexts& images, const std::vector<Turn>& earlier, const std::string& question,
                     std::chrono::milliseconds timeout = VLM_TIMEOUT);

 private:
  VlmReply request(const ImageTexts& images, const std::vector<Turn>& after, std::chrono::milliseconds timeout);

  const VlmSettings settings_;
  const LogFn log_;
  // The program's own fields the service refused (FIELD_*): left out for the rest of the run.
  std::atomic<unsigned> refused_{0};
};

// Asks the model about the pictures of one question with the run's service.
VlmReply ask_vlm(const ImageTexts& images);

// Asks the run's service a follow-up question about the pictures of one question (see
// VlmService::follow_up).
VlmReply ask_vlm_follow_up(const ImageTexts& images, const std::vector<Turn>& earlier, const std::string& question);

// Opens the connection that ask_vlm's request will take, while the picture is being made; never
// throws and reports nothing (the request reports a server that cannot be reached).
void warm_vlm(const VlmSettings& settings);

// Called after each model request that reached the service with its body's size and its upload
// speed (bytes per second, 0 when not timed); set once at start, before any other thread exists.
inline void (*on_model_upload)(std::size_t body_bytes, double bytes_per_s) = nullptr;

// Asks the model with these settings and this time-out, remembering nothing past the call.
VlmReply ask_vlm(const VlmSettings& settings, const std::string& image_b64,
                 std::chrono::milliseconds timeout = VLM_TIMEOUT);

// Reads one reply of the service: returns what the answer's text needs, or throws VlmError (a
// status other than 200, an error reported with status 200, a reply that is not JSON or of
// another shape, each as one line that says what to do) or the JSON reader's error (a VlmError
// when its quote had to be cut or masked) for nesting deeper than JSON_MAX_DEPTH. A VlmError
// that quotes the reply marks where the quote begins (ReplyQuote). The key never stands in a
// quoted reply, and no quote is longer than VLM_REPLY_CUT characters.
VlmReply answer_from_reply(const platform::HttpResponse& response, const VlmSettings& settings);

// Reads one reply of a service at an address unknown, with this key.
VlmReply answer_from_reply(long status, const std::string& body, const std::string& api_key);

// Turns a reply into message text: the text (or the "text" members of content parts joined)
// after the last "</think>", without GLM's box markers, trimmed, with a mark when it was cut or
// filtered. Throws VlmError when no text is left (the refusal or the cut-off thinking as the
// reason) and when the thinking never ended.
std::string answer_text(const VlmReply& reply);

}  // namespace kestova
