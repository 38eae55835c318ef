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
      .patch(ordered_json::array(
          {{{"op", "replace"}, {"path", "/model"}, {"value", model}},
           {{"op", "replace"}, {"path", "/messages/0/content/0/text"}, {"value", EXPECTED_PROMPT}},
           {{"op", "replace"}, {"path", "/messages/0/content/1/image_url/url"},
            {"value", "data:image/png;base64," + image}}}));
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
  const json answer = ask_vlm({server.base_url() + c.base_suffix, c.key, c.model}, image, 5s);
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

INSTANTIATE_TEST_SUITE_P(
    Cases, VlmRequest,
    ::testing::Values(
        RequestCase{"PlainBase", "", KEY, "qwen3.6-27b", 64, "/v1/chat/completions", std::string("Bearer ") + KEY},
        RequestCase{"BaseEndingInSlashGivesTwoSlashes", "/", KEY, "qwen3.6-27b", 64, "/v1//chat/completions",
                    std::string("Bearer ") + KEY},
        RequestCase{"NoKeyAndAnEmptyModel", "", "", "", 64, "/v1/chat/completions", "Bearer "},
        RequestCase{"ScreenSizedImage", "", KEY, "qwen-vl-max", 2'200'000, "/v1/chat/completions",
                    std::string("Bearer ") + KEY}),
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
                     {{"VLM_BASE_URL", ""}, {"VLM_API_KEY", ""}, {"VLM_MODEL", ""}},
                     {BUILT_IN_URL, "", ""}},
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

  EXPECT_EQ(ask_vlm(image_text(64)), FakeModel::ANSWER);
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 0u);
  EXPECT_EQ(vlm_settings().model, "qwen3.6-27b");
}

// ---- the replies ----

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
const std::string VALID_ANSWER = fakes::model_answer("答案").body;

