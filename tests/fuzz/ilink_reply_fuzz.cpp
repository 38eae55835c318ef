// One of the four iLink replies as the bot reads it, chosen when the target is built
// (KESTOVA_FUZZ_CALL: 0 QR request, 1 status poll, 2 update fetch, 3 send). The bot runs its
// whole login, or a send after it, through a transport that gives the fuzzed reply to the first
// call of that kind and the service's ordinary replies to every other call. Whatever the reply,
// the bot ends with a link or one of its own errors, and no message shows the bot token.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_reply.h"
#include "tests/fuzz/fuzz_check.h"
#include "wechat/bot.h"

#ifndef KESTOVA_FUZZ_CALL
#error "KESTOVA_FUZZ_CALL selects the reply under test"
#endif

namespace {

using kestova::fuzz::check;
using kestova::platform::HttpResponse;

constexpr char TOKEN[] = "fuzz-bot-token-5d2c";
constexpr std::string_view ENDPOINTS[] = {"ilink/bot/get_bot_qrcode", "ilink/bot/get_qrcode_status",
                                          "ilink/bot/getupdates", "ilink/bot/sendmessage"};
constexpr int CALL = KESTOVA_FUZZ_CALL;

// Wall time that moves only by the bot's own pauses.
class PausedClock final : public kestova::Clock {
 public:
  double monotonic() override { return now_; }
  double wall() override { return 1.75e9 + now_; }
  void sleep(double seconds) override { now_ += seconds; }

 private:
  double now_ = 0;
};

// The ordinary reply of the service to a call; user is the linked user, who writes the message.
std::string ordinary_reply(int call, const std::string& user = "u@im.wechat") {
  switch (call) {
    // NOTE: a short content, so that drawing the code does not slow the other targets down.
    case 0: return R"({"qrcode": "fuzz-qr-1", "qrcode_img_content": "q"})";
    case 1:
      // After a fuzzed QR reply the scan ends at once; otherwise it is confirmed.
      if (CALL == 0) return R"({"status": "expired"})";
      // NOTE: it names the same user as a fuzzed confirmation, which the bot may have refused (a
      // status other than 200, a reply nested too deep) and polled past.
      return nlohmann::ordered_json{{"status", "confirmed"}, {"bot_token", TOKEN}, {"ilink_user_id", user}}.dump();
    case 2:
      return nlohmann::ordered_json{{"ret", 0},
                                    {"msgs", {{{"from_user_id", user}, {"context_token", "fuzz-context"}}}},
                                    {"get_updates_buf", "c1"}}
          .dump();
    default: return R"({"ret": 0})";
  }
}

// Tells the call by the endpoint that stands last in its URL, at its end or before the query: a
// base URL from the service may name another endpoint, or hold a '?' of its own.
int call_of(const std::string& url) {
  int call = -1;
  std::size_t last = 0;
  // NOTE: every place an endpoint's name stands counts, not only its last: a fuzzed QR code in the
  // query may hold an endpoint's name itself, with its slashes kept.
  for (int i = 0; i < 4; ++i) {
    for (std::size_t at = url.find(ENDPOINTS[i]); at != std::string::npos; at = url.find(ENDPOINTS[i], at + 1)) {
      const std::size_t end = at + ENDPOINTS[i].size();
      if ((end == url.size() || url[end] == '?') && (call < 0 || at > last)) {
        call = i;
        last = at;
      }
    }
  }
  if (call >= 0) return call;
  kestova::fuzz::fail("a call to an unknown endpoint", url);
}

// Checks a message that may reach the console or telemetry. The token is a secret once the
// service has issued it, that is for the calls after the confirmed scan.
void check_message(std::string_view message) {
  if (CALL < 2) return;
  check(message.find(TOKEN) == std::string_view::npos, "the bot token stands in a message", message);
}

// Checks that a quoted reply after prefix is valid UTF-8 of at most 200 characters; in a message
// of the JSON reader, its quote of the reply.
void check_quote(std::string_view message, std::string_view prefix) {
  if (kestova::fuzz::is_reader_error(message)) {
    kestova::fuzz::check_reader_quote(message, kestova::ILINK_REPLY_CUT);
    return;
  }
  if (prefix.empty()) return;
  const std::size_t at = message.find(prefix);
  if (at == std::string_view::npos) return;
  const std::string_view quoted = message.substr(at + prefix.size());
  check(kestova::fuzz::valid_utf8(quoted), "a quoted reply is not valid UTF-8", message);
  check(kestova::utf8_length(quoted) <= kestova::ILINK_REPLY_CUT, "a quoted reply is not cut", message);
}

// Returns the head a login failure's message begins with, up to the reply it quotes; empty for
// a message that quotes none. A reply may itself hold such a head, so only the message's own
// beginning counts.
std::string failure_head(std::string_view message) {
  for (const char* head : {"获取二维码失败: ", "扫码确认成功但未返回 token: "}) {
    if (message.starts_with(head)) return head;
  }
  for (const char* endpoint :
       {"ilink/bot/get_bot_qrcode", "ilink/bot/get_qrcode_status", "ilink/bot/getupdates", "ilink/bot/sendmessage"}) {
    const std::string head = std::string("微信接口 ") + endpoint + " 返回格式异常: ";
    if (message.starts_with(head)) return head;
  }
  return {};
}

// Checks what a report of a transport failure keeps: the message up to the reply it quotes.
void check_report(const kestova::IlinkError& error, std::string_view head) {
  const std::string message = error.what();
  const std::string report = kestova::unquoted_message(error);
  // NOTE: the reader's error first: the reply it quotes may hold the status's text as well.
  std::size_t end = message.size();
  if (kestova::fuzz::is_reader_error(message)) {
    end = kestova::reader_quote_at(message);
  } else if (const std::size_t at = message.find(head); at != std::string::npos) {
    end = at + head.size();
  }
  check(report == message.substr(0, end), "a report quotes the reply", report);
}

}  // namespace

