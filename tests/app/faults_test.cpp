// Faults of the services, in one process: the real model client and WeChat bot, the preparation
// and the pipeline, against the fake services on loopback. Each scenario puts one fault into one
// of the five calls (the model request and the four iLink calls) and checks what the user sees
// and what telemetry gets, the login's retry pauses, that the call ends within its time-out, and
// that neither the API key nor the bot token shows anywhere.
//
// Stalls and drips run against a time-out of one second instead of the calls' own 15 to 180 s
// (the test checks that the bot asks for its own); everything else uses the real time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/link_console.h"
#include "app/pipeline.h"
#include "app/prepare.h"
#include "model/vlm.h"
#include "platform/http.h"
#include "platform/text.h"
#include "sim_clock.h"
#include "telemetry/telemetry.h"
#include "tests/fakes/fake_ilink.h"
#include "tests/fakes/fake_model.h"
#include "tests/fakes/fake_posthog.h"
#include "wechat/bot.h"

namespace kestova {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;
using Json = nlohmann::ordered_json;

enum class Call { model, qr, status, updates, send };
enum class Fault { refused, reset, stall, drip, status_500, status_201, not_json, wrong_shape, huge_body };

constexpr const char* CALL_NAMES[] = {"Model", "QrRequest", "StatusPoll", "UpdateFetch", "Send"};
constexpr const char* FAULT_NAMES[] = {"Refused", "ResetMidBody", "Stall",           "Drip", "Status500", "Status201",
                                       "NotJson", "WrongShape",   "HundredMegabytes"};
constexpr const char* PATHS[] = {"v1/chat/completions", "ilink/bot/get_bot_qrcode", "ilink/bot/get_qrcode_status",
                                 "ilink/bot/getupdates", "ilink/bot/sendmessage"};
// The time-out each call asks for, in seconds.
constexpr double OWN_TIMEOUT[] = {180, 15, 35, 40, 15};

constexpr char API_KEY[] = "sk-fault-7f3a91c2";
constexpr char BOT_TOKEN[] = "bot-fault-token-5d2c88";
constexpr char ANSWER[] = "第一行答案\n第二行：x = 2";
constexpr char MACHINE_ID[] = "3f0a9c01b2d4e6f8aa11bb22cc33dd44ee55ff6600112233445566778899aabb";
constexpr char PH_TOKEN[] = "phc_faultTestToken0123456789abcdefghijklmnopqrstu";
constexpr auto SHORT_TIMEOUT = 1000ms;  // for stalls and drips
constexpr auto DRIP = 250ms;            // between two bytes of a dripping body: data keeps coming
constexpr std::size_t HUGE_BODY = 100u << 20;

struct Scenario {
  Call call;
  Fault fault;
  // The failure line the console must show (an ECMAScript pattern of its first line); empty
  // when the login pauses, calls again and links.
  std::string line;
};

constexpr char REFUSED[] = ".*(Couldn't connect|Connection refused).*";
constexpr char RESET[] = ".*(reset by peer|Recv failure).*";
constexpr char TIMED_OUT[] = ".*timed out.*";
constexpr char TOO_LARGE[] = "reply body larger than 64 MiB";
constexpr char NOT_JSON[] = R"(\[json\.exception\.parse_error\.101\] .*)";

// One row per call and fault. "***" stands where the reply quoted the key or the token.
std::vector<Scenario> scenarios() {
  const auto model = [](const std::string& rest) { return "\\[失败\\] 模型请求: " + rest; };
  const auto login = [](const std::string& rest) { return "\\[失败\\] 微信登录: " + rest; };
  const auto send = [](const std::string& rest) { return "\\[失败\\] 微信发送: " + rest; };
  std::vector<Scenario> table = {
      {Call::model, Fault::refused, model(REFUSED)},
      {Call::model, Fault::reset, model(RESET)},
      {Call::model, Fault::stall, model(TIMED_OUT)},
      {Call::model, Fault::drip, model(TIMED_OUT)},
      {Call::model, Fault::status_500,
       model(R"(HTTP 500: 模型服务暂时出错，请稍后再试；服务返回: invalid key \*\*\*)")},
      {Call::model, Fault::status_201,
       model(R"(HTTP 201: 模型服务返回错误；服务返回: \{.*"content":"第一行答案\\n.*)")},
      {Call::model, Fault::not_json, model("模型服务的回复不是 JSON，.*；回复开头: 502 Bad Gateway \\*\\*\\*")},
      {Call::model, Fault::wrong_shape, model(R"(响应格式异常: \["unexpected","\*\*\*"\])")},
      {Call::model, Fault::huge_body, model(TOO_LARGE)},

      {Call::qr, Fault::refused, login(REFUSED)},
      {Call::qr, Fault::reset, login(RESET)},
      {Call::qr, Fault::stall, login(TIMED_OUT)},
      {Call::qr, Fault::drip, login(TIMED_OUT)},
      {Call::qr, Fault::status_500, login(R"(微信接口 ilink/bot/get_bot_qrcode\?bot_type=3 HTTP 500: busy)")},
      {Call::qr, Fault::status_201, login(R"(微信接口 ilink/bot/get_bot_qrcode\?bot_type=3 HTTP 201: \{"qrcode".*)")},
      {Call::qr, Fault::not_json, login(NOT_JSON)},
      {Call::qr, Fault::wrong_shape, login(R"(微信接口 ilink/bot/get_bot_qrcode 返回格式异常: \["unexpected"\])")},
      {Call::qr, Fault::huge_body, login(TOO_LARGE)},

      {Call::status, Fault::wrong_shape,
       login(R"(微信接口 ilink/bot/get_qrcode_status 返回格式异常: \["unexpected"\])")},
      {Call::updates, Fault::wrong_shape,
       login(R"(微信接口 ilink/bot/getupdates 返回格式异常: \["unexpected","\*\*\*"\])")},

      {Call::send, Fault::refused, send(REFUSED)},
      {Call::send, Fault::reset, send(RESET)},
      {Call::send, Fault::stall, send(TIMED_OUT)},
      {Call::send, Fault::drip, send(TIMED_OUT)},
      {Call::send, Fault::status_500, send(R"(微信接口 ilink/bot/sendmessage HTTP 500: busy \*\*\*)")},
      {Call::send, Fault::status_201, send(R"(微信接口 ilink/bot/sendmessage HTTP 201: \{"ret":0\})")},
      {Call::send, Fault::not_json, send(NOT_JSON)},
      {Call::send, Fault::wrong_shape,
       send(R"(微信接口 ilink/bot/sendmessage 返回格式异常: \["unexpected","\*\*\*"\])")},
      {Call::send, Fault::huge_body, send(TOO_LARGE)},
  };
  // Every other fault of the two polls is silent: a pause, then the next poll.
  for (const Call call : {Call::status, Call::updates}) {
    for (const Fault fault : {Fault::refused, Fault::reset, Fault::stall, Fault::drip, Fault::status_500,
                              Fault::status_201, Fault::not_json, Fault::huge_body}) {
      table.push_back({call, fault, ""});
    }
  }
  return table;
}

// The secret a faulty reply of this call echoes: the key to the model; the token to the calls
// made with it. The QR request and the status poll come before there is a token.
std::string echoed_secret(Call call) {
  if (call == Call::model) return API_KEY;
  if (call == Call::updates || call == Call::send) return BOT_TOKEN;
  return "";
}

Json confirmed_status() {
  return Json{{"status", "confirmed"},
              {"bot_token", BOT_TOKEN},
              {"baseurl", "${BASE_URL}"},
              {"ilink_user_id", "o9cq80fault@im.wechat"}};
}

// The ordinary reply of an iLink call, as the fake gives it.
FakeReply ordinary_ilink(Call call) {
  if (call == Call::status) return FakeReply::json(confirmed_status());
  if (call == Call::updates) {
    // The message comes from the user who confirmed the login.
    Json reply = Json::parse(fakes::FakeIlink::default_reply(PATHS[static_cast<int>(call)]).body);
    reply["msgs"][0]["from_user_id"] = confirmed_status()["ilink_user_id"];
    return FakeReply::json(reply);
  }
  return fakes::FakeIlink::default_reply(PATHS[static_cast<int>(call)]);
}

FakeReply faulty_ilink(Call call, Fault fault) {
  const std::string secret = echoed_secret(call);
  FakeReply reply = ordinary_ilink(call);
  switch (fault) {
    case Fault::refused: break;  // the call goes to a port that refuses
    case Fault::reset: reply.reset_after = reply.body.size() / 2; break;
    case Fault::stall: reply.stall = true; break;
    case Fault::drip: reply.drip_ms = DRIP.count(); break;
    case Fault::status_500: reply = FakeReply::text("busy" + (secret.empty() ? "" : " " + secret), 500); break;
    case Fault::status_201: reply.status = 201; break;
    case Fault::not_json:
      reply = FakeReply::text("<html><body>502 Bad Gateway " + secret + "</body></html>", 200, "text/html");
      break;
    case Fault::wrong_shape: {
      Json shape = Json::array({"unexpected"});
      if (!secret.empty()) shape.push_back(secret);
      reply = FakeReply::json(shape);
      break;
    }
    case Fault::huge_body:
      reply = FakeReply::text("", 200);
      reply.filler = HUGE_BODY;
      reply.close_delimited = true;
      break;
  }
  return reply;
}

fakes::Reply faulty_model(Fault fault) {
  fakes::Reply reply = fakes::model_answer(ANSWER);
  switch (fault) {
    case Fault::refused: break;
    case Fault::reset: reply.reset_after = reply.body.size() / 2; break;
    case Fault::stall: reply.delay = -1; break;
    case Fault::drip: reply.drip = std::chrono::duration<double>(DRIP).count(); break;
    case Fault::status_500: reply = fakes::model_reply(500, std::string("invalid key ") + API_KEY, "text/plain"); break;
    case Fault::status_201: reply.status = 201; break;
    case Fault::not_json:
      reply = fakes::model_reply(200, std::string("<html><body>502 Bad Gateway ") + API_KEY + "</body></html>",
                                 "text/html");
      break;
    case Fault::wrong_shape:
      reply = fakes::model_reply(200, std::string(R"(["unexpected", ")") + API_KEY + "\"]");
      break;
    case Fault::huge_body:
      reply = fakes::model_reply(200, "");
      reply.filler = HUGE_BODY;
      reply.close_delimited = true;
      break;
  }
  return reply;
}

// One call as the transport saw it.
struct CallRecord {
  Call call;
  double sim_time;       // when it began, on the simulated wall clock
  double asked_timeout;  // seconds, as the caller asked
  double real_seconds;   // how long it took
  bool faulted;
};

// The program's surroundings for one scenario: the three fake services, a refusing port, the
// simulated clock, and records of everything the user and telemetry would see.
class FaultRun {
 public:
  explicit FaultRun(const Scenario& s) : scenario_(s) {
    if (s.call == Call::model) {
      model_.reply(faulty_model(s.fault));
    } else {
      model_.reply(fakes::model_answer(ANSWER));
    }
    ilink_.script(PATHS[static_cast<int>(Call::status)], {ordinary_ilink(Call::status)});
    if (s.call != Call::model && s.fault != Fault::refused) {
      std::vector<FakeReply> replies = {faulty_ilink(s.call, s.fault), ordinary_ilink(s.call)};
      // The first send is the connected message of the login; the answer is the second.
      if (s.call == Call::send) replies.insert(replies.begin(), ordinary_ilink(Call::send));
      ilink_.script(PATHS[static_cast<int>(s.call)], replies);
    }
    telemetry::reset_for_testing(
        [this](const char* name) -> std::optional<std::string> {
          if (std::string(name) == "PH_TOKEN") return PH_TOKEN;
          if (std::string(name) == "PH_HOST") return posthog_.url();
          return std::nullopt;
        },
        telemetry::Settings{}, nullptr);
  }

  ~FaultRun() { telemetry::reset_for_testing(telemetry::process_env, telemetry::Settings{}, nullptr); }

  // Runs the preparation; returns whether the login linked the bot.
  bool prepare() {
    PrepareIo io;
    io.start_telemetry = [] { telemetry::init(MACHINE_ID, "1.1"); };
    io.login = [this] { bot_.login(); };
    io.track = [this](const std::string& event, const EventProps& props) { track(event, props); };
    io.shutdown_telemetry = [] { telemetry::shutdown(); };
    io.log = [this](const std::string& line) { record(console_, line); };
    io.pause_exit = [this] { record(console_, "<Enter prompt>"); };
    return prepare_run(io);
  }

  // Presses the hotkey once and waits for the task and its hint thread to end.
  void press() {
    Pipeline pipeline(pipeline_io());
    pipeline.on_hotkey();
    ASSERT_TRUE(clock_.wait_all_done(60)) << "a task did not end";
  }

  std::vector<std::string> console() { return copy(console_); }
  std::vector<std::string> events() { return copy(events_); }
  std::vector<std::string> errors() { return copy(errors_); }
  std::vector<CallRecord> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> sent_texts() {
    std::vector<std::string> out;
    for (const auto& r : ilink_.requests(PATHS[static_cast<int>(Call::send)])) {
      out.push_back(r.json()["msg"]["item_list"][0]["text_item"]["text"].get<std::string>());
    }
    return out;
  }
  // Every body the analytics service received.
  std::vector<std::string> telemetry_bodies() {
    std::vector<std::string> out;
    for (const auto& r : posthog_.requests()) out.push_back(r.body);
    return out;
  }

 private:
  PipelineIo pipeline_io() {
    PipelineIo io;
    io.capture = [] {
      return std::string(
          "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC");
    };
    io.ask = [this](const Pictures& images) { return ask(*images.back()); };
    io.expect_answer = [this] { return bot_.expect_answer(); };
    io.drop_answer = [this](std::uint64_t ticket) { bot_.drop_answer(ticket); };
    io.send_answer = explained_sends(bot_, view_);
    io.send_extra = [this](const std::string& text) { return bot_.send_extra(text); };
    io.track = [this](const std::string& event, const EventProps& props) { track(event, props); };
    io.capture_exception = [this](const std::exception& e, const EventProps& props) {
      record(errors_, e.what());
      record(events_, "exception " + props.at("stage"));
      telemetry::capture_exception(e, props);
    };
    io.beep = [this](int freq, int) { record(events_, "beep " + std::to_string(freq)); };
    io.log = [this](const std::string& line) { record(console_, line); };
    io.clock = &clock_;
    io.spawn = [this](std::function<void()> f) { clock_.spawn(std::move(f)); };
    return io;
  }

  void track(const std::string& event, const EventProps& props) {
    record(events_, event);
    telemetry::track(event, props);
  }

  std::string ask(const std::string& image) {
    VlmSettings settings{model_.base_url(), API_KEY, "fault-model"};
    const bool faulted = scenario_.call == Call::model;
    if (faulted && scenario_.fault == Fault::refused) settings.base_url = refusing_.url() + "/v1";
    const auto timeout = faulted && slow_fault() ? SHORT_TIMEOUT : VLM_TIMEOUT;
    return timed(Call::model, std::chrono::duration<double>(VLM_TIMEOUT).count(), faulted,
                 [&] { return answer_text(ask_vlm(settings, image, timeout)); });
  }

  // The transport of the bot: the platform client, with the fault's port or time-out for the
  // call under test.
  platform::HttpResponse exchange(
      const std::string& url, std::chrono::milliseconds timeout,
      const std::function<platform::HttpResponse(const std::string&, std::chrono::milliseconds)>& send) {
    Call call = Call::qr;
    for (const Call c : {Call::qr, Call::status, Call::updates, Call::send}) {
      if (url.find(PATHS[static_cast<int>(c)]) != std::string::npos) call = c;
    }
    const int n = ++made_[call];
    const bool faulted = call == scenario_.call && n == (call == Call::send ? 2 : 1);
    std::string target = url;
    if (faulted && scenario_.fault == Fault::refused) target = refusing_.url() + url.substr(url.find("/ilink/"));
    const auto used = faulted && slow_fault() ? SHORT_TIMEOUT : timeout;
    return timed(call, std::chrono::duration<double>(timeout).count(), faulted, [&] { return send(target, used); });
  }

  // Runs one call and records it, whether it returns or throws.
  template <typename F>
  auto timed(Call call, double asked, bool faulted, F f) -> decltype(f()) {
    const double sim_time = clock_.wall();
    const auto start = std::chrono::steady_clock::now();
    const auto done = [&] {
      const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::lock_guard lock(mutex_);
      calls_.push_back({call, sim_time, asked, real, faulted});
    };
    try {
      auto result = f();
      done();
      return result;
    } catch (...) {
      done();
      throw;
    }
  }

  bool slow_fault() const { return scenario_.fault == Fault::stall || scenario_.fault == Fault::drip; }

  void record(std::vector<std::string>& to, const std::string& what) {
    std::lock_guard lock(mutex_);
    to.push_back(what);
  }
  std::vector<std::string> copy(const std::vector<std::string>& from) {
    std::lock_guard lock(mutex_);
    return from;
  }

  WeChatBot::Options bot_options() {
    WeChatBot::Options options;
    options.base = ilink_.base_url();
    options.clock = &clock_;
    options.live = false;  // the table is about the five calls; the live link has its own table
    options.observer = &view_;
    options.transport.post = [this](const std::string& url, const platform::HttpHeaders& headers,
                                    const std::string& body, std::chrono::milliseconds timeout) {
      return exchange(url, timeout, [&](const std::string& to, std::chrono::milliseconds t) {
        return platform::http_post(to, headers, body, t);
      });
    };
    options.transport.get = [this](const std::string& url, const platform::HttpHeaders& headers,
                                   std::chrono::milliseconds timeout) {
      return exchange(url, timeout, [&](const std::string& to, std::chrono::milliseconds t) {
        return platform::http_get(to, headers, t);
      });
    };
    return options;
  }

  // Records the view's lines; the scenarios read no console input.
  LinkConsoleIo view_io() {
    LinkConsoleIo io;
    io.log = [this](const std::string& line) { record(console_, line); };
    return io;
  }

  const Scenario scenario_;
  fakes::FakeIlink ilink_;
  fakes::FakeModel model_;
  fakes::FakePostHog posthog_;
  fakes::RefusingPort refusing_;
  testing::SimClock clock_;
  std::mutex mutex_;
  std::map<Call, int> made_;
  std::vector<CallRecord> calls_;
  std::vector<std::string> console_, events_, errors_;
  LinkConsole view_{view_io()};
  // Last, so that it ends first: a retry of its own may still be recording a call.
  WeChatBot bot_{bot_options()};
};

void PrintTo(const Scenario& s, std::ostream* out) {
  *out << CALL_NAMES[static_cast<int>(s.call)] << FAULT_NAMES[static_cast<int>(s.fault)];
}

int occurrences(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<int>(std::count(list.begin(), list.end(), item));
}

class FaultTable : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultTable, EachFaultEndsInItsOwnWayWithinTheTimeOutAndShowsNoSecret) {
  const Scenario s = GetParam();
  FaultRun run(s);
  const bool linked = run.prepare();
  const bool login_fails = s.call == Call::qr ||
                           ((s.call == Call::status || s.call == Call::updates) && !s.line.empty());
  ASSERT_EQ(linked, !login_fails);
  if (linked) run.press();
  telemetry::shutdown();  // delivers what is pending, so that every body can be searched