INSTANTIATE_TEST_SUITE_P(
    Cases, VlmFailure,
    ::testing::Values(
        FailureCase{"Status201EvenWithAValidAnswer", fakes::model_reply(201, VALID_ANSWER),
                    "VlmError HTTP 201: " + VALID_ANSWER},
        FailureCase{"Status500CutAt600Characters", fakes::model_reply(500, CHINESE_701, "text/plain"),
                    "VlmError HTTP 500: " + repeat("服务器内部错误", 85) + "服务器内部"},
        FailureCase{"Status502WithBytesThatAreNotUtf8", fakes::model_reply(502, "bad \xff\xfe gateway", "text/plain"),
                    "VlmError HTTP 502: bad \xef\xbf\xbd\xef\xbf\xbd gateway"},
        FailureCase{"Status401EchoingTheKey",
                    fakes::model_reply(401, std::string(R"({"error":"invalid key )") + KEY + R"("})"),
                    R"(VlmError HTTP 401: {"error":"invalid key ***"})"},
        FailureCase{"Status200WithHtml", fakes::model_reply(200, "<html><body>502</body></html>", "text/html"),
                    "parse_error [json.exception.parse_error.101] ..."},
        // The reader quotes the whole string it stopped in: the quote is cut like any reply.
        FailureCase{"Status200WithALongBrokenString",
                    fakes::model_reply(200, "{\"" + CHINESE_701 + "\x01\"}"),
                    "VlmError [json.exception.parse_error.101] parse error at line 1, column 2106: syntax error "
                    "while parsing object key - invalid string: control character U+0001 (SOH) must be escaped "
                    "to \\u0001; last read: '\"" + repeat("服务器内部错误", 85) + "服务器内"},
        FailureCase{"Status200WithABrokenStringEchoingTheKey",
                    fakes::model_reply(200, std::string("{\"bad key ") + KEY + "\x01\"}"),
                    "VlmError [json.exception.parse_error.101] ..."},
        FailureCase{"ErrorObjectInsteadOfChoices",
                    fakes::model_reply(200, R"({"error": {"message": "quota", "code": 429}})"),
                    R"(VlmError 响应格式异常: {"error":{"code":429,"message":"quota"}})"},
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
        FailureCase{"WrongShapeCutAt600Characters",
                    fakes::model_reply(200, R"({"error":")" + CHINESE_701 + R"("})"),
                    R"(VlmError 响应格式异常: {"error":")" + repeat("服务器内部错误", 84) + "服务"},
        FailureCase{"WrongShapeEchoingTheKey",
                    fakes::model_reply(200, std::string(R"({"error":"bad key )") + KEY + R"("})"),
                    R"(VlmError 响应格式异常: {"error":"bad key ***"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VlmFailureMessage, CountsTheCutInCharactersNotBytes) {
  FakeModel server;
  server.reply(fakes::model_reply(500, CHINESE_701, "text/plain"));
  const std::string error = error_of([&] { ask_vlm({server.base_url(), KEY, "m"}, image_text(64), 5s); });
  const std::string quoted = error.substr(std::string("VlmError HTTP 500: ").size());
  EXPECT_EQ(utf8_length(quoted), 600u);
  EXPECT_EQ(utf8_sanitize(quoted), quoted);
}

class VlmContent : public ::testing::TestWithParam<json> {};

TEST_P(VlmContent, ComesBackAsItIs) {
  FakeModel server;
  server.reply(fakes::model_answer(GetParam()));
  EXPECT_EQ(ask_vlm({server.base_url(), KEY, "m"}, image_text(64), 5s), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, VlmContent,
                         ::testing::Values(json(nullptr), json::parse(R"([{"type":"text","text":"a"}])"), json(42),
                                           json("  带空格和换行的答案\n"), json::object()));

TEST(VlmCall, EndsAtTheGivenTimeOutWhenTheServerNeverAnswers) {
  FakeModel server;
  Reply never = fakes::model_answer("late");
  never.delay = -1;
  server.reply(never);
  const auto start = std::chrono::steady_clock::now();
  const std::string error = error_of([&] { ask_vlm({server.base_url(), KEY, "m"}, image_text(64), 400ms); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(error, ::testing::StartsWith("HttpError Operation timed out"));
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
  EXPECT_THAT(error, ::testing::StartsWith("HttpError Failed to connect to 127.0.0.1"));
  EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr(KEY)));
}

TEST(VlmCall, StopsReadingABodyOverTheCap) {
  FakeModel server;
  Reply huge;
  huge.filler = platform::HTTP_MAX_BODY + 1;
  server.reply(huge);
  EXPECT_EQ(error_of([&] { ask_vlm({server.base_url(), KEY, "m"}, image_text(64), 5s); }),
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
    EXPECT_THAT(lines, ::testing::ElementsAre("[失败] 未设置 VLM_API_KEY：请先设置模型服务的 API Key 后重启程序"));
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

TEST(VlmAnswerText, TakesATextOrJoinsTheTextsOfContentParts) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json("  答案\n第二行 "), "  答案\n第二行 "},
      {json(" "), " "},
      {json::parse(R"([{"type":"text","text":"甲"},{"type":"image_url","image_url":{}},{"type":"text","text":"乙"}])"),
       "甲乙"},
      {json::parse(R"([{"type":"text","text":""},{"type":"text","text":"乙"}])"), "乙"},
      {json::parse(R"([1, "x", {"text": 5}, {"text": "丙"}])"), "丙"},
  };
  for (const auto& [answer, text] : cases) EXPECT_EQ(answer_text(answer), text) << answer.dump();
}

TEST(VlmAnswerText, FailsAsAModelFailureWhenTheContentHoldsNoText) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json(nullptr), "模型未返回文本（content 为 null）"},
      {json(""), "模型未返回文本（content 为空文本）"},
      {json::array(), "模型未返回文本（content 中没有文本）"},
      {json::parse(R"([1, "x"])"), "模型未返回文本（content 中没有文本）"},
      {json::parse(R"([{"type":"image_url","image_url":{}},{"type":"text","text":""}])"),
       "模型未返回文本（content 中没有文本）"},
      {json(4.5), "模型未返回文本（content 为数字）"},
      {json(42), "模型未返回文本（content 为数字）"},
      {json(false), "模型未返回文本（content 为布尔值）"},
      {json::parse(R"({"b": 1, "a": "文"})"), "模型未返回文本（content 为对象）"},
  };
  for (const auto& [answer, message] : cases) {
    EXPECT_EQ(error_of([&] { answer_text(answer); }), "VlmError " + message) << answer.dump();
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
        const json answer = answer_from_reply(200, c.body, KEY);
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
  EXPECT_EQ(error,
            "VlmError 响应格式异常: " + std::string(R"({"error":)") + repeat("[", 255) + repeat("]", 255) + "}");
}

}  // namespace
}  // namespace kestova
