#include "tests/fakes/fake_model_services.h"

#include <optional>
#include <utility>

namespace kestova::fakes {

namespace {

using nlohmann::json;

// The start of the answer that an output limit leaves.
constexpr const char* CUT_ANSWER = "答案：B。";

// nginx's page for a body over client_max_body_size, byte for byte.
constexpr const char* NGINX_413 =
    "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n"
    "<center><h1>413 Request Entity Too Large</h1></center>\r\n<hr><center>nginx/1.24.0</center>\r\n"
    "</body>\r\n</html>\r\n";

// A web application's start page, served where the API was expected.
constexpr const char* WEB_PAGE =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n  <title>Open WebUI</title>\n"
    "</head>\n<body>\n  <div id=\"app\"></div>\n</body>\n</html>\n";

Reply json_reply(int status, const json& body) { return model_reply(status, body.dump()); }

// A chat completion with this message and finish reason.
Reply completion(const json& message, const char* finish) {
  json m = {{"role", "assistant"}};
  m.update(message);
  return json_reply(200, {{"id", "chatcmpl-7f3a"},
                          {"object", "chat.completion"},
                          {"created", 1765950000},
                          {"model", "served-model"},
                          {"choices", json::array({{{"index", 0}, {"message", m}, {"finish_reason", finish}}})},
                          {"usage", {{"prompt_tokens", 2600}, {"completion_tokens", 180}, {"total_tokens", 2780}}}});
}

// OpenAI's error body (vLLM, Ollama, llama.cpp, DashScope and OpenRouter use it too).
json openai_error(const std::string& message, const std::string& type, const json& code) {
  return {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}};
}

// DashScope's error body: OpenAI's with its request id.
json dashscope_error(const std::string& message, const std::string& type, const std::string& code) {
  json body = openai_error(message, type, code);
  body["id"] = "chatcmpl-4c1d";
  body["request_id"] = "4c1d2e9a-0000-4000-8000-5b2f00000001";
  return body;
}

// True when a value at this path of the request equals expected.
bool request_has(const json& request, const json::json_pointer& path, const json& expected) {
  return request.contains(path) && request.at(path) == expected;
}

// Gemini's error body: an array of one error.
json gemini_error(int code, const std::string& message, const std::string& status) {
  return json::array({{{"error", {{"code", code}, {"message", message}, {"status", status}}}}});
}

// MiniMax's failure: status 200, no choices, the reason in base_resp.
json minimax_failure(int code, const std::string& message) {
  return {{"id", "05b8"}, {"choices", nullptr}, {"base_resp", {{"status_code", code}, {"status_msg", message}}}};
}

// The refusal of a field the family does not know, or nothing when it takes every field given.
std::optional<Reply> refused_field(Family family, const json& request) {
  for (const char* field : {"enable_thinking", "thinking", "chat_template_kwargs", "reasoning_effort"}) {
    if (!request.contains(field)) continue;
    // Every strict family but Mistral takes OpenAI's reasoning_effort.
    if (std::string_view(field) == "reasoning_effort" && family != Family::mistral) continue;
    const std::string name = field;
    switch (family) {
      case Family::openai:
      case Family::openai_reasoning:
        return json_reply(400, openai_error("Unrecognized request argument supplied: " + name, "invalid_request_error",
                                            nullptr));
      case Family::mistral:
        return json_reply(422, {{"object", "error"},
                                {"message",
                                 {{"detail", json::array({{{"type", "extra_forbidden"},
                                                           {"loc", json::array({"body", name})},
                                                           {"msg", "Extra inputs are not permitted"},
                                                           {"input", request[name]}}})}}},
                                {"type", "invalid_request_error"},
                                {"param", nullptr},
                                {"code", nullptr}});
      case Family::gemini:
        return json_reply(
            400, gemini_error(400, "Invalid JSON payload received. Unknown name \"" + name + "\": Cannot find field.",
                              "INVALID_ARGUMENT"));
      case Family::groq:
        return json_reply(400,
                          openai_error("property '" + name + "' is unsupported", "invalid_request_error", nullptr));
      default: break;
    }
  }
  return std::nullopt;
}

// The refusal of a temperature the family does not allow, or nothing.
std::optional<Reply> refused_temperature(Family family, const json& request) {
  if (!request.contains("temperature")) return std::nullopt;
  const json& t = request["temperature"];
  switch (family) {
    case Family::openai_reasoning:
      if (t == 1) return std::nullopt;
      return json_reply(400, {{"error",
                               {{"message", "Unsupported value: 'temperature' does not support " + t.dump() +
                                                " with this model. Only the default (1) value is supported."},
                                {"type", "invalid_request_error"},
                                {"param", "temperature"},
                                {"code", "unsupported_value"}}}});
    case Family::litellm:
      if (t == 1) return std::nullopt;
      return json_reply(400, openai_error("litellm.UnsupportedParamsError: gpt-5 models (including gpt-5-codex) don't "
                                          "support temperature=" +
                                              t.dump() + ". Only temperature=1 is supported.",
                                          "None", "400"));
    case Family::kimi: {
      const bool off = request_has(request, json::json_pointer("/thinking/type"), "disabled");
      if (t == (off ? 0.6 : 1.0)) return std::nullopt;
      return json_reply(400, openai_error(std::string("invalid temperature: only ") + (off ? "0.6" : "1") +
                                              " is allowed for this model",
                                          "invalid_request_error", nullptr));
    }
    default: return std::nullopt;
  }
}

// True when the request switches the family's thinking off in the way its server understands.
bool thinking_off(Family family, const json& request) {
  const bool template_off = request_has(request, json::json_pointer("/chat_template_kwargs/enable_thinking"), false);
  const bool effort_none = request_has(request, json::json_pointer("/reasoning_effort"), "none");
  switch (family) {
    case Family::dashscope: return request_has(request, json::json_pointer("/enable_thinking"), false);
    case Family::vllm:
    case Family::vllm_parser:
    case Family::sglang:
    case Family::llama_cpp: return template_off || effort_none;
    case Family::ollama: return effort_none;
    case Family::openrouter: return request_has(request, json::json_pointer("/reasoning/enabled"), false);
    case Family::glm: return request_has(request, json::json_pointer("/thinking/type"), "disabled");
    case Family::lm_studio: return false;  // a setting of the model in the app, not of the request
    case Family::ark:
    case Family::kimi: return request_has(request, json::json_pointer("/thinking/type"), "disabled");
    case Family::minimax: return false;  // the thinking always stands in content
    case Family::siliconflow:
    case Family::openai:
    case Family::openai_reasoning:
    case Family::litellm:
    case Family::mistral:
    case Family::gemini:
    case Family::groq:
    case Family::text_only: return true;  // vision models that do not think, or thinking never shown
  }
  return true;
}

// The family's own 400 (or 404) body.
Reply bad_request(Family family) {
  switch (family) {
    case Family::vllm:
    case Family::vllm_parser:
      return json_reply(400, openai_error("This model's maximum context length is 4096 tokens. However, you requested "
                                          "5312 tokens (3264 in the messages, 2048 in the completion).",
                                          "BadRequestError", 400));
    case Family::sglang:
      return json_reply(400, {{"object", "error"},
                              {"message", "Requested token count exceeds the model's maximum context length."},
                              {"type", "BadRequestError"},
                              {"param", nullptr},
                              {"code", 400}});
    case Family::ollama:
      return json_reply(404,
                        openai_error("model \"qwen3-vl:8b\" not found, try pulling it first", "api_error", nullptr));
    case Family::llama_cpp:
      return json_reply(400, {{"error",
                               {{"code", 400},
                                {"message", "the request exceeds the available context size, try increasing it"},
                                {"type", "exceed_context_size_error"},
                                {"n_prompt_tokens", 5200},
                                {"n_ctx", 4096}}}});
    case Family::lm_studio:
      return json_reply(400, {{"error", "Model does not support images. Please use a model that does."}});
    case Family::siliconflow:
      return json_reply(
          400, {{"code", 20012}, {"message", "Model does not exist. Please check it carefully."}, {"data", nullptr}});
    case Family::openrouter:
      return json_reply(404, {{"error", {{"message", "No endpoints found that support image input"}, {"code", 404}}}});
    case Family::glm:
      return json_reply(400, {{"error", {{"code", "1210"}, {"message", "API 调用参数有误，请检查文档。"}}}});
    case Family::dashscope:
      return json_reply(400, dashscope_error("The provided URL does not appear to be valid. Ensure it is correctly "
                                             "formatted.",
                                             "invalid_request_error", "invalid_parameter_error"));
    case Family::openai:
    case Family::openai_reasoning:
    case Family::litellm:
    case Family::groq:
    case Family::ark:
    case Family::kimi:
    case Family::text_only:
      return json_reply(400, openai_error("Invalid image.", "invalid_request_error", "invalid_image"));
    case Family::mistral:
      return json_reply(422, {{"object", "error"},
                              {"message",
                               {{"detail", json::array({{{"type", "missing"},
                                                         {"loc", json::array({"body", "messages"})},
                                                         {"msg", "Field required"}}})}}},
                              {"type", "invalid_request_error"},
                              {"param", nullptr},
                              {"code", nullptr}});
    case Family::gemini: return json_reply(400, gemini_error(400, "Provided image is not valid.", "INVALID_ARGUMENT"));
    case Family::minimax: return json_reply(200, minimax_failure(2013, "invalid params"));
  }
  return json_reply(400, json::object());
}

// The ordinary reply, thinking where the family puts it.
Reply answer(Family family, Situation situation, bool thinks) {
  const std::string thinking = SERVICE_THINKING;
  const bool cut = situation == Situation::short_output;
  const char* finish = cut ? "length" : situation == Situation::filtered ? "content_filter" : "stop";
  const std::string said = cut || situation == Situation::filtered ? CUT_ANSWER : SERVICE_ANSWER;
  // Thinking that the output limit ended: no answer after it.
  const bool thinking_cut = thinks && cut;
  switch (family) {
    case Family::vllm:
      // The template opened the thinking in the prompt: only its end stands in the content.
      if (!thinks) return completion({{"content", said}}, finish);
      return completion({{"content", thinking_cut ? thinking : thinking + "\n</think>\n\n" + said}}, finish);
    case Family::sglang:
    case Family::llama_cpp:
    case Family::lm_studio:
      if (!thinks) return completion({{"content", said}}, finish);
      return completion({{"content", "<think>\n" + thinking + (thinking_cut ? "" : "\n</think>\n\n" + said)}}, finish);
    case Family::vllm_parser:
      if (!thinks) return completion({{"content", "\n\n" + said}, {"reasoning", nullptr}}, finish);
      return completion({{"content", thinking_cut ? json(nullptr) : json("\n\n" + said)}, {"reasoning", thinking}},
                        finish);
    case Family::ollama:
    case Family::openrouter:
      if (!thinks) return completion({{"content", said}}, finish);
      return completion({{"content", thinking_cut ? "" : said}, {"reasoning", thinking}}, finish);
    case Family::glm: {
      const std::string boxed = "<|begin_of_box|>" + said + "<|end_of_box|>";
      if (!thinks) return completion({{"content", boxed}}, finish);
      return completion({{"content", thinking_cut ? "" : boxed}, {"reasoning_content", thinking}}, finish);
    }
    case Family::dashscope:
    case Family::siliconflow:
    case Family::ark:
    case Family::kimi:
      return completion({{"content", said}, {"reasoning_content", thinks ? json(thinking) : json("")}}, finish);
    case Family::minimax: {
      Reply r = completion({{"content", "<think>\n" + thinking + "\n</think>\n\n" + said}}, finish);
      json body = json::parse(r.body);
      body["base_resp"] = {{"status_code", 0}, {"status_msg", ""}};
      return json_reply(200, body);
    }
    case Family::openai:
    case Family::openai_reasoning:
    case Family::litellm:
      if (situation == Situation::refusal) {
        return completion({{"content", nullptr}, {"refusal", SERVICE_REFUSAL}}, "stop");
      }
      return completion({{"content", said}, {"refusal", nullptr}}, finish);
    case Family::mistral:
    case Family::gemini:
    case Family::groq:
    case Family::text_only: return completion({{"content", said}}, finish);
  }
  return completion({{"content", said}}, finish);
}

}  // namespace