namespace {

// Hears the bot as the console does: every failure it reports is checked, and the login sends the
// connected message.
class CheckedObserver final : public kestova::LinkObserver {
 public:
  std::string connected_message() override { return "connected"; }
  void failed(kestova::LinkFailure, const std::string& error, kestova::Hold) override { check_message(error); }
};

// Checks one input.
int check_input(const std::uint8_t* data, std::size_t size) {
  const kestova::fuzz::FuzzReply fuzzed = kestova::fuzz::reply_of(data, size);
  // A fuzzed confirmation names the user whose messages the bot then waits for.
  std::string user = "u@im.wechat";
  if (CALL == 1) {
    // NOTE: read as the bot reads it, with each invalid UTF-8 sequence replaced: the user it names
    // may hold such a sequence, and the bot then waits for messages of the repaired name.
    const auto status = nlohmann::json::parse(kestova::repair_json_text(fuzzed.body), nullptr, false);
    // NOTE: only a confirmation names the user; after any other status the ordinary confirmation does.
    if (status.is_object() && status.value("status", nlohmann::json()) == "confirmed" &&
        status.contains("ilink_user_id") && status["ilink_user_id"].is_string()) {
      user = status["ilink_user_id"].get<std::string>();
    }
  }
  PausedClock clock;
  int fuzzed_calls = 0;
  int sends = 0;
  int calls = 0;
  const auto answer = [&](const std::string& url) {
    // NOTE: a bound on the calls, so that a reply that keeps the bot polling shows as a hang.
    check(++calls < 1000, "the bot does not stop calling", url);
    const int call = call_of(url);
    // The connected message of the login is the first send; the send under test is the second.
    const bool is_target = call == CALL && (call != 3 || ++sends == 2);
    if (is_target && fuzzed_calls++ == 0) return HttpResponse{fuzzed.status, fuzzed.body};
    return HttpResponse{200, ordinary_reply(call, user)};
  };

  kestova::WeChatBot::Options options;
  options.base = "https://ilink.fuzz.invalid";
  options.clock = &clock;
  options.live = false;  // the login and one send; the live link would poll on and on
  options.transport.post = [&](const std::string& url, const kestova::platform::HttpHeaders&, const std::string&,
                               std::chrono::milliseconds) { return answer(url); };
  options.transport.get = [&](const std::string& url, const kestova::platform::HttpHeaders&,
                              std::chrono::milliseconds) { return answer(url); };
  CheckedObserver observer;
  options.observer = &observer;
  kestova::WeChatBot bot(options);

  try {
    bot.login();
    if (CALL == 3) bot.send_text("fuzz answer");
  } catch (const kestova::WeChatError& e) {
    check_message(e.what());
    check_quote(e.what(), failure_head(e.what()));
  } catch (const kestova::IlinkError& e) {
    check_message(e.what());
    const std::string head = std::string(" HTTP ") + std::to_string(fuzzed.status) + ": ";
    check_quote(e.what(), head);
    check_report(e, head);
  } catch (const nlohmann::json::exception& e) {
    // The reader's own error: not JSON, or a number out of its range.
    check_message(e.what());
    kestova::fuzz::check_reader_quote(e.what(), kestova::ILINK_REPLY_CUT);
  }
  check(fuzzed_calls <= 1 || CALL != 3, "the send under test went out twice");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestova::fuzz::on_task_stack([&] { check_input(data, size); });
  return 0;
}
