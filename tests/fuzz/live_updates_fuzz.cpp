// The live link's reading of update replies. The bot links through ordinary replies, sends an
// answer of more pieces than one allowance carries (so that the rest waits), and then its live
// long poll receives the input's replies, one per NUL-separated chunk: batches, senders, item
// types, quotes, result codes, garbage. Whatever they hold, the bot only ever sends with a context
// token that a message of the linked user carried, never two sends within the pace, never more
// than the allowance per message of the user, and the hook sees only the linked user's messages.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "answer/pieces.h"
#include "platform/json_reply.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/live_link.h"
#include "wechat/bot.h"

namespace {

using kestova::fuzz::check;
using kestova::platform::HttpResponse;
using Json = nlohmann::ordered_json;

constexpr char USER[] = "u@im.wechat";
constexpr char FIRST_TOKEN[] = "fuzz-context-0";

using kestova::fuzz::ConnectedObserver;
using kestova::fuzz::PausedClock;

// Returns the context tokens the linked user's own messages in a reply carry, read as the bot
// reads the reply: an invalid UTF-8 sequence anywhere in it costs that character, not the reply.
std::vector<std::string> users_tokens(const std::string& body) {
  std::vector<std::string> tokens;
  const Json reply = Json::parse(kestova::repair_json_text(body), nullptr, false);
  if (!reply.is_object() || !reply.contains("msgs") || !reply["msgs"].is_array()) return tokens;
  for (const auto& m : reply["msgs"]) {
    if (!m.is_object() || m.value("from_user_id", Json()) != USER) continue;
    if (m.contains("context_token") && m["context_token"].is_string())
      tokens.push_back(m["context_token"].get<std::string>());
  }
  return tokens;
}

struct Run {
  std::mutex mutex;
  std::deque<std::string> replies;                      // still to give to the live poll
  std::map<std::string, int> tokens{{FIRST_TOKEN, 1}};  // times a message of the user carried each
  bool linked = false;
  std::map<std::string, int> sends_per_token;
  double last_send = -1e9;
};

int check_input(const std::uint8_t* data, std::size_t size) {
  Run run;
  {
    std::string chunk;
    for (std::size_t i = 0; i < size && run.replies.size() < 8; ++i) {
      if (data[i] == 0) {
        run.replies.push_back(chunk);
        chunk.clear();
      } else {
        chunk += static_cast<char>(data[i]);
      }
    }
    if (run.replies.size() < 8) run.replies.push_back(chunk);
  }
  PausedClock clock;
  const auto answer = [&](const std::string& url, const std::string& body) -> HttpResponse {
    std::lock_guard lock(run.mutex);
    if (url.ends_with("get_bot_qrcode?bot_type=3")) return {200, R"({"qrcode": "q1", "qrcode_img_content": "q"})"};
    if (url.find("get_qrcode_status") != std::string::npos) {
      return {200, R"({"status": "confirmed", "bot_token": "fuzz-token", "ilink_user_id": "u@im.wechat"})"};
    }
    if (url.ends_with("sendmessage")) {
      const Json sent = Json::parse(body);
      const std::string token = sent["msg"]["context_token"].get<std::string>();
      check(run.tokens.count(token) == 1, "a send with a token no message of the user carried", token);
      const double now = clock.monotonic();
      check(now - run.last_send >= kestova::SEND_PACE_S, "two sends within the pace", body);
      run.last_send = now;
      check(++run.sends_per_token[token] <= kestova::SEND_ALLOWANCE * run.tokens[token],
            "more sends than the allowance", token);
      return {200, R"({"ret": 0})"};
    }
    if (!run.linked) {
      run.linked = true;
      return {200, R"({"ret": 0, "msgs": [{"from_user_id": "u@im.wechat", "context_token": "fuzz-context-0"}]})"};
    }
    if (run.replies.empty()) {
      // Nothing more to say: an empty long poll, short in real time.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return {200, R"({"ret": 0})"};
    }
    std::string reply = run.replies.front();
    run.replies.pop_front();
    for (const auto& t : users_tokens(reply)) ++run.tokens[t];
    return {reply.empty() ? 500 : 200, reply};
  };

  std::vector<std::thread> threads;
  ConnectedObserver observer;
  kestova::WeChatBot::Options options = kestova::fuzz::live_options(clock, threads, observer);
  options.on_user_message = [&](const kestova::UserMessage& m) {
    std::lock_guard lock(run.mutex);
    check(m.context_token.empty() || run.tokens.count(m.context_token) == 1, "the hook saw another sender's message",
          m.context_token);
  };
  options.transport.post = [&](const std::string& url, const kestova::platform::HttpHeaders&, const std::string& body,
                               std::chrono::milliseconds) { return answer(url, body); };
  options.transport.get = [&](const std::string& url, const kestova::platform::HttpHeaders&,
                              std::chrono::milliseconds) { return answer(url, ""); };
  {
    kestova::WeChatBot bot(options);
    bot.login();
    // An answer longer than the allowance: its rest waits for the user's messages in the input.
    std::string long_answer;
    for (int line = 0; line < 700; ++line) long_answer += std::string(59, 'a') + "\n";
    bot.send_answer(bot.expect_answer(), kestova::split_answer(long_answer));
    // Lets the live poll take every reply of the input.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(run.mutex);
        if (run.replies.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::lock_guard lock(run.mutex);
    check(run.tokens.count(bot.link().context_token.value_or("")) == 1, "a token no message of the user carried",
          bot.link().context_token.value_or(""));
  }
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestova::fuzz::on_task_stack([&] { check_input(data, size); });
  return 0;
}
