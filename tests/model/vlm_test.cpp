// The model client against the fake chat-completions service on loopback.
#include "model/vlm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "platform/http.h"
#include "platform/net_error.h"
#include "platform/quoted_error.h"
#include "platform/text.h"
#include "tests/fakes/fake_model.h"
#include "tests/platform/small_stack.h"

namespace kestova {
namespace {

using fakes::FakeModel;
using fakes::Reply;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The loopback fakes are reached directly, whatever proxy the machine running the tests names.
const bool initialised = (platform::http_global_init(), ::setenv("no_proxy", "127.0.0.1", 1), true);

constexpr const char* KEY = "sk-test-7f3a9c1e5b";
const std::string BUILT_IN_URL = "https://dashscope.aliyuncs.com/compatible-mode/v1";
const std::string EXPECTED_PROMPT =
    "请根据这张屏幕截图回答问题。要求：\n"
    "1. 用中文简洁作答；\n"
    "2. 代码题给出完整可运行的 Java 或 Python 解法，并附必要说明；\n"
    "3. 选择/填空/简答题直接给出答案和关键推导。";

// An environment made of a table: a variable absent from it is unset.
EnvLookup env_of(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A Base64 text of about n bytes, as the capture makes it.
std::string image_text(std::size_t n) {
  std::string raw(n / 4 * 3, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 131 + 7);
  return base64_encode(raw);
}

ordered_json expected_body(const std::string& model, const std::string& image) {
  return ordered_json::parse(R"({"model":null,"temperature":0.2,"enable_thinking":false,"messages":[{"role":"user",
      "content":[{"type":"text","text":null},{"type":"image_url","image_url":{"url":null}}]}]})")
      .patch(
          ordered_json::array({{{"op", "replace"}, {"path", "/model"}, {"value", model}},
                               {{"op", "replace"}, {"path", "/messages/0/content/0/text"}, {"value", EXPECTED_PROMPT}},
                               {{"op", "replace"},
                                {"path", "/messages/0/content/1/image_url/url"},
                                {"value", "data:image/png;base64," + image}}}));
}

// Returns the text of the error that call throws, with the error's kind in front.
template <typename F>
std::string error_of(F call) {
  try {
    call();
  } catch (const VlmError& e) {
    return std::string("VlmError ") + e.what();
  } catch (const json::parse_error& e) {
    return std::string("parse_error ") + e.what();
  } catch (const platform::HttpError& e) {
    return std::string("HttpError ") + e.what();
  }
  return "<no error>";
}

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// ---- the request ----

struct RequestCase {
  const char* name;
  std::string base_suffix;  // appended to the fake's base URL
  std::string key;
  std::string model;
  std::size_t image_size;
  std::string target;
  std::string authorization;
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

class VlmRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(VlmRequest, IsOnePostWithTheTwoHeadersAndTheBodyMembersInOrder) {
  const RequestCase& c = GetParam();
  FakeModel server;
  const std::string image = image_text(c.image_size);
  const json answer = ask_vlm({server.base_url() + c.base_suffix, c.key, c.model}, image, 5s).content;
  EXPECT_EQ(answer, FakeModel::ANSWER);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const fakes::Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, c.target);
  EXPECT_EQ(r.header("Authorization"), c.authorization);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.count("Authorization"), 1u);
  EXPECT_EQ(r.count("Content-Type"), 1u);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // Comparing the dumps of ordered values checks the members' order as well.
  EXPECT_EQ(ordered_json::parse(r.body).dump(), expected_body(c.model, image).dump());
}

INSTANTIATE_TEST_SUITE_P(Cases, VlmRequest,
                         ::testing::Values(RequestCase{"PlainBase", "", KEY, "qwen3.6-27b", 64, "/v1/chat/completions",
                                                       std::string("Bearer ") + KEY},
                                           RequestCase{"BaseEndingInSlashGivesTwoSlashes", "/", KEY, "qwen3.6-27b", 64,
                                                       "/v1//chat/completions", std::string("Bearer ") + KEY},
                                           RequestCase{"NoKeyAndAnEmptyModel", "", "", "", 64, "/v1/chat/completions",
                                                       "Bearer "},
                                           RequestCase{"ScreenSizedImage", "", KEY, "qwen-vl-max", 2'200'000,
                                                       "/v1/chat/completions", std::string("Bearer ") + KEY}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VlmRequestBody, StaysValidJsonWhateverTheModelNameAndImageTextHold) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"qwen3.6-27b", "iVBORw0KGgo+/A=="},
      {"a \"quoted\" \\ name\n\t", "not \"base64\" \\ at all\x01"},
      {"模型", "图片"},
      {"bad \xff utf-8", "bad \xc3 utf-8"},
  };
  // Every byte that needs escaping, and its harmless neighbours, at every place of an eight-byte
  // block and of the tail.
  for (const char ch : std::string("\"\\\x00\x01\x1f\x7f\x80\xff !#~[]", 15)) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string image(19, 'A');
      image[at] = ch;
      cases.emplace_back("m", image);
    }
  }
  for (const auto& [model, image] : cases) {
    const std::string body = build_request_body(model, image);
    const auto safe = [](const std::string& s) { return utf8_sanitize(s); };
    EXPECT_EQ(ordered_json::parse(body).dump(), expected_body(safe(model), safe(image)).dump()) << body;
  }
}

TEST(VlmRequestBody, OfTheDefaultSettingsHasTodaysExactBytes) {
  const std::string expected =
      R"({"model":"qwen3.6-27b","temperature":0.2,"enable_thinking":false,"messages":[{"role":"user","content":[)"
      R"({"type":"text","text":"请根据这张屏幕截图回答问题。要求：\n1. 用中文简洁作答；\n2. 代码题给出完整可运行的 )"
      R"(Java 或 Python 解法，并附必要说明；\n3. 选择/填空/简答题直接给出答案和关键推导。"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo+/A=="}}]}]})";
  EXPECT_EQ(build_request_body("qwen3.6-27b", "iVBORw0KGgo+/A=="), expected);
  // The same bytes on the wire, with the settings of a run that sets only the key.
  FakeModel server;
  VlmSettings settings = read_settings(env_of({{"VLM_API_KEY", KEY}, {"VLM_MODEL", ""}, {"VLM_EXTRA_BODY", ""}}));
  settings.base_url = server.base_url();
  EXPECT_EQ(ask_vlm(settings, "iVBORw0KGgo+/A==", 5s).content, FakeModel::ANSWER);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, expected);
}

TEST(VlmRequestBody, OfSeveralPicturesHasOneImagePartEachInOrderAfterTheJoinedInstruction) {
  FakeModel server;
  VlmService service({server.base_url(), KEY, "m"});
  // An image text that needs escaping goes in escaped, in its place.
  const ImageTexts images = {"QUFB", "QkJC", "Q\"C", "RERE"};
  EXPECT_EQ(answer_text(service.ask(images, 5s)), FakeModel::ANSWER);
  const ImageTexts first_three(images.begin(), images.begin() + 3);
  EXPECT_EQ(answer_text(service.follow_up(first_three, {{Turn::Role::assistant, "答"}}, "问", 5s)), FakeModel::ANSWER);
  ASSERT_EQ(server.requests().size(), 2u);
  for (std::size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    const json content = json::parse(server.requests()[r].body)["messages"][0]["content"];
    const std::size_t count = r == 0 ? 4 : 3;
    ASSERT_EQ(content.size(), 1 + count);
    const std::string instruction = std::string(PROMPT) + "\n" + std::string(MANY_PICTURES_LINE);
    EXPECT_EQ(content[0], (json{{"type", "text"}, {"text", instruction}}));
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(content[1 + i]["image_url"]["url"], "data:image/png;base64," + std::string(images[i]));
    }
  }
  // One picture: the body of a single press, byte for byte.
  EXPECT_EQ(build_request_body(VlmSettings{"", "", "m"}, ImageTexts{"AAAA"}, {}, DEFAULT_FIELDS),
            build_request_body("m", "AAAA"));
}

