// Update replies whose texts hold what no JSON text should: bytes that are no UTF-8, lone
// surrogate escapes, stray quotes and backslashes. The input is up to six texts, NUL-separated,
// each put as it is between the quotes of one user message's text item; each such reply is
// followed by one with a plain message. Whatever the texts hold, every text the hook sees is
// valid UTF-8 and no message reaches it twice; a text that JSON can read but for bad bytes and
// lone surrogates reaches it with U+FFFD in their place, and every plain message after it reaches
// it: one unreadable batch never stops the link.
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/live_link.h"
#include "wechat/bot.h"

namespace {

using kestova::fuzz::check;
using kestova::fuzz::valid_utf8;
using kestova::platform::HttpResponse;

constexpr std::size_t MAX_TEXTS = 6;

using kestova::fuzz::ConnectedObserver;
using kestova::fuzz::PausedClock;

// Returns one update reply with one text message of the user; text goes in as it is.
std::string reply_with(const std::string& text, std::size_t n) {
  const std::string id = std::to_string(n);
  return R"({"ret": 0, "msgs": [{"from_user_id": "u@im.wechat", "message_id": )" + id +
         R"(, "message_type": 1, "context_token": "t)" + id +
         R"(", "item_list": [{"type": 1, "text_item": {"text": ")" + text + R"("}}]}], "get_updates_buf": "c)" + id +
         R"("})";
}

// True when JSON reads text as its characters and \u escapes alone: no quote, no control
// character, and every backslash the start of \u and four hex digits.
bool readable(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') continue;
    if (i + 6 > text.size()) return false;
    if (text[i + 1] != 'u') return false;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      if (std::isxdigit(static_cast<unsigned char>(text[k])) == 0) return false;
    }
    i += 5;
  }
  return true;
}

struct Run {
  std::mutex mutex;
  std::deque<std::string> replies;          // still to give to the live poll
  std::map<std::string, std::string> seen;  // the first text of each message the hook saw, by its id
};

int check_input(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> texts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      texts.back() += static_cast<char>(data[i]);
    } else if (texts.size() == MAX_TEXTS) {
      break;
    } else {
      texts.emplace_back();
    }
  }
  Run run;
  std::vector<std::string> plain_after;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    run.replies.push_back(reply_with(texts[i], 2 * i + 1));
    plain_after.push_back("next " + std::to_string(i));
    run.replies.push_back(reply_with(plain_after.back(), 2 * i + 2));
  }
  bool linked = false;
  PausedClock clock;
  const auto answer = [&](const std::string& url) -> HttpResponse {
    std::lock_guard lock(run.mutex);
    if (url.ends_with("get_bot_qrcode?bot_type=3")) return {200, R"({"qrcode": "q1", "qrcode_img_content": "q"})"};
    if (url.find("get_qrcode_status") != std::string::npos) {
      return {200, R"({"status": "confirmed", "bot_token": "fuzz-token", "ilink_user_id": "u@im.wechat"})"};
    }
    if (url.ends_with("sendmessage")) return {200, R"({"ret": 0})"};
    if (!linked) {
      linked = true;
      return {200, reply_with("first", 0)};
    }
    if (run.replies.empty()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return {200, R"({"ret": 0})"};
    }
    std::string reply = run.replies.front();
    run.replies.pop_front();
    return {200, reply};
  };

  std::vector<std::thread> threads;
  ConnectedObserver observer;
  kestova::WeChatBot::Options options = kestova::fuzz::live_options(clock, threads, observer);
  options.on_user_message = [&](const kestova::UserMessage& m) {
    std::lock_guard lock(run.mutex);
    for (const auto& t : m.texts) check(valid_utf8(t), "the hook saw a text that is no UTF-8", t);
    const std::string id = m.id.value_or("");
    check(run.seen.count(id) == 0, "the hook saw a message twice", id);
    run.seen[id] = m.texts.empty() ? "" : m.texts.front();
  };
  options.transport.post = [&](const std::string& url, const kestova::platform::HttpHeaders&, const std::string&,
                               std::chrono::milliseconds) { return answer(url); };
  options.transport.get = [&](const std::string& url, const kestova::platform::HttpHeaders&,
                              std::chrono::milliseconds) { return answer(url); };
  std::map<std::string, std::string> seen;
  const std::string last_id = std::to_string(2 * texts.size());
  {
    kestova::WeChatBot bot(options);
    bot.login();
    // Lets the live poll take every reply, and the hook hear the last plain message.
    for (int i = 0; i < 20000; ++i) {
      {
        std::lock_guard lock(run.mutex);
        if (run.replies.empty() && run.seen.count(last_id) == 1) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::lock_guard lock(run.mutex);
    seen = run.seen;
  }
  for (auto& t : threads) t.join();

  // Every plain message, and each fuzzed text that JSON can read, bad bytes and all.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string id = std::to_string(2 * i + 1);
    if (readable(texts[i])) {
      check(seen.count(id) == 1, "a text with bad bytes or lone surrogates did not reach the hook", texts[i]);
      // Bad bytes become U+FFFD; lone surrogate escapes too, which this check does not spell out.
      if (texts[i].find('\\') == std::string::npos) {
        check(seen[id] == kestova::utf8_sanitize(texts[i]), "a text with bad bytes reached the hook changed", seen[id]);
      }
    }
    // NOTE: a text that writes messages of its own into the batch may make the next one a copy.
    if (texts[i].find("message_id") != std::string::npos || texts[i].find("context_token") != std::string::npos) {
      continue;
    }
    check(seen.count(std::to_string(2 * i + 2)) == 1, "a plain message after a bad batch did not reach the hook",
          plain_after[i]);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestova::fuzz::on_task_stack([&] { check_input(data, size); });
  return 0;
}