  const std::vector<std::string> console = run.console();
  const std::vector<std::string> events = run.events();
  std::string all_console;
  for (const auto& line : console) all_console += line + "\n";
  SCOPED_TRACE("console:\n" + all_console);

  // The failure line, with its stage in telemetry, or the pause and a link that works.
  if (!s.line.empty()) {
    const auto failure =
        std::find_if(console.begin(), console.end(), [](const std::string& l) { return l.rfind("[失败] ", 0) == 0; });
    ASSERT_NE(failure, console.end());
    const std::string first_line = failure->substr(0, failure->find('\n'));
    EXPECT_TRUE(std::regex_match(first_line, std::regex(s.line))) << first_line << "\n  does not match " << s.line;
    EXPECT_EQ(std::count_if(console.begin(), console.end(),
                            [](const std::string& l) { return l.rfind("[失败] ", 0) == 0; }),
              1);
  }
  if (login_fails) {
    EXPECT_EQ(occurrences(events, "wechat_login_failed"), 1);
    EXPECT_EQ(console.back(), "<Enter prompt>");
    EXPECT_EQ(run.sent_texts().size(), 0u);
  } else if (s.call == Call::model) {
    EXPECT_EQ(occurrences(events, "exception vlm"), 1);
    EXPECT_EQ(occurrences(events, "beep 300"), 1);
    EXPECT_EQ(occurrences(events, "answer_sent"), 0);
    // The connected message, then one line in the answer's place: no key, none of the reply.
    const auto sent = run.sent_texts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].rfind("❌ 这次没能得到解答：", 0), 0u) << sent[1];
    EXPECT_EQ(sent[1].find(API_KEY), std::string::npos) << sent[1];
    EXPECT_EQ(sent[1].find("502 Bad Gateway"), std::string::npos) << sent[1];
  } else if (s.call == Call::send) {
    EXPECT_EQ(occurrences(events, "exception wechat_send"), 1);
    EXPECT_EQ(occurrences(events, "answer_sent"), 0);
    // The whole answer stands in the console, right under the failure line.
    EXPECT_NE(all_console.find(std::string("\n答案未丢失，内容如下:\n") + ANSWER + "\n"), std::string::npos);
  } else {
    EXPECT_EQ(occurrences(events, "wechat_login_ok"), 1);
    EXPECT_EQ(occurrences(events, "answer_sent"), 1);
    EXPECT_EQ(occurrences(console, "[完成] 已发送至微信"), 1);
    const auto sent = run.sent_texts();
    EXPECT_NE(std::find(sent.begin(), sent.end(), ANSWER), sent.end());
    // One silent pause after the failed call: 2 s between polls, 3 s between fetches.
    std::vector<double> times;
    for (const auto& c : run.calls()) {
      if (c.call == s.call) times.push_back(c.sim_time);
    }
    ASSERT_EQ(times.size(), 2u);
    EXPECT_DOUBLE_EQ(times[1] - times[0], s.call == Call::status ? 2.0 : 3.0);
  }

  // The call under test asked for its own time-out and ended within the one it was given.
  bool seen = false;
  for (const auto& c : run.calls()) {
    if (!c.faulted) continue;
    seen = true;
    EXPECT_EQ(c.asked_timeout, OWN_TIMEOUT[static_cast<int>(s.call)]);
    const bool slow = s.fault == Fault::stall || s.fault == Fault::drip;
    const double limit = slow ? std::chrono::duration<double>(SHORT_TIMEOUT).count() : c.asked_timeout;
    EXPECT_LT(c.real_seconds, limit + 2.0) << "the call hung past its time-out";
    if (slow) {
      EXPECT_GE(c.real_seconds, 0.9 * limit) << "the call ended before its time-out";
    }
  }
  EXPECT_TRUE(seen) << "the call under test was never made";

  // No secret in the console, in an error message or in what telemetry received.
  std::vector<std::string> seen_texts = console;
  for (const auto& e : run.errors()) seen_texts.push_back(e);
  const auto bodies = run.telemetry_bodies();
  EXPECT_FALSE(bodies.empty()) << "telemetry received nothing";
  seen_texts.insert(seen_texts.end(), bodies.begin(), bodies.end());
  for (const auto& text : seen_texts) {
    EXPECT_EQ(text.find(API_KEY), std::string::npos) << "the API key shows in: " << text;
    EXPECT_EQ(text.find(BOT_TOKEN), std::string::npos) << "the bot token shows in: " << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultTable, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return std::string(CALL_NAMES[static_cast<int>(info.param.call)]) +
                                  FAULT_NAMES[static_cast<int>(info.param.fault)];
                         });

}  // namespace
}  // namespace kestova