// The body sizes the upload hook heard of.
std::vector<std::size_t> g_uploads;

TEST(VlmRequestBody, OfSeveralPicturesCountsWholeForTheUploadSpeed) {
  FakeModel server;
  g_uploads.clear();
  on_model_upload = [](std::size_t body_bytes, double) { g_uploads.push_back(body_bytes); };
  const std::string a(100'000, 'A'), b(200'000, 'B'), c(300'000, 'C');
  VlmService({server.base_url(), KEY, "m"}).ask(ImageTexts{a, b, c}, 5s);
  on_model_upload = nullptr;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(g_uploads, std::vector<std::size_t>{server.requests()[0].body.size()})
      << "the effort choice learns the uplink from the whole body, every picture in it";
  EXPECT_GT(g_uploads[0], a.size() + b.size() + c.size());
}

TEST(VlmRequestBody, TakesTheExtraBodysMembersInItsPlaceOrAfterItsOwn) {
  VlmSettings settings{"", "", "m"};
  settings.extra_body = ordered_json::parse(
      R"({"chat_template_kwargs":{"enable_thinking":false},"temperature":0.7,"reasoning":{"enabled":false},"model":"x"})");
  const std::string body = build_request_body(settings, "AAAA", {}, DEFAULT_FIELDS);
  const std::string messages = expected_body("x", "AAAA")["messages"].dump();
  EXPECT_EQ(body, R"({"model":"x","temperature":0.7,"enable_thinking":false,"messages":)" + messages +
                      R"(,"chat_template_kwargs":{"enable_thinking":false},"reasoning":{"enabled":false}})");
  // Without the program's switch the user's own stays.
  settings.extra_body = ordered_json::parse(R"({"enable_thinking":true})");
  EXPECT_EQ(ordered_json::parse(build_request_body(settings, "AAAA", {}, FIELD_TEMPERATURE))["enable_thinking"], true);
  settings.extra_body = ordered_json::object();
  EXPECT_FALSE(
      ordered_json::parse(build_request_body(settings, "AAAA", {}, FIELD_TEMPERATURE)).contains("enable_thinking"));
}

TEST(VlmRequestBody, CarriesTheProgramsOwnMembersTheFieldsNameAndNoneTheUserSetToNull) {
  VlmSettings settings{"", "", "m"};
  const std::string messages = expected_body("m", "AAAA")["messages"].dump();
  const auto head = [&](unsigned fields) {
    const std::string body = build_request_body(settings, "AAAA", {}, fields);
    EXPECT_TRUE(json::accept(body)) << body;
    return body.substr(0, body.find(R"("messages":)"));
  };
  EXPECT_EQ(head(DEFAULT_FIELDS), R"({"model":"m","temperature":0.2,"enable_thinking":false,)");
  EXPECT_EQ(head(FIELD_TEMPERATURE | FIELD_THINKING),
            R"({"model":"m","temperature":0.2,"thinking":{"type":"disabled"},)");
  EXPECT_EQ(head(FIELD_THINKING), R"({"model":"m","thinking":{"type":"disabled"},)");
  EXPECT_EQ(head(0), R"({"model":"m",)");
  settings.extra_body = ordered_json::parse(R"({"temperature":null,"enable_thinking":null,"top_p":null,"seed":7})");
  const std::string body = build_request_body(settings, "AAAA", {}, DEFAULT_FIELDS);
  EXPECT_EQ(body, R"({"model":"m","messages":)" + messages + R"(,"seed":7})");
  settings.extra_body = ordered_json::parse(R"({"model":null})");
  EXPECT_EQ(head(0), "{");
  EXPECT_TRUE(json::accept(build_request_body(settings, "AAAA", {}, 0)));
}

struct FieldsCase {
  const char* base_url;
  const char* model;
  unsigned fields;
};

TEST(VlmServiceFields, FollowTheKnownServicesTableByHostAndTheModelsOwnTemperature) {
  const FieldsCase cases[] = {
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen3.6-27b", DEFAULT_FIELDS},
      {"http://127.0.0.1:8000/v1", "qwen3-vl", DEFAULT_FIELDS},
      {"https://ark.cn-beijing.volces.com/api/v3", "doubao-seed-1-6-vision", FIELD_TEMPERATURE | FIELD_THINKING},
      {"https://open.bigmodel.cn/api/paas/v4", "glm-4.6v", FIELD_TEMPERATURE | FIELD_THINKING},
      {"https://api.moonshot.cn/v1", "kimi-k2.5", FIELD_THINKING},
      {"https://api.moonshot.ai/v1", "moonshot-v1-8k-vision-preview", FIELD_THINKING},
      {"https://api.openai.com/v1", "gpt-4.1", FIELD_TEMPERATURE},
      {"https://api.openai.com/v1", "gpt-5-mini", 0},
      {"https://API.OpenAI.com:443/v1", "o4-mini", 0},
      {"https://my-res.openai.azure.com/openai/v1", "gpt-4o", FIELD_TEMPERATURE},
      {"https://generativelanguage.googleapis.com/v1beta/openai", "gemini-2.5-flash", FIELD_TEMPERATURE},
      {"https://api.groq.com/openai/v1", "meta-llama/llama-4-scout-17b-16e-instruct", FIELD_TEMPERATURE},
      {"https://api.siliconflow.cn/v1", "Qwen/Qwen2.5-VL-72B-Instruct", FIELD_TEMPERATURE},
      {"https://api.mistral.ai/v1", "pixtral-large-latest", FIELD_TEMPERATURE},
      {"http://litellm.internal:4000/v1", "openai/gpt-5", FIELD_ENABLE_THINKING},
      {"http://127.0.0.1:4000/v1", "o3", FIELD_ENABLE_THINKING},
      {"http://127.0.0.1:4000/v1", "o3d-model", DEFAULT_FIELDS},
      // A host that only ends in a known one's name is not that service.
      {"https://notopenai.com/v1", "gpt-4o", DEFAULT_FIELDS},
      {"https://api.openai.com.evil.example/v1", "gpt-4o", DEFAULT_FIELDS},
  };
  for (const FieldsCase& c : cases) {
    EXPECT_EQ(service_fields(c.base_url, c.model), c.fields) << c.base_url << " " << c.model;
  }
}

TEST(VlmBaseUrlCheck, StopsWithoutASchemeOrWithTheEndpointAndWarnsOfPlainHttpToARemoteHost) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", {}},
      {"https://api.openai.com/v1/", {}},  // a trailing slash stays as it is
      {"http://127.0.0.1:8000/v1", {}},
      {"http://localhost:11434/v1", {}},
      {"http://192.168.1.20:8000/v1", {}},
      {"http://10.0.0.5/v1", {}},
      {"http://172.20.0.2:8000/v1", {}},
      {"http://[::1]:8000/v1", {}},
      {"http://gpu-box:8000/v1", {}},
      {"http://ollama.local:11434/v1", {}},
      {"dashscope.aliyuncs.com/compatible-mode/v1",
       {"[失败] 环境变量 VLM_BASE_URL 须以 https:// 或 http:// 开头（否则 API Key 可能以明文发出），请写成 "
        "https://dashscope.aliyuncs.com/compatible-mode/v1"}},
      {"//api.openai.com/v1",
       {"[失败] 环境变量 VLM_BASE_URL 须以 https:// 或 http:// 开头（否则 API Key 可能以明文发出），请写成 "
        "https://api.openai.com/v1"}},
      {"ftp://api.openai.com/v1",
       {"[失败] 环境变量 VLM_BASE_URL 须以 https:// 或 http:// 开头（否则 API Key 可能以明文发出），请写成 "
        "https://api.openai.com/v1"}},
      {"https://api.openai.com/v1/chat/completions",
       {"[失败] 环境变量 VLM_BASE_URL 不要带 /chat/completions（程序会自动加上），请写成 https://api.openai.com/v1"}},
      {"http://127.0.0.1:8000/v1/Chat/Completions/",
       {"[失败] 环境变量 VLM_BASE_URL 不要带 /chat/completions（程序会自动加上），请写成 http://127.0.0.1:8000/v1"}},
      {"http://api.example.com/v1",
       {"注意：VLM_BASE_URL 以 http:// 开头，API Key 和截图将不加密地发往 api.example.com，可能被网络上的他人截获；"
        "服务支持时请改用 https://"}},
      {"http://8.8.8.8/v1",
       {"注意：VLM_BASE_URL 以 http:// 开头，API Key 和截图将不加密地发往 8.8.8.8，可能被网络上的他人截获；"
        "服务支持时请改用 https://"}},
  };
  for (const auto& [url, want] : cases) {
    std::vector<std::string> lines;
    const bool goes_on = check_base_url(url, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(lines, want) << url;
    EXPECT_EQ(goes_on, want.empty() || want[0].starts_with("注意")) << url;
  }
}