Reply service_reply(Family family, Situation situation, const json& request) {
  switch (situation) {
    case Situation::proxy_body_limit: return model_reply(413, NGINX_413, "text/html");
    case Situation::html_page: return model_reply(200, WEB_PAGE, "text/html; charset=utf-8");
    case Situation::bad_request: return bad_request(family);
    default: break;
  }
  // The key is checked before the body.
  if (situation == Situation::bad_key) {
    if (family == Family::minimax)
      return json_reply(200, minimax_failure(1004,
                                             "login fail: Please carry the API secret key in the 'Authorization' field "
                                             "of the request header"));
    if (family == Family::gemini)
      return json_reply(400, gemini_error(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT"));
    if (family == Family::dashscope) {
      return json_reply(401,
                        dashscope_error("Incorrect API key provided. ", "invalid_request_error", "invalid_api_key"));
    }
    return json_reply(401, openai_error("Incorrect API key provided: sk-test***. You can find your API key at "
                                        "https://platform.openai.com/account/api-keys.",
                                        "invalid_request_error", "invalid_api_key"));
  }
  if (situation == Situation::no_balance) {
    if (family == Family::minimax) return json_reply(200, minimax_failure(1008, "insufficient balance"));
    return json_reply(402, openai_error("Insufficient balance", "insufficient_quota", "insufficient_quota"));
  }
  // A model without a projector cannot read the picture, whatever else the request says.
  if (family == Family::text_only) {
    return json_reply(500, {{"error",
                             {{"code", 500},
                              {"message",
                               "image input is not supported - hint: if this is unexpected, you may need "
                               "to provide the mmproj"},
                              {"type", "server_error"}}}});
  }
  // LiteLLM checks the temperature before it passes the request on.
  if (family == Family::litellm) {
    if (auto refused = refused_temperature(family, request)) return *refused;
  }
  // Fields a strict server does not know are refused before the answer, one at a time.
  if (auto refused = refused_field(family == Family::litellm ? Family::openai : family, request)) return *refused;
  if (auto refused = refused_temperature(family, request)) return *refused;
  if (request.contains("enable_thinking")) {
    if (family == Family::siliconflow) {
      return json_reply(400, {{"code", 20015},
                              {"message", "Value error, current model does not support parameter `enable_thinking`."},
                              {"data", nullptr}});
    }
  }
  // NOTE: vLLM counts the image parts of the prompt against --limit-mm-per-prompt before it
  // runs the model (the wording is vLLM's own, from its source; the notes name no limit).
  if (situation == Situation::one_image && (family == Family::vllm || family == Family::vllm_parser)) {
    std::size_t images = 0;
    for (const auto& message : request.value("messages", json::array())) {
      if (!message.contains("content") || !message["content"].is_array()) continue;
      for (const auto& part : message["content"]) images += part.value("type", "") == "image_url";
    }
    if (images > 1) {
      return json_reply(400, openai_error("At most 1 image(s) may be provided in one request. You can set "
                                          "`--limit-mm-per-prompt` to increase this limit if you're using an LLM.",
                                          "BadRequestError", 400));
    }
  }
  switch (situation) {
    case Situation::rate_limited: {
      if (family == Family::gemini) {
        return json_reply(429,
                          gemini_error(429, "Resource has been exhausted (e.g. check quota).", "RESOURCE_EXHAUSTED"));
      }
      Reply r = family == Family::dashscope
                    ? json_reply(429, dashscope_error("Requests rate limit exceeded, please try again later.",
                                                      "limit_requests", "limit_requests"))
                    : json_reply(429, {{"error",
                                        {{"message", "Rate limit exceeded: free-models-per-min."},
                                         {"code", 429},
                                         {"metadata", {{"headers", {{"X-RateLimit-Limit", "20"}}}}}}}});
      r.headers.emplace_back("Retry-After", "20");
      return r;
    }
    case Situation::error_after_start:
      return json_reply(200, {{"error",
                               {{"code", 502},
                                {"message", "Provider returned error"},
                                {"metadata", {{"provider_name", "Alibaba"}, {"raw", "upstream connect error"}}}}},
                              {"user_id", "user_2yF"}});
    case Situation::moderation:
      return json_reply(400, dashscope_error("Input data may contain inappropriate content.", "data_inspection_failed",
                                             "data_inspection_failed"));
    case Situation::stream_only:
      return json_reply(400, dashscope_error("This model only support stream mode, please enable the stream parameter "
                                             "to access the model. ",
                                             "invalid_request_error", "invalid_parameter_error"));
    default: break;
  }
  const bool thinks = !thinking_off(family, request);
  // DashScope refuses to think without streaming.
  if (family == Family::dashscope && thinks) {
    return json_reply(400, dashscope_error("parameter.enable_thinking must be set to false for non-streaming calls",
                                           "invalid_request_error", "invalid_parameter_error"));
  }
  return answer(family, situation, thinks);
}

FakeModelService::FakeModelService(Family family, Situation situation)
    : LoopbackServer([family, situation](const Request& request, std::size_t) {
        json body;
        try {
          body = json::parse(request.body);
        } catch (const json::exception&) {
          return json_reply(400, openai_error("We could not parse the JSON body of your request.",
                                              "invalid_request_error", nullptr));
        }
        return service_reply(family, situation, body);
      }) {}

}  // namespace kestova::fakes
