// Model services as users run them, on loopback: each family answers a request the way its real
// server does (what switches its thinking off, where the thinking goes, which fields it refuses)
// and fails with its own error bodies, as the notes on model services describe them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_model.h"
#include "tests/fakes/loopback_server.h"

namespace kestova::fakes {

enum class Family {
  dashscope,         // honours enable_thinking; refuses a non-streaming call that thinks
  vllm,              // no reasoning parser: the thinking in content, ended by "</think>"
  vllm_parser,       // --reasoning-parser: message.reasoning
  sglang,            // no parser: the thinking in content
  ollama,            // message.reasoning; reasoning_effort "none" switches it off
  llama_cpp,         // --reasoning-format none: "<think>…</think>" in content
  lm_studio,         // "<think>…</think>" in content, whatever the request says
  siliconflow,       // vision models refuse enable_thinking
  openai,            // refuses enable_thinking; answers may be refusals
  openrouter,        // message.reasoning; errors after the start come with status 200
  glm,               // reasoning_content; the answer inside box markers
  ark,               // Volcengine Ark: thinks unless "thinking" is disabled; unknown fields ignored
  kimi,              // Moonshot's K2.5: temperature 1 while thinking, 0.6 with thinking disabled
  openai_reasoning,  // gpt-5 and o-series: temperature 1 only, unknown fields refused
  litellm,           // LiteLLM in front of gpt-5: checks temperature itself, passes the rest on
  mistral,           // unknown fields refused with 422, its message an object of "detail"
  gemini,            // unknown fields refused; errors as a JSON array
  groq,              // unknown fields refused
  minimax,           // "<think>" in content; failures with status 200 and base_resp
  text_only,         // llama.cpp without its projector (mmproj), or a text model in Ollama
};

// What goes on at the server besides the ordinary answer.
enum class Situation {
  normal,
  short_output,       // the output limit ends the thinking (with a parser) or the answer
  filtered,           // the provider filtered part of the answer
  refusal,            // OpenAI declines: content null, refusal text
  error_after_start,  // OpenRouter: an upstream failure, status 200 with an error body
  rate_limited,       // 429 with Retry-After
  proxy_body_limit,   // nginx in front, 1 MB body limit: 413 with its HTML page
  html_page,          // a 200 that is a web page (a wrong base URL)
  bad_key,            // 401
  moderation,         // DashScope's content review
  stream_only,        // DashScope's thinking-only models (qvq-max, qwq)
  bad_request,        // the family's own 400 body (context too long, unknown model)
  no_balance,         // the account has run dry
  one_image,          // vLLM with --limit-mm-per-prompt at one image: a request with more is refused
};

// The answer every family gives once its thinking is done.
inline constexpr const char* SERVICE_ANSWER = "答案：B。\n理由：x = 2 时等式成立。";
// The thinking every thinking family does first.
inline constexpr const char* SERVICE_THINKING = "好的，用户给了一张截图，里面是一道选择题。先看题干……所以选 B。";
// A refusal of OpenAI's.
inline constexpr const char* SERVICE_REFUSAL = "I'm sorry, I can't help with that.";

// Returns the reply of a family's server to a request body in a situation.
Reply service_reply(Family family, Situation situation, const nlohmann::json& request);

// One family's server: answers every request by service_reply.
class FakeModelService : public LoopbackServer {
 public:
  FakeModelService(Family family, Situation situation);

  std::string base_url() const { return url() + "/v1"; }
};

}  // namespace kestova::fakes