struct ServiceCheckCase {
  const char* name;
  std::string base_url;
  std::string key;
  std::string model;
  long status;  // 0: the exchange fails
  std::string body;
  bool goes_on;
  std::vector<std::string> lines;
  friend void PrintTo(const ServiceCheckCase& c, std::ostream* os) { *os << c.name; }
};

const std::string SET_KEY_LINE =
    "设置方法：在终端中执行 export VLM_API_KEY=\"你的 API Key\"（写进 ~/.zshrc 或 ~/.bashrc 可长期生效），再启动本程序";

class VlmServiceCheck : public ::testing::TestWithParam<ServiceCheckCase> {};

TEST_P(VlmServiceCheck, StopsOnlyForARefusedKeyAndWarnsOfAMissingModelOrAnUnreachableService) {
  const ServiceCheckCase& c = GetParam();
  VlmSettings settings{c.base_url, c.key, c.model};
  std::vector<std::string> urls, lines;
  std::chrono::milliseconds bound{0};
  std::string authorization;
  const auto get = [&](const std::string& url, const platform::HttpHeaders& headers,
                       std::chrono::milliseconds timeout) {
    urls.push_back(url);
    bound = timeout;
    for (const auto& [name, value] : headers) {
      if (name == "Authorization") authorization = value;
    }
    if (c.status == 0)
      throw platform::NetworkError(platform::NetFailure::timeout, "Connection timed out after 10000 milliseconds");
    platform::HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    return response;
  };
  EXPECT_EQ(check_model_service(
                settings, [&](const std::string& l) { lines.push_back(l); }, get),
            c.goes_on);
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(urls, std::vector<std::string>{c.base_url + "/models"});
  EXPECT_EQ(bound, std::chrono::seconds(10));
  EXPECT_EQ(authorization, "Bearer " + c.key);
}

