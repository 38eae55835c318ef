// The model services users pick, one row each: the real settings, request, reply reading and
// answer text through the real HTTP client to a fake of the service on loopback, and the real
// pipeline. Each row checks what would reach WeChat, what the console says and what a failure
// report keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/pipeline.h"
#include "model/vlm.h"
#include "platform/http.h"
#include "platform/quoted_error.h"
#include "platform/text.h"
#include "sim_clock.h"
#include "tests/fakes/fake_model_services.h"

namespace kestova {
namespace {

using fakes::Family;
using fakes::Situation;
using nlohmann::json;
using namespace std::chrono_literals;

// The loopback fakes are reached directly, whatever proxy the machine running the tests names.
const bool initialised = (platform::http_global_init(), ::setenv("no_proxy", "127.0.0.1", 1), true);

constexpr char KEY[] = "sk-services-5e2b7d";
constexpr char IMAGE[] = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

const std::string ANSWER = fakes::SERVICE_ANSWER;
const std::string CUT = std::string("答案：B。\n") + LENGTH_CUT_MARK;
const std::string FILTERED = std::string("答案：B。\n") + FILTERED_MARK;
const std::string THINKING_CUT =
    "模型只输出了思考过程，没有给出答案（思考被截断）：请关闭模型的思考模式，例如设置 "
    "VLM_EXTRA_BODY={\"chat_template_kwargs\":{\"enable_thinking\":false}}，或在服务端关闭（见 README）";
const std::string TEMPLATE_OFF = R"({"chat_template_kwargs":{"enable_thinking":false}})";
const std::string VISION =
    "这个模型不支持图片输入，请在 VLM_MODEL 中换成视觉模型（名称常带 vl、vision 或 omni；llama.cpp 还需用 --mmproj "
    "加载视觉投影文件）";
// The line of each field the program added and the service refused.
std::string refused_line(const std::string& field) {
  return "模型服务不接受 " + field + " 参数，已去掉它重新请求（本次运行不再发送）";
}

struct Row {
  const char* name;
  Family family;
  Situation situation;
  std::map<std::string, std::string> env;  // besides VLM_BASE_URL and VLM_API_KEY
  // What reaches WeChat, or the failure line after "[失败] 模型请求: ".
  std::string answer;
  std::string failure;
  int presses = 1;
  std::size_t requests = 1;                // requests the service receives over all presses
  int strict = 0;                          // lines that say a field the program added was refused, then left out
  std::vector<std::string> left_out = {};  // members none of the press's last requests carries
  std::vector<std::string> sent = {};      // members each of them carries
  const char* host = "";                   // the service's own host, reached through the fake as a proxy
  friend void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }
};

std::vector<Row> rows() {
  const auto ok = [](const char* name, Family f, Situation s, std::map<std::string, std::string> env = {}) {
    return Row{name, f, s, std::move(env), ANSWER, ""};
  };
  const auto fails = [](const char* name, Family f, Situation s, std::string failure) {
    return Row{name, f, s, {}, "", std::move(failure)};
  };
  std::vector<Row> table = {
      ok("DashScopeDefault", Family::dashscope, Situation::normal),
      ok("EmptyModelMeansTheDefault", Family::dashscope, Situation::normal, {{"VLM_MODEL", ""}}),
      ok("VllmWithoutParserThinkingInContent", Family::vllm, Situation::normal),
      ok("VllmThinkingOffThroughExtraBody", Family::vllm, Situation::normal, {{"VLM_EXTRA_BODY", TEMPLATE_OFF}}),
      ok("VllmWithParser", Family::vllm_parser, Situation::normal),
      fails("VllmWithParserThinkingCutOff", Family::vllm_parser, Situation::short_output, THINKING_CUT),
      fails("VllmContextTooLong", Family::vllm, Situation::bad_request,
            "HTTP 400: 模型服务拒绝了这次请求；服务返回: This model's maximum context length is 4096 tokens. However, "
            "you requested 5312 tokens "
            "(3264 in the messages, 2048 in the completion)."),
      ok("SglangWithoutParser", Family::sglang, Situation::normal),
      fails("SglangError", Family::sglang, Situation::bad_request,
            "HTTP 400: 模型服务拒绝了这次请求；服务返回: Requested token count exceeds the model's maximum context "
            "length."),
      ok("OllamaReasoning", Family::ollama, Situation::normal),
      ok("OllamaReasoningEffortNone", Family::ollama, Situation::normal,
         {{"VLM_EXTRA_BODY", R"({"reasoning_effort":"none"})"}}),
      fails("OllamaModelMissing", Family::ollama, Situation::bad_request,
            "HTTP 404: 找不到接口或模型，请检查 VLM_BASE_URL（通常以 /v1 结尾）和 VLM_MODEL；服务返回: "
            "model \"qwen3-vl:8b\" not found, try pulling it first"),
      ok("LlamaCppThinkTags", Family::llama_cpp, Situation::normal),
      fails("LlamaCppContextError", Family::llama_cpp, Situation::bad_request,
            "HTTP 400: 模型服务拒绝了这次请求；服务返回: the request exceeds the available context size, try "
            "increasing it"),
      ok("LmStudioThinkTags", Family::lm_studio, Situation::normal),
      fails("LmStudioThinkingNeverEnds", Family::lm_studio, Situation::short_output, THINKING_CUT),
      fails("LmStudioErrorText", Family::lm_studio, Situation::bad_request,
            "HTTP 400: " + VISION + "；服务返回: Model does not support images. Please use a model that does."),
      Row{"SiliconFlowRefusesTheThinkingSwitch",
          Family::siliconflow,
          Situation::normal,
          {},
          ANSWER,
          "",
          2,
          3,
          true,
          {"enable_thinking"}},
      Row{"SiliconFlowByItsHostGetsNoSwitch",
          Family::siliconflow,
          Situation::normal,
          {},
          ANSWER,
          "",
          1,
          1,
          0,
          {"enable_thinking"},
          {"temperature"},
          "api.siliconflow.cn"},
      fails("SiliconFlowError", Family::siliconflow, Situation::bad_request,
            "HTTP 400: 模型服务拒绝了这次请求；服务返回: Model does not exist. Please check it carefully. (20012)"),
      Row{"OpenAiRefusesTheThinkingSwitch",
          Family::openai,
          Situation::normal,
          {},
          ANSWER,
          "",
          2,
          3,
          true,
          {"enable_thinking"}},
      Row{"OpenAiByItsHostGetsNoSwitch",
          Family::openai,
          Situation::normal,
          {{"VLM_MODEL", "gpt-4.1"}},
          ANSWER,
          "",
          2,
          2,
          0,
          {"enable_thinking"},
          {"temperature"},
          "api.openai.com"},
      Row{"OpenAiRefusal",
          Family::openai,
          Situation::refusal,
          {},
          "",
          "模型拒绝回答: I'm sorry, I can't help with that.",
          1,
          2,
          true,
          {"enable_thinking"}},
      Row{"OpenAiGpt5ByItsHost",
          Family::openai_reasoning,
          Situation::normal,
          {{"VLM_MODEL", "gpt-5"}},
          ANSWER,
          "",
          1,
          1,
          0,
          {"enable_thinking", "temperature"},
          {},
          "api.openai.com"},
      Row{"AzureDeploymentOfGpt5",
          Family::openai_reasoning,
          Situation::normal,
          {{"VLM_MODEL", "prod-vision"}},
          ANSWER,
          "",
          2,
          4,
          2,
          {"enable_thinking", "temperature"}},
      Row{"LiteLlmInFrontOfGpt5UnderAnAlias",
          Family::litellm,
          Situation::normal,
          {{"VLM_MODEL", "smart"}},
          ANSWER,
          "",
          2,
          4,
          2,
          {"enable_thinking", "temperature"}},
      Row{"LiteLlmInFrontOfGpt5ByItsName",
          Family::litellm,
          Situation::normal,
          {{"VLM_MODEL", "openai/gpt-5"}},
          ANSWER,
          "",
          1,
          2,
          1,
          {"enable_thinking", "temperature"}},
      Row{"ArkByItsHostThinkingOff",
          Family::ark,
          Situation::normal,
          {{"VLM_MODEL", "doubao-seed-1-6-vision-250815"}},
          ANSWER,
          "",
          1,
          1,
          0,
          {"enable_thinking"},
          {"thinking", "temperature"},
          "ark.cn-beijing.volces.com"},
      ok("ArkBehindAGatewayThinkingApart", Family::ark, Situation::normal),
      Row{"KimiK25ByItsHost",
          Family::kimi,
          Situation::normal,
          {{"VLM_MODEL", "kimi-k2.5"}},
          ANSWER,
          "",
          1,
          1,
          0,
          {"enable_thinking", "temperature"},
          {"thinking"},
          "api.moonshot.cn"},
      Row{"KimiK25BehindAGateway",
          Family::kimi,
          Situation::normal,
          {{"VLM_MODEL", "moonshot/kimi-k2.5"}},
          ANSWER,
          "",
          1,
          1,
          0,
          {"temperature"}},
      Row{"KimiK25WithTheUsersOwnTemperature",
          Family::kimi,
          Situation::normal,
          {{"VLM_MODEL", "kimi-k2.5"}, {"VLM_EXTRA_BODY", R"({"temperature":0.2})"}},
          "",
          "HTTP 400: 这个模型只允许 temperature 为 1，请把 VLM_EXTRA_BODY 中的 temperature 改为 1 或去掉；服务返回: "
          "invalid temperature: only 1 is allowed for this model"},
      Row{"MistralByItsHost",
          Family::mistral,
          Situation::normal,
          {{"VLM_MODEL", "pixtral-large-latest"}},
          ANSWER,
          "",
          1,
          1,
          0,
          {"enable_thinking"},
          {"temperature"},
          "api.mistral.ai"},
      Row{"MistralBehindAGatewayRefusesWith422",
          Family::mistral,
          Situation::normal,
          {},
          ANSWER,
          "",
          2,
          3,
          1,
          {"enable_thinking"}},
      Row{"MistralRefusesAFieldOfTheUsers",
          Family::mistral,
          Situation::normal,
          {{"VLM_EXTRA_BODY", R"({"reasoning_effort":"none"})"}},
          "",
          "HTTP 422: 模型服务不接受 VLM_EXTRA_BODY 中的 reasoning_effort，请把它从 VLM_EXTRA_BODY 中去掉；服务返回: "
          "Extra inputs are not permitted: body.reasoning_effort",
          1,
          2,
          1,
          {"enable_thinking"}},
      fails("MistralValidationError", Family::mistral, Situation::bad_request,
            "HTTP 422: 模型服务拒绝了这次请求；服务返回: Field required: body.messages"),
      Row{"GeminiByItsHost",
          Family::gemini,
          Situation::normal,
          {{"VLM_MODEL", "gemini-2.5-flash"}},
          ANSWER,
          "",
          1,
          1,
          0,
          {"enable_thinking"},
          {"temperature"},
          "generativelanguage.googleapis.com"},
      Row{"GeminiBehindAGateway", Family::gemini, Situation::normal, {}, ANSWER, "", 2, 3, 1, {"enable_thinking"}},
      Row{"GeminiRateLimitedAsAnArray",
          Family::gemini,
          Situation::rate_limited,
          {},
          "",
          "HTTP 429: 请求过于频繁或额度已用完，被模型服务限流，请稍后再试；服务返回: Resource has been exhausted (e.g. "
          "check quota). (RESOURCE_EXHAUSTED)",
          1,
          1,
          0,
          {},
          {},
          "generativelanguage.googleapis.com"},
      Row{"GeminiBadKeyWith400",
          Family::gemini,
          Situation::bad_key,
          {},
          "",
          "HTTP 400: API Key 无效或已过期，请检查 VLM_API_KEY；服务返回: API key not valid. Please pass a valid API "
          "key. "
          "(INVALID_ARGUMENT)",
          1,
          1,
          0,
          {},
          {},
          "generativelanguage.googleapis.com"},
      Row{"GroqByItsHost",
          Family::groq,
          Situation::normal,
          {{"VLM_MODEL", "meta-llama/llama-4-scout-17b-16e-instruct"}},
          ANSWER,
          "",
          1,
          1,
          0,
          {"enable_thinking"},
          {"temperature"},
          "api.groq.com"},
      Row{"GroqBehindAGateway", Family::groq, Situation::normal, {}, ANSWER, "", 2, 3, 1, {"enable_thinking"}},
      ok("MiniMaxThinkTagsWithBaseResp", Family::minimax, Situation::normal),
      fails("MiniMaxNoBalanceWithStatus200", Family::minimax, Situation::no_balance,
            "HTTP 200: 账户余额不足，请到服务商处充值；服务返回: insufficient balance (1008)"),
      fails("MiniMaxBadKeyWithStatus200", Family::minimax, Situation::bad_key,
            "HTTP 200: API Key 无效或已过期，请检查 VLM_API_KEY；服务返回: login fail: Please carry the API secret key "
            "in "
            "the 'Authorization' field of the request header (1004)"),
      fails("MiniMaxInvalidParams", Family::minimax, Situation::bad_request,
            "HTTP 200: 模型服务返回错误；服务返回: invalid params (2013)"),
      fails("LlamaCppWithoutItsProjector", Family::text_only, Situation::normal,
            "HTTP 500: " + VISION +
                "；服务返回: image input is not supported - hint: if this is unexpected, you may need "
                "to provide the mmproj"),
      fails("OpenAiBadKey", Family::openai, Situation::bad_key,
            "HTTP 401: API Key 无效或已过期，请检查 VLM_API_KEY；服务返回: Incorrect API key provided: sk-test***. "
            "You can find your API key at https://platform.openai.com/account/api-keys. (invalid_api_key)"),
      ok("OpenRouterReasoning", Family::openrouter, Situation::normal),
      fails("OpenRouterErrorAfterStart", Family::openrouter, Situation::error_after_start,
            "HTTP 200: 模型服务暂时出错，请稍后再试；服务返回: Provider returned error"),
      fails("OpenRouterRateLimited", Family::openrouter, Situation::rate_limited,
            "HTTP 429: 请求过于频繁或额度已用完，被模型服务限流，请 20 秒后再试；服务返回: Rate limit exceeded: "
            "free-models-per-min."),
      fails("OpenRouterNoVisionEndpoint", Family::openrouter, Situation::bad_request,
            "HTTP 404: " + VISION + "；服务返回: No endpoints found that support image input"),
      ok("GlmBoxMarkers", Family::glm, Situation::normal),
      fails("GlmError", Family::glm, Situation::bad_request,
            "HTTP 400: 模型服务拒绝了这次请求；服务返回: API 调用参数有误，请检查文档。 (1210)"),
      fails("DashScopeBadKey", Family::dashscope, Situation::bad_key,
            "HTTP 401: API Key 无效或已过期，请检查 VLM_API_KEY；服务返回: Incorrect API key provided. "
            "(invalid_api_key)"),
      fails("DashScopeContentReview", Family::dashscope, Situation::moderation,
            "HTTP 400: 服务商的内容审核拒绝了这次请求（截图或回答被判定含敏感内容），请换个画面再试；服务返回: "
            "Input data may contain inappropriate content. (data_inspection_failed)"),
      fails("DashScopeStreamOnlyModel", Family::dashscope, Situation::stream_only,
            "HTTP 400: 这个模型只支持流式输出（只会思考的模型），请把 VLM_MODEL 换成不带思考的视觉模型；服务返回: "
            "This model only support stream mode, please enable the stream parameter to access the model. "
            "(invalid_parameter_error)"),
      fails("DashScopeRateLimited", Family::dashscope, Situation::rate_limited,
            "HTTP 429: 请求过于频繁或额度已用完，被模型服务限流，请 20 秒后再试；服务返回: Requests rate limit "
            "exceeded, please try again later. (limit_requests)"),
      fails("ProxyBodyLimit", Family::vllm, Situation::proxy_body_limit,
            "HTTP 413: 截图超过了模型服务前面代理的请求大小上限（nginx 默认只收 1 MB），请调大代理的上限，如 nginx 的 "
            "client_max_body_size 20m；服务返回: 413 Request Entity Too Large"),
      fails("WebPageWithStatus200", Family::vllm, Situation::html_page,
            "模型服务的回复不是 JSON，请检查 VLM_BASE_URL 是否为 OpenAI 兼容接口的地址（通常以 /v1 结尾）；回复开头: "
            "Open WebUI"),
      Row{"AnswerCutByTheOutputLimit", Family::dashscope, Situation::short_output, {}, CUT, ""},
      Row{"AnswerCutWithThinkingOff",
          Family::vllm,
          Situation::short_output,
          {{"VLM_EXTRA_BODY", TEMPLATE_OFF}},
          CUT,
          ""},
      Row{"AnswerPartlyFiltered", Family::dashscope, Situation::filtered, {}, FILTERED, ""},
      Row{"GlmAnswerCut",
          Family::glm,
          Situation::short_output,
          {{"VLM_EXTRA_BODY", R"({"thinking":{"type":"disabled"}})"}},
          CUT,
          ""},
  };
  return table;
}

// The surroundings of the pipeline: WeChat, the console and telemetry recorded.
class ServiceRun {
 public:
  explicit ServiceRun(const Row& row) : server_(row.family, row.situation) {
    std::map<std::string, std::string> env = row.env;
    // NOTE: a row with a service's own host reaches the fake as its HTTP proxy, so that the
    // request goes out exactly as to that host (each test runs in a process of its own).
    env["VLM_BASE_URL"] = *row.host ? std::string("http://") + row.host + "/v1" : server_.base_url();
    if (*row.host) ::setenv("http_proxy", server_.url().c_str(), 1);
    env["VLM_API_KEY"] = KEY;
    const VlmSettings settings = read_settings([env](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    service_.emplace(settings, [this](const std::string& line) { record(console_, line); });
  }

  void press(double at) {
    clock_.set_now(at);
    pipeline_.on_hotkey();
    ASSERT_TRUE(clock_.wait_all_done(20)) << "a task did not end";
  }

  // A press of the keeping chord at at.
  void keep(double at) {
    clock_.set_now(at);
    pipeline_.on_keep_hotkey();
    ASSERT_TRUE(clock_.wait_all_done(20)) << "a keep did not end";
  }

  std::vector<std::string> console() { return copy(console_); }
  std::vector<std::string> answers() { return copy(answers_); }
  std::vector<std::string> reports() { return copy(reports_); }
  std::vector<fakes::Request> requests() const { return server_.requests(); }

 private:
  PipelineIo io() {
    PipelineIo io;
    io.capture = [] { return std::string(IMAGE); };
    io.ask = [this](const Pictures& images) {
      ImageTexts texts;
      for (const auto& image : images) texts.emplace_back(*image);
      return answer_text(service_->ask(texts, 5s));
    };
    io.expect_answer = [this] { return ++tickets_; };
    io.drop_answer = [](std::uint64_t) {};
    io.send_answer = [this](std::uint64_t, std::vector<std::string> pieces) {
      std::string answer;
      for (const auto& piece : pieces) answer += piece;
      record(answers_, answer);
      Delivery delivered;
      delivered.delivered = true;
      delivered.sent = {answer};
      return delivered;
    };
    io.send_extra = [](const std::string&) { return true; };
    io.track = [](const std::string&, const EventProps&) {};
    io.capture_exception = [this](const std::exception& e, const EventProps&) {
      record(reports_, unquoted_message(e));
    };
    io.beep = [](int, int) {};
    io.log = [this](const std::string& line) { record(console_, line); };
    io.clock = &clock_;
    io.spawn = [this](std::function<void()> f) { clock_.spawn(std::move(f)); };
    return io;
  }

  void record(std::vector<std::string>& to, const std::string& what) {
    std::lock_guard lock(mutex_);
    to.push_back(what);
  }
  std::vector<std::string> copy(const std::vector<std::string>& from) {
    std::lock_guard lock(mutex_);
    return from;
  }

  fakes::FakeModelService server_;
  std::optional<VlmService> service_;
  testing::SimClock clock_;
  std::atomic<std::uint64_t> tickets_{0};
  std::mutex mutex_;
  std::vector<std::string> console_, answers_, reports_;
  Pipeline pipeline_{io()};
};

// Returns the failure as a report keeps it: up to the quote of the reply, if it has one.
std::string reported_part(const std::string& failure) {
  for (const std::string marker : {"服务返回: ", "回复开头: ", "模型拒绝回答: "}) {
    if (const std::size_t at = failure.find(marker); at != std::string::npos)
      return failure.substr(0, at + marker.size());
  }
  return failure;
}

class ModelServices : public ::testing::TestWithParam<Row> {};

TEST_P(ModelServices, GiveWeChatACleanAnswerOrTheConsoleOneLineToActOn) {
  const Row& row = GetParam();
  ServiceRun run(row);
  for (int i = 0; i < row.presses; ++i) run.press(1000.0 + 10 * i);

  const std::vector<std::string> console = run.console();
  std::string all;
  for (const auto& line : console) all += line + "\n";
  SCOPED_TRACE("console:\n" + all);
  for (const auto& line : console) EXPECT_EQ(line.find('\n'), std::string::npos) << "a line of several: " << line;
  EXPECT_EQ(all.find(fakes::SERVICE_THINKING), std::string::npos) << "the thinking shows in the console";

  const auto count = [&](const std::string& line) { return std::count(console.begin(), console.end(), line); };
  if (row.failure.empty()) {
    EXPECT_EQ(run.answers(), std::vector<std::string>(row.presses, row.answer));
    EXPECT_EQ(count("[完成] 已发送至微信"), row.presses);
    EXPECT_TRUE(run.reports().empty());
  } else {
    // The phone gets one short line in place of the answer: the program's advice, none of the reply.
    ASSERT_EQ(run.answers().size(), 1u);
    const std::string line = run.answers()[0];
    EXPECT_EQ(line.rfind("❌ 这次没能得到解答：", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with("（详情见电脑）")) << line;
    EXPECT_LE(utf8_length(line), 90u) << line;
    const std::string quoted = row.failure.substr(reported_part(row.failure).size());
    if (!quoted.empty()) {
      EXPECT_EQ(line.find(quoted.substr(0, 12)), std::string::npos) << line;
    }
    EXPECT_EQ(line.find(KEY), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
    EXPECT_EQ(count("[失败] 模型请求: " + row.failure), 1);
    // A report keeps no text of the reply.
    EXPECT_EQ(run.reports(), std::vector<std::string>{reported_part(row.failure)});
  }
  int refusals = 0;
  for (const auto& line : console)
    refusals += line.starts_with("模型服务不接受 ") && line.ends_with("（本次运行不再发送）");
  EXPECT_EQ(refusals, row.strict);
  for (const auto& field : row.left_out) {
    if (row.strict) {
      EXPECT_LE(count(refused_line(field)), 1) << field;
    }
  }

  const auto requests = run.requests();
  ASSERT_EQ(requests.size(), row.requests);
  // The first press's requests beyond one are its retries: the last one, and every later press's
  // one request, carry only what the service takes.
  const std::size_t settled = row.requests - (row.presses - 1) - 1;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const json body = json::parse(requests[i].body);
    if (*row.host) {
      EXPECT_EQ(requests[i].target, std::string("http://") + row.host + "/v1/chat/completions");
    }
    for (const auto& field : row.left_out) {
      if (i >= settled) {
        EXPECT_FALSE(body.contains(field)) << "request " << i << " carries " << field;
      }
    }
    for (const auto& field : row.sent) EXPECT_TRUE(body.contains(field)) << "request " << i << " lacks " << field;
    const auto model = row.env.find("VLM_MODEL");
    EXPECT_EQ(body["model"], model == row.env.end() || model->second.empty() ? DEFAULT_MODEL : model->second);
    const auto extra = row.env.find("VLM_EXTRA_BODY");
    if (extra != row.env.end() && row.failure.empty()) {
      const json members = json::parse(extra->second);
      for (auto it = members.begin(); it != members.end(); ++it) EXPECT_EQ(body[it.key()], *it) << it.key();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ModelServices, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(ModelServicesWithKeptShots, AServiceThatTakesOneImageRefusesTheCountAndTheLineSaysSo) {
  ServiceRun run(Row{"OneImage", Family::vllm, Situation::one_image, {{"VLM_EXTRA_BODY", TEMPLATE_OFF}}, ANSWER, ""});
  run.keep(1000.0);
  run.press(1001.0);
  const std::vector<std::string> console = run.console();
  ASSERT_FALSE(console.empty());
  const std::string& failure = console.back();
  EXPECT_EQ(failure.rfind("[失败] 模型请求: 模型服务可能不接受一次 2 "
                          "张图片（请少暂存几张，或换用支持多图的模型/服务）: HTTP 400",
                          0),
            0u)
      << failure;
  EXPECT_NE(failure.find("At most 1 image(s)"), std::string::npos) << "the service's own words stand in the line";
  ASSERT_EQ(run.reports().size(), 1u);
  EXPECT_EQ(run.reports()[0].find("At most"), std::string::npos) << "a report keeps no text of the reply";
  // The phone hears why in one line, the service's words left out.
  const std::string line =
      "❌ 这次没能得到解答：模型服务可能不接受一次 2 张图片（请少暂存几张，或换用支持多图的模型/服务）（详情见电脑）";
  EXPECT_EQ(run.answers(), std::vector<std::string>{line});
  // One picture is within the limit: the next press is answered.
  run.press(1010.0);
  EXPECT_EQ(run.answers(), (std::vector<std::string>{line, ANSWER}));
  ASSERT_EQ(run.requests().size(), 2u);
  EXPECT_EQ(json::parse(run.requests()[0].body)["messages"][0]["content"].size(), 3u);
}

}  // namespace
}  // namespace kestova