const std::string LIST = R"({"object":"list","data":[{"id":"qwen3-vl-plus","object":"model"},{"id":"qwen-vl-max"},)"
                         R"({"id":"qwen3.6-27b"},{"id":"qwen3.6-35b-a3b"},{"id":"text-embedding-v4"}]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, VlmServiceCheck,
    ::testing::Values(
        ServiceCheckCase{"ListWithTheModel", "https://api.example.com/v1", "k", "qwen3.6-27b", 200, LIST, true, {}},
        ServiceCheckCase{"ListWithoutTheModel",
                         "https://api.example.com/v1",
                         "k",
                         "qwen3.6-72b",
                         200,
                         LIST,
                         true,
                         {"注意：模型服务的模型列表里没有 VLM_MODEL 指定的 qwen3.6-72b，请检查拼写；最接近的有："
                          "qwen3.6-27b、qwen-vl-max、qwen3.6-35b-a3b"}},
        ServiceCheckCase{"OllamasNamesList",
                         "http://127.0.0.1:11434/v1",
                         "",
                         "qwen3-vl:8b",
                         200,
                         R"({"models":[{"name":"qwen3-vl:4b"},{"name":"llama3:8b"}]})",
                         true,
                         {"注意：模型服务的模型列表里没有 VLM_MODEL 指定的 qwen3-vl:8b，请检查拼写；最接近的有："
                          "qwen3-vl:4b、llama3:8b"}},
        ServiceCheckCase{"ListWithABadByteAndALoneSurrogate",
                         "https://api.example.com/v1",
                         "k",
                         "qwen3.6-72b",
                         200,
                         "{\"data\":[{\"id\":\"qwen3.6-27b\"},{\"id\":\"qwen\xff-vl\"},{\"id\":\"\\ud800x\"}]}",
                         true,
                         {"注意：模型服务的模型列表里没有 VLM_MODEL 指定的 qwen3.6-72b，请检查拼写；最接近的有："
                          "qwen3.6-27b、qwen\xef\xbf\xbd-vl、\xef\xbf\xbdx"}},
        ServiceCheckCase{"EmptyList", "https://api.example.com/v1", "k", "m", 200, R"({"data":[]})", true, {}},
        ServiceCheckCase{"NoListAt200", "https://api.example.com/v1", "k", "m", 200, "<html>hi</html>", true, {}},
        ServiceCheckCase{"NoModelsEndpoint", "https://api.example.com/v1", "k", "m", 404, "Not Found", true, {}},
        ServiceCheckCase{"ServerError", "https://api.example.com/v1", "k", "m", 500, "{}", true, {}},
        ServiceCheckCase{"WrongKey",
                         "https://api.example.com/v1",
                         "sk-wrong",
                         "m",
                         401,
                         "{}",
                         false,
                         {"[失败] 模型服务拒绝了这个 API Key（HTTP 401）：请检查 VLM_API_KEY 是否正确、是否已过期，"
                          "以及它是否属于 VLM_BASE_URL 的服务商",
                          SET_KEY_LINE}},
        ServiceCheckCase{"KeyOfAnotherRegion",
                         "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
                         "sk-cn",
                         "m",
                         403,
                         "{}",
                         false,
                         {"[失败] 模型服务拒绝了这个 API Key（HTTP 403）：请检查 VLM_API_KEY 是否正确、是否已过期，"
                          "以及它是否属于 VLM_BASE_URL 的服务商",
                          "百炼的 Key 只在开通它的地域有效，VLM_BASE_URL 须与之一致：中国内地 "
                          "https://dashscope.aliyuncs.com/compatible-mode/v1，国际 "
                          "https://dashscope-intl.aliyuncs.com/compatible-mode/v1，美国 "
                          "https://dashscope-us.aliyuncs.com/compatible-mode/v1",
                          SET_KEY_LINE}},
        ServiceCheckCase{"NoKeyForAServiceThatNeedsOne",
                         "http://127.0.0.1:8000/v1",
                         "",
                         "m",
                         401,
                         "{}",
                         false,
                         {"[失败] 未设置 VLM_API_KEY：请先设置模型服务的 API Key 后重启程序", SET_KEY_LINE}},
        ServiceCheckCase{"Unreachable",
                         "https://api.example.com/v1",
                         "k",
                         "m",
                         0,
                         "",
                         true,
                         {"注意：启动检查暂时连不上模型服务，连接超时：请检查网络是否通畅、代理设置是否正确，以及地址是"
                          "否正确"
                          "（Connection timed out after 10000 milliseconds）；程序继续启动，网络恢复后即可提问"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The turns of a follow-up request after the picture's turn, as role and text.
std::vector<std::pair<std::string, std::string>> turns_after_picture(const std::string& body) {
  const json request = json::parse(body);
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 1; i < request["messages"].size(); ++i) {
    out.emplace_back(request["messages"][i]["role"], request["messages"][i]["content"]);
  }
  return out;
}

TEST(VlmFollowUp, SendsThePictureTheAnswerAndTheQuestionAsThreeTurns) {
  FakeModel server;
  VlmService service({server.base_url(), KEY, "m"});
  const std::string image = image_text(300);
  const std::string answer = "答案：B。\n理由：x = 2。";
  EXPECT_EQ(answer_text(service.follow_up(image, {{Turn::Role::assistant, answer}}, "为什么不是 C？", 5s)),
            FakeModel::ANSWER);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string body = server.requests()[0].body;
  const ordered_json request = ordered_json::parse(body);
  // The picture's turn is the press's own, byte for byte.
  EXPECT_EQ(request["messages"][0].dump(), expected_body("m", image)["messages"][0].dump());
  EXPECT_EQ(body.substr(0, body.find(R"(,{"role":"assistant")")) + "]}", build_request_body("m", image));
  const std::string question = std::string(FOLLOW_UP_INSTRUCTION) + "为什么不是 C？";
  EXPECT_EQ(turns_after_picture(body),
            (std::vector<std::pair<std::string, std::string>>{{"assistant", answer}, {"user", question}}));
}

TEST(VlmFollowUp, ContinuesTheConversationAndDropsTheOldestFollowUpPastSixTurns) {
  FakeModel server;
  VlmService service({server.base_url(), KEY, "m"});
  const auto q = [](const std::string& text) { return std::string(FOLLOW_UP_INSTRUCTION) + text; };
  using Turns = std::vector<std::pair<std::string, std::string>>;
  const std::vector<Turn> second = {{Turn::Role::assistant, "答1"},
                                    {Turn::Role::user, "问1"},
                                    {Turn::Role::assistant, "答2"}};
  service.follow_up("AAAA", second, "问2", 5s);
  std::vector<Turn> third = second;
  third.push_back({Turn::Role::user, "问2"});
  third.push_back({Turn::Role::assistant, "答3"});
  service.follow_up("AAAA", third, "问3", 5s);
  std::vector<Turn> fourth = third;
  fourth.push_back({Turn::Role::user, "问3"});
  fourth.push_back({Turn::Role::assistant, "答4"});
  service.follow_up("AAAA", fourth, "问4", 5s);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Five turns: the picture, its answer, the first exchange, the question.
  EXPECT_EQ(turns_after_picture(requests[0].body),
            (Turns{{"assistant", "答1"}, {"user", q("问1")}, {"assistant", "答2"}, {"user", q("问2")}}));
  // Six turns kept, then the question.
  EXPECT_EQ(turns_after_picture(requests[1].body), (Turns{{"assistant", "答1"},
                                                          {"user", q("问1")},
                                                          {"assistant", "答2"},
                                                          {"user", q("问2")},
                                                          {"assistant", "答3"},
                                                          {"user", q("问3")}}));
  // Past six, the oldest follow-up exchange drops; the picture and its answer stay.
  EXPECT_EQ(turns_after_picture(requests[2].body), (Turns{{"assistant", "答1"},
                                                          {"user", q("问2")},
                                                          {"assistant", "答3"},
                                                          {"user", q("问3")},
                                                          {"assistant", "答4"},
                                                          {"user", q("问4")}}));
  for (const auto& r : requests) {
    EXPECT_EQ(json::parse(r.body)["messages"][0]["content"][1]["image_url"]["url"], "data:image/png;base64,AAAA");
  }
}

TEST(VlmStrictServer, GetsTheRequestAgainWithoutTheSwitchOnlyWhenItNamesTheProgramsOwn) {
  const std::string refusal = R"({"error":{"message":"Unrecognized request argument supplied: enable_thinking"}})";
  {
    FakeModel server;
    server.script({fakes::model_reply(400, refusal), fakes::model_answer("答")});
    std::vector<std::string> lines;
    VlmService service({server.base_url(), KEY, "m"}, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(answer_text(service.follow_up("AAAA", {{Turn::Role::assistant, "答1"}}, "问", 5s)), "答");
    EXPECT_EQ(answer_text(service.ask("AAAA", 5s)), "答");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(json::parse(requests[0].body).contains("enable_thinking"));
    EXPECT_FALSE(json::parse(requests[1].body).contains("enable_thinking"));
    EXPECT_FALSE(json::parse(requests[2].body).contains("enable_thinking"));
    EXPECT_EQ(turns_after_picture(requests[1].body), turns_after_picture(requests[0].body));
    EXPECT_THAT(lines,
                ::testing::ElementsAre("模型服务不接受 enable_thinking 参数，已去掉它重新请求（本次运行不再发送）"));
  }
  {
    // The user's own member of that name is the user's to change.
    FakeModel server;
    server.reply(fakes::model_reply(400, refusal));
    VlmSettings settings{server.base_url(), KEY, "m"};
    settings.extra_body = ordered_json::parse(R"({"enable_thinking":true})");
    EXPECT_EQ(error_of([&] { VlmService(settings).ask("AAAA", 5s); }),
              "VlmError HTTP 400: 模型服务不接受 VLM_EXTRA_BODY 中的 enable_thinking，请把它从 VLM_EXTRA_BODY 中去掉；"
              "服务返回: Unrecognized request argument supplied: enable_thinking");
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {
    // Another refusal is no reason to ask again.
    FakeModel server;
    server.reply(fakes::model_reply(400, R"({"error":{"message":"Invalid image."}})"));
    EXPECT_THAT(error_of([&] {
                  VlmService({server.base_url(), KEY, "m"}).ask("AAAA", 5s);
                }),
                ::testing::StartsWith("VlmError HTTP 400: "));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(VlmStrictServer, LeavesOutEachFieldItRefusesWith400Or422OnceForTheWholeRun) {
  const std::string temperature = R"({"error":{"message":"Unsupported value: 'temperature' does not support 0.2 with )"
                                  R"(this model. Only the default (1) value is supported.","param":"temperature"}})";
  const std::string extra =
      R"({"object":"error","message":{"detail":[{"type":"extra_forbidden","loc":["body",)"
      R"("enable_thinking"],"msg":"Extra inputs are not permitted"}]},"type":"invalid_request_error"})";
  FakeModel server;
  server.script({fakes::model_reply(400, temperature), fakes::model_reply(422, extra), fakes::model_answer("答"),
                 fakes::model_answer("答")});
  std::vector<std::string> lines;
  VlmService service({server.base_url(), KEY, "deployment"}, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(answer_text(service.ask("AAAA", 5s)), "答");
  EXPECT_EQ(answer_text(service.ask("AAAA", 5s)), "答");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto members = [&](std::size_t i) {
    const json body = json::parse(requests[i].body);
    return std::pair{body.contains("temperature"), body.contains("enable_thinking")};
  };
  EXPECT_EQ(members(0), std::pair(true, true));
  EXPECT_EQ(members(1), std::pair(false, true));
  EXPECT_EQ(members(2), std::pair(false, false));
  EXPECT_EQ(members(3), std::pair(false, false));
  EXPECT_THAT(lines,
              ::testing::ElementsAre("模型服务不接受 temperature 参数，已去掉它重新请求（本次运行不再发送）",
                                     "模型服务不接受 enable_thinking 参数，已去掉它重新请求（本次运行不再发送）"));

  // A status that refuses no field is no reason to ask again, whatever its body names.
  FakeModel other;
  other.reply(fakes::model_reply(500, temperature));
  EXPECT_THAT(error_of([&] {
                VlmService({other.base_url(), KEY, "m"}).ask("AAAA", 5s);
              }),
              ::testing::StartsWith("VlmError HTTP 500: "));
  EXPECT_EQ(other.requests().size(), 1u);

  // The user's own temperature: the line names the value the model allows.
  FakeModel own;
  own.reply(fakes::model_reply(400, temperature));
  VlmSettings settings{own.base_url(), KEY, "m"};
  settings.extra_body = ordered_json::parse(R"({"temperature":0.3})");
  EXPECT_THAT(error_of([&] { VlmService(settings).ask("AAAA", 5s); }),
              ::testing::StartsWith("VlmError HTTP 400: 这个模型只允许 temperature 为 1，请把 VLM_EXTRA_BODY 中的 "
                                    "temperature 改为 1 或去掉；服务返回: Unsupported value"));
  EXPECT_EQ(own.requests().size(), 1u);
}

TEST(VlmBadKey, NamesTheRegionsOfTheBuiltInService) {
  const std::string body = R"({"error":{"message":"Incorrect API key provided. ","code":"invalid_api_key"}})";
  const std::string regions =
      "；百炼的 Key 只在开通它的地域有效，VLM_BASE_URL 须与之一致：中国内地 "
      "https://dashscope.aliyuncs.com/compatible-mode/v1，国际 https://dashscope-intl.aliyuncs.com/compatible-mode/v1，"
      "美国 https://dashscope-us.aliyuncs.com/compatible-mode/v1";
  const std::string said = "；服务返回: Incorrect API key provided. (invalid_api_key)";
  for (const std::string& base : {BUILT_IN_URL, std::string("https://dashscope-intl.aliyuncs.com/compatible-mode/v1"),
                                  std::string("http://127.0.0.1:8000/v1")}) {
    SCOPED_TRACE(base);
    platform::HttpResponse response;
    response.status = 401;
    response.body = body;
    const std::string error = error_of([&] { answer_from_reply(response, VlmSettings{base, KEY, "m"}); });
    const bool built_in = base.find("dashscope") != std::string::npos;
    EXPECT_EQ(error, "VlmError HTTP 401: API Key 无效或已过期，请检查 VLM_API_KEY" + (built_in ? regions : "") + said);
  }
}

// ---- the settings ----

struct SettingsCase {
  const char* name;
  std::map<std::string, std::string> env;
  VlmSettings expected;
  friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }
};

class VlmSettingsFromEnvironment : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(VlmSettingsFromEnvironment, FollowTheRuleOfEachVariable) {
  const SettingsCase& c = GetParam();
  const VlmSettings s = read_settings(env_of(c.env));
  EXPECT_EQ(s.base_url, c.expected.base_url);
  EXPECT_EQ(s.api_key, c.expected.api_key);
  EXPECT_EQ(s.model, c.expected.model);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VlmSettingsFromEnvironment,
    ::testing::Values(
        SettingsCase{"AllUnset", {}, {BUILT_IN_URL, "", "qwen3.6-27b"}},
        SettingsCase{"AllEmpty",
                     {{"VLM_BASE_URL", ""}, {"VLM_API_KEY", ""}, {"VLM_MODEL", ""}, {"VLM_EXTRA_BODY", ""}},
                     {BUILT_IN_URL, "", "qwen3.6-27b"}},
        SettingsCase{"AllSpaces",
                     {{"VLM_BASE_URL", "  "}, {"VLM_API_KEY", " "}, {"VLM_MODEL", "   "}},
                     {"  ", " ", "   "}},
        SettingsCase{"AllSetAndUsedUntrimmed",
                     {{"VLM_BASE_URL", " http://127.0.0.1:8000/v1/ "}, {"VLM_API_KEY", " k "}, {"VLM_MODEL", "m "}},
                     {" http://127.0.0.1:8000/v1/ ", " k ", "m "}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VlmSettingsOfTheRun, StayAsLoadedWhenTheEnvironmentChangesLater) {
  FakeModel first;
  FakeModel second;
  std::map<std::string, std::string> env = {{"VLM_BASE_URL", first.base_url()}, {"VLM_API_KEY", KEY}};
  load_settings([&env](const char* name) { return env_of(env)(name); });
  env["VLM_BASE_URL"] = second.base_url();
  env["VLM_MODEL"] = "other";

  EXPECT_EQ(ask_vlm(ImageTexts{image_text(64)}).content, FakeModel::ANSWER);
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 0u);
  EXPECT_EQ(vlm_settings().model, "qwen3.6-27b");
}

// ---- the replies ----

struct FailureCase {
  const char* name;
  Reply reply;
  std::string error;  // the expected error, kind first; "..." at the end: a prefix
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class VlmFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(VlmFailure, GivesTheMessageOfItsKind) {
  const FailureCase& c = GetParam();
  FakeModel server;
  server.reply(c.reply);
  const std::string error = error_of([&] { ask_vlm({server.base_url(), KEY, "m"}, image_text(64), 5s); });
  if (c.error.ends_with("...")) {
    EXPECT_THAT(error, ::testing::StartsWith(c.error.substr(0, c.error.size() - 3)));
  } else {
    EXPECT_EQ(error, c.error);
  }
}

const std::string CHINESE_701 = repeat("服务器内部错误", 100) + "尾";  // 701 characters
const std::string NOT_JSON =
    "VlmError 模型服务的回复不是 JSON，请检查 VLM_BASE_URL 是否为 OpenAI 兼容接口的地址（通常以 /v1 结尾）；回复开头: ";
const std::string VALID_ANSWER = fakes::model_answer("答案").body;

INSTANTIATE_TEST_SUITE_P(
    Cases, VlmFailure,
    ::testing::Values(
        FailureCase{"Status201EvenWithAValidAnswer", fakes::model_reply(201, VALID_ANSWER),
                    "VlmError HTTP 201: 模型服务返回错误；服务返回: " + VALID_ANSWER},
        FailureCase{"Status500CutAt600Characters", fakes::model_reply(500, CHINESE_701, "text/plain"),
                    "VlmError HTTP 500: 模型服务暂时出错，请稍后再试；服务返回: " + repeat("服务器内部错误", 85) +
                        "服务器内部"},
        FailureCase{"Status502WithBytesThatAreNotUtf8", fakes::model_reply(502, "bad \xff\xfe gateway", "text/plain"),
                    "VlmError HTTP 502: 模型服务暂时出错，请稍后再试；服务返回: bad \xef\xbf\xbd\xef\xbf\xbd gateway"},
        FailureCase{"Status401EchoingTheKey",
                    fakes::model_reply(401, std::string(R"({"error":"invalid key )") + KEY + R"("})"),
                    "VlmError HTTP 401: API Key 无效或已过期，请检查 VLM_API_KEY；服务返回: invalid key ***"},
        FailureCase{"Status503PageOnOneLine",
                    fakes::model_reply(503,
                                       "<html>\r\n<head><title>503 Service\r\n Temporarily Unavailable</title>"
                                       "</head>\r\n<body>x</body></html>",
                                       "text/html"),
                    "VlmError HTTP 503: 模型服务暂时出错，请稍后再试；服务返回: 503 Service Temporarily Unavailable"},
        FailureCase{"Status502PageWithoutTitle",
                    fakes::model_reply(502, "<html>\n<body>\n<h1>Bad   Gateway</h1>\n</body></html>", "text/html"),
                    "VlmError HTTP 502: 模型服务暂时出错，请稍后再试；服务返回: Bad Gateway"},
        FailureCase{"Status429WithADate",
                    [] {
                      Reply r = fakes::model_reply(429, "");
                      r.headers.emplace_back("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT");
                      return r;
                    }(),
                    "VlmError HTTP 429: 请求过于频繁或额度已用完，被模型服务限流，请在 Wed, 21 Oct 2026 07:28:00 GMT "
                    "之后再试"},
        FailureCase{"Status418Empty", fakes::model_reply(418, ""), "VlmError HTTP 418: 模型服务返回错误"},
        FailureCase{"Status200WithHtml", fakes::model_reply(200, "<html><body>502</body></html>", "text/html"),
                    NOT_JSON + "502"},
        FailureCase{"Status200WithALongBrokenString", fakes::model_reply(200, "{\"" + CHINESE_701 + "\x01\"}"),
                    NOT_JSON + "{\"" + repeat("服务器内部错误", 85) + "服务器"},
        FailureCase{"Status200WithABrokenStringEchoingTheKey",
                    fakes::model_reply(200, std::string("{\"bad key ") + KEY + "\x01\"}"),
                    NOT_JSON + "{\"bad key *** \"}"},
        FailureCase{"ErrorObjectInsteadOfChoices",
                    fakes::model_reply(200, R"({"error": {"message": "quota", "code": 429}})"),
                    "VlmError HTTP 200: 请求过于频繁或额度已用完，被模型服务限流，请稍后再试；服务返回: quota"},
        FailureCase{"ErrorTextInsteadOfChoicesEchoingTheKey",
                    fakes::model_reply(200, std::string(R"({"error": "bad key )") + KEY + "\"}"),
                    "VlmError HTTP 200: 模型服务返回错误；服务返回: bad key ***"},
        FailureCase{"SiliconFlowErrorWithStatus200",
                    fakes::model_reply(200, R"({"code": 50505, "message": "Model service overloaded.", "data": null})"),
                    "VlmError HTTP 200: 模型服务返回错误；服务返回: Model service overloaded. (50505)"},
        FailureCase{"EmptyChoices", fakes::model_reply(200, R"({"choices": []})"),
                    R"(VlmError 响应格式异常: {"choices":[]})"},
        FailureCase{"ChoicesNotAnArray", fakes::model_reply(200, R"({"choices": {"0": 1}})"),
                    R"(VlmError 响应格式异常: {"choices":{"0":1}})"},
        FailureCase{"ChoiceNotAnObject", fakes::model_reply(200, R"({"choices": [1]})"),
                    R"(VlmError 响应格式异常: {"choices":[1]})"},
        FailureCase{"MessageNotAnObject", fakes::model_reply(200, R"({"choices": [{"message": "hi"}]})"),
                    R"(VlmError 响应格式异常: {"choices":[{"message":"hi"}]})"},
        FailureCase{"MessageWithoutContent", fakes::model_reply(200, R"({"choices": [{"message": {"role": "a"}}]})"),
                    R"(VlmError 响应格式异常: {"choices":[{"message":{"role":"a"}}]})"},
        FailureCase{"TopLevelArray", fakes::model_reply(200, "[]"), "VlmError 响应格式异常: []"},
        FailureCase{"TopLevelString", fakes::model_reply(200, R"("答")"), R"(VlmError 响应格式异常: "答")"},
        FailureCase{"TopLevelNumber", fakes::model_reply(200, "42"), "VlmError 响应格式异常: 42"},
        FailureCase{"TopLevelNull", fakes::model_reply(200, "null"), "VlmError 响应格式异常: null"},
        FailureCase{"WrongShapeCutAt600Characters", fakes::model_reply(200, R"({"fault":")" + CHINESE_701 + R"("})"),
                    R"(VlmError 响应格式异常: {"fault":")" + repeat("服务器内部错误", 84) + "服务"},
        FailureCase{"WrongShapeEchoingTheKey",
                    fakes::model_reply(200, std::string(R"({"fault":"bad key )") + KEY + R"("})"),
                    R"(VlmError 响应格式异常: {"fault":"bad key ***"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VlmFailureMessage, CountsTheCutInCharactersNotBytes) {
  FakeModel server;
  server.reply(fakes::model_reply(500, CHINESE_701, "text/plain"));
  const std::string error = error_of([&] { ask_vlm({server.base_url(), KEY, "m"}, image_text(64), 5s); });
  const std::string quoted = error.substr(error.find("服务返回: ") + std::string("服务返回: ").size());
  EXPECT_EQ(utf8_length(quoted), 600u);
  EXPECT_EQ(utf8_sanitize(quoted), quoted);
}

class VlmContent : public ::testing::TestWithParam<json> {};

TEST_P(VlmContent, ComesBackAsItIs) {
  FakeModel server;
  server.reply(fakes::model_answer(GetParam()));
  EXPECT_EQ(ask_vlm({server.base_url(), KEY, "m"}, image_text(64), 5s).content, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, VlmContent,
                         ::testing::Values(json(nullptr), json::parse(R"([{"type":"text","text":"a"}])"), json(42),
                                           json("  带空格和换行的答案\n"), json::object()));

// Returns the fake's answer with raw, JSON text as it is, in place of its content's middle character.
Reply answer_holding(const std::string& raw) {
  Reply r = fakes::model_answer("答X案");
  r.body.replace(r.body.find("X"), 1, raw);
  return r;
}

TEST(VlmBrokenText, ComesBackWithTheReplacementCharacterInPlaceOfEachBadByteOrLoneSurrogate) {
  const std::string REPLACEMENT = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xff", "答" + REPLACEMENT + "案"},
      {"\\ud800", "答" + REPLACEMENT + "案"},
      {"\\udc00\\u0041", "答" + REPLACEMENT + "A案"},
      {"\\ud800\\ud800\\udc00", "答" + REPLACEMENT + "\xf0\x90\x80\x80案"},
      {"\\ud83d\\ude00", "答\xf0\x9f\x98\x80案"},
  };
  for (const auto& [raw, content] : cases) {
    FakeModel server;
    server.reply(answer_holding(raw));
    EXPECT_EQ(ask_vlm({server.base_url(), KEY, "m"}, image_text(64), 5s).content, content) << raw;
  }
}

TEST(VlmBrokenText, LeavesTheServicesOwnWordsReadableInAnErrorReply) {
  FakeModel server;
  server.reply(fakes::model_reply(400, "{\"error\":{\"message\":\"bad \xff field \\ud800\",\"code\":\"invalid\"}}"));
  const std::string error = error_of([&] { ask_vlm({server.base_url(), KEY, "m"}, image_text(64), 5s); });
  EXPECT_EQ(error,
            "VlmError HTTP 400: 模型服务拒绝了这次请求；服务返回: bad \xef\xbf\xbd field \xef\xbf\xbd (invalid)");
}

TEST(VlmCall, EndsAtTheGivenTimeOutWhenTheServerNeverAnswers) {
  FakeModel server;
  Reply never = fakes::model_answer("late");
  never.delay = -1;
  server.reply(never);
  const auto start = std::chrono::steady_clock::now();
  const std::string error = error_of([&] { ask_vlm({server.base_url(), KEY, "m"}, image_text(64), 400ms); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(error, ::testing::StartsWith("HttpError 连接超时：请检查网络是否通畅"));
  EXPECT_THAT(error, ::testing::HasSubstr("（Operation timed out after"));
  EXPECT_LT(took, 2s);
}

TEST(VlmCall, PassesARefusedConnectionOnUnwrapped) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
  const std::string error = error_of([&] { ask_vlm({base, KEY, "m"}, image_text(64), 5s); });
  ::close(fd);
  EXPECT_THAT(error, ::testing::StartsWith("HttpError 连接被拒绝：这个地址和端口上没有服务在运行"));
  EXPECT_THAT(error, ::testing::HasSubstr("（Failed to connect to 127.0.0.1"));
  EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr(KEY)));
}

TEST(VlmCall, StopsReadingABodyOverTheCap) {
  FakeModel server;
  Reply huge;
  huge.filler = platform::HTTP_MAX_BODY + 1;
  server.reply(huge);
  EXPECT_EQ(error_of([&] {
              ask_vlm({server.base_url(), KEY, "m"}, image_text(64), 5s);
            }),
            "HttpError reply body larger than 64 MiB");
}

// ---- the start-up check and the answer text ----

struct StartCase {
  const char* name;
  VlmSettings settings;
  bool goes_on;
  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

class VlmStartUpCheck : public ::testing::TestWithParam<StartCase> {};

TEST_P(VlmStartUpCheck, StopsOnlyWithoutAKeyForTheBuiltInService) {
  const StartCase& c = GetParam();
  std::vector<std::string> lines;
  EXPECT_EQ(check_model_settings(c.settings, [&](const std::string& line) { lines.push_back(line); }), c.goes_on);
  if (c.goes_on) {
    EXPECT_THAT(lines, ::testing::IsEmpty());
  } else {
    EXPECT_THAT(lines, ::testing::ElementsAre("[失败] 未设置 VLM_API_KEY：请先设置模型服务的 API Key 后重启程序",
                                              SET_KEY_LINE));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VlmStartUpCheck,
    ::testing::Values(StartCase{"NoKeyBuiltInService", read_settings(env_of({})), false},
                      StartCase{"NoKeyBuiltInServiceNamedExplicitly",
                                read_settings(env_of({{"VLM_BASE_URL", BUILT_IN_URL}, {"VLM_API_KEY", ""}})), false},
                      StartCase{"KeyOfSpacesCountsAsSet", read_settings(env_of({{"VLM_API_KEY", " "}})), true},
                      StartCase{"KeySet", read_settings(env_of({{"VLM_API_KEY", KEY}})), true},
                      StartCase{"NoKeyCustomService",
                                read_settings(env_of({{"VLM_BASE_URL", "http://127.0.0.1:8000/v1"}})), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VlmStartUpCheck, StopsWithOneLineForAnExtraBodyThatIsNoJsonObject) {
  const std::string example = "，示例：VLM_EXTRA_BODY={\"chat_template_kwargs\":{\"enable_thinking\":false}}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"chat_template_kwargs":{"enable_thinking":false}})", ""},
      {R"({"reasoning_effort":"none"})", ""},
      {"{}", ""},
      {"", ""},  // empty: unset
      {R"({"reasoning_effort":"none")",
       "[失败] 环境变量 VLM_EXTRA_BODY 不是有效的 JSON（第 27 个字节处有误）" + example},
      {"enable_thinking=false", "[失败] 环境变量 VLM_EXTRA_BODY 不是有效的 JSON（第 1 个字节处有误）" + example},
      {" ", "[失败] 环境变量 VLM_EXTRA_BODY 不是有效的 JSON（第 2 个字节处有误）" + example},
      {R"([{"reasoning_effort":"none"}])", "[失败] 环境变量 VLM_EXTRA_BODY 必须是 JSON 对象（{…}）" + example},
      {R"("none")", "[失败] 环境变量 VLM_EXTRA_BODY 必须是 JSON 对象（{…}）" + example},
      {R"({"messages":[]})", "[失败] 环境变量 VLM_EXTRA_BODY 不能包含 messages（消息由程序生成）"},
      {R"({"a":)" + repeat("[", 300) + repeat("]", 300) + "}",
       "[失败] 环境变量 VLM_EXTRA_BODY 不是有效的 JSON（第 261 个字节处有误）" + example},
  };
  for (const auto& [value, line] : cases) {
    SCOPED_TRACE(value);
    const VlmSettings settings = read_settings(env_of({{"VLM_API_KEY", KEY}, {"VLM_EXTRA_BODY", value}}));
    std::vector<std::string> lines;
    EXPECT_EQ(check_model_settings(settings, [&](const std::string& l) { lines.push_back(l); }), line.empty());
    if (line.empty()) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(lines, ::testing::ElementsAre(line));
    }
  }
}

// A reply that holds only content.
VlmReply content_only(const json& content) { return VlmReply{content}; }

TEST(VlmAnswerText, TakesATextOrJoinsTheTextsOfContentPartsAndTrimsIt) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json("  答案\n第二行 \n"), "答案\n第二行"},
      {json("\u3000答案\u00a0"), "答案"},
      {json::parse(R"([{"type":"text","text":"甲"},{"type":"image_url","image_url":{}},{"type":"text","text":"乙"}])"),
       "甲乙"},
      {json::parse(R"([{"type":"text","text":""},{"type":"text","text":"乙"}])"), "乙"},
      {json::parse(R"([1, "x", {"text": 5}, {"text": "丙"}])"), "丙"},
  };
  for (const auto& [answer, text] : cases) EXPECT_EQ(answer_text(content_only(answer)), text) << answer.dump();
}

TEST(VlmAnswerText, KeepsOnlyTheAnswerOfAReplyWithThinkingOrMarkers) {
  const std::string thinking_cut =
      "VlmError 模型只输出了思考过程，没有给出答案（思考被截断）：请关闭模型的思考模式，例如设置 "
      "VLM_EXTRA_BODY={\"chat_template_kwargs\":{\"enable_thinking\":false}}，或在服务端关闭（见 README）";
  const struct {
    const char* name;
    VlmReply reply;
    std::string result;  // the text, or the error with its kind first
  } cases[] = {
      {"thinking without its opening tag", content_only("先想一想……\n</think>\n\n答案：B"), "答案：B"},
      {"thinking in tags", content_only("<think>\n想</think>答案"), "答案"},
      {"only what follows the last closing tag", content_only("想</think>还在想</think>\n答案"), "答案"},
      {"an empty thinking block", content_only("<think>\n\n</think>\n\n答案"), "答案"},
      {"thinking in the parts of a content",
       VlmReply{json::parse(R"([{"type":"text","text":"想</think>"},{"type":"text","text":"答"}])")}, "答"},
      {"thinking that never ended", content_only("<think>\n想了很久，还没想完"), thinking_cut},
      {"thinking that never ended, after white space", content_only("\n <think>想"), thinking_cut},
      {"a tag inside the answer is text", content_only("HTML 里写 <think> 标签即可"), "HTML 里写 <think> 标签即可"},
      {"thinking that ended without an answer", content_only("想</think>\n\n"), thinking_cut},
      {"reasoning apart and no content", VlmReply{nullptr, "length", "", true}, thinking_cut},
      {"reasoning apart and an empty content", VlmReply{"", "stop", "", true}, thinking_cut},
      {"reasoning apart is never sent", VlmReply{"答案", "stop", "", true}, "答案"},
      {"GLM's box", content_only("<|begin_of_box|>B<|end_of_box|>"), "B"},
      {"GLM's box around a longer answer", content_only("答案是 <|begin_of_box|>x = 2<|end_of_box|>。"),
       "答案是 x = 2。"},
      {"a refusal is the reason", VlmReply{nullptr, "stop", "I'm sorry,\nI can't help with that."},
       "VlmError 模型拒绝回答: I'm sorry, I can't help with that."},
      {"a refusal beside an answer is left", VlmReply{"答案", "stop", "no"}, "答案"},
      {"cut by the output limit", VlmReply{"答案：x =", "length"}, "答案：x =\n（回答因长度限制被截断）"},
      {"filtered in part", VlmReply{"答案 \n", "content_filter"}, "答案\n（部分内容被服务商过滤）"},
      {"finished", VlmReply{"答案", "stop"}, "答案"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    try {
      result = answer_text(c.reply);
    } catch (const VlmError& e) {
      result = std::string("VlmError ") + e.what();
    }
    EXPECT_EQ(result, c.result);
  }
}

TEST(VlmAnswerText, ReportsARefusalWithoutItsText) {
  try {
    answer_text(VlmReply{nullptr, "stop", "拒绝的理由"});
    FAIL() << "no error";
  } catch (const VlmError& e) {
    EXPECT_EQ(unquoted_message(e), "模型拒绝回答: ");
  }
}

TEST(VlmAnswerText, FailsAsAModelFailureWhenTheContentHoldsNoText) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json(nullptr), "模型未返回文本（content 为 null）"},
      {json(""), "模型未返回文本（content 为空文本）"},
      {json(" \n\t "), "模型未返回文本（content 为空文本）"},
      {json::array(), "模型未返回文本（content 中没有文本）"},
      {json::parse(R"([1, "x"])"), "模型未返回文本（content 中没有文本）"},
      {json::parse(R"([{"type":"image_url","image_url":{}},{"type":"text","text":""}])"),
       "模型未返回文本（content 中没有文本）"},
      {json(4.5), "模型未返回文本（content 为数字）"},
      {json(42), "模型未返回文本（content 为数字）"},
      {json(false), "模型未返回文本（content 为布尔值）"},
      {json::parse(R"({"b": 1, "a": "文"})"), "模型未返回文本（content 为对象）"},
  };
  for (const auto& c : cases) {
    // NOTE: clang 14 cannot capture a structured binding in a lambda.
    const json& answer = c.first;
    EXPECT_EQ(error_of([&] { answer_text(content_only(answer)); }), "VlmError " + c.second) << answer.dump();
  }
}

// ---- deeply nested replies ----

// The service's answer with content nested depth - 4 arrays deep: depth levels in all.
std::string answer_nested(std::size_t depth) {
  const std::size_t inner = depth - 4;
  return R"({"choices":[{"message":{"content":)" + repeat("[", inner) + repeat("]", inner) + "}}]}";
}

TEST(VlmDeepReply, IsRefusedAsAReaderErrorBeforeAnythingWalksIt) {
  const std::string too_deep = " parse error at byte 257: nesting deeper than 256 levels";
  const struct {
    const char* name;
    std::string body;
    std::string error;  // empty: an answer
  } cases[] = {
      {"an answer nested 256 levels", answer_nested(256), ""},
      {"an answer nested 257 levels", answer_nested(257),
       "parse_error [json.exception.parse_error.101] parse error at byte 287: nesting deeper than 256 levels"},
      // 16 KB: enough to overflow a 512 KiB stack when rendered recursively.
      {"8000 levels of arrays", repeat("[", 8000) + repeat("]", 8000),
       "parse_error [json.exception.parse_error.101]" + too_deep},
      {"an error object with 5000 levels", R"({"error": )" + repeat("[", 5000) + repeat("]", 5000) + "}",
       "parse_error [json.exception.parse_error.101] parse error at byte 266: nesting deeper than 256 levels"},
      // 200 KB: enough to overflow the 8 MiB stack of a main thread.
      {"100000 levels of arrays", repeat("[", 100000) + repeat("]", 100000),
       "parse_error [json.exception.parse_error.101]" + too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error, text;
    // The whole road of a reply: read, checked, rendered into a failure, or turned into text.
    testkit::on_small_stack([&] {
      error = error_of([&] {
        const VlmReply answer = answer_from_reply(200, c.body, KEY);
        text = error_of([&] { answer_text(answer); });
      });
    });
    if (c.error.empty()) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(text, "VlmError 模型未返回文本（content 中没有文本）");
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(VlmDeepReply, QuotesAShapeFailureNestedToTheBoundOnASmallStack) {
  const std::string body = R"({"error": )" + repeat("[", 255) + repeat("]", 255) + "}";
  std::string error;
  testkit::on_small_stack([&] { error = error_of([&] { answer_from_reply(200, body, KEY); }); });
  EXPECT_EQ(error, "VlmError 响应格式异常: " + std::string(R"({"error":)") + repeat("[", 255) + repeat("]", 255) + "}");
}

}  // namespace
}  // namespace kestova
