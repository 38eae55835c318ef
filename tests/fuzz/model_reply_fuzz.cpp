// The model service's reply as the client reads it: a status and a body become an answer's text,
// or an error of one line whose message quotes at most 600 characters of the reply and never the
// key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/vlm.h"
#include "platform/quoted_error.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr char KEY[] = "sk-fuzz-3b1c9e";

// Checks a failure message of the client: its beginning, its one line, its cut quote and its
// silence about the key.
void check_message(const kestova::VlmError& error, long status) {
  using kestova::fuzz::check;
  const std::string message = error.what();
  check(message.find(KEY) == std::string::npos, "the key stands in a failure message", message);
  // A reader error that quoted the key or too much of the reply comes as the client's own error,
  // the key masked and the quote cut.
  if (status == 200 && kestova::fuzz::is_reader_error(message)) {
    kestova::fuzz::check_reader_quote(message, kestova::VLM_REPLY_CUT);
    return;
  }
  check(message.find('\n') == std::string::npos, "a failure message of several lines", message);
  const std::string head = "HTTP " + std::to_string(status) + ": ";
  const bool known = message.starts_with(head) || (status == 200 && (message.starts_with("响应格式异常: ") ||
                                                                     message.starts_with("模型服务的回复不是 JSON，")));
  check(known, "a failure message of an unknown kind", message);
  const auto* mark = dynamic_cast<const kestova::ReplyQuote*>(&error);
  check(mark != nullptr, "a failure message without its quote marked", message);
  const std::string quoted = message.substr(std::min(mark->quote_at(), message.size()));
  check(kestova::fuzz::valid_utf8(quoted), "the quoted reply is not valid UTF-8", message);
  check(kestova::utf8_length(quoted) <= kestova::VLM_REPLY_CUT, "the quoted reply is not cut", message);
}

// Checks what a report of the failure keeps: the message up to the reply it quotes.
void check_report(const kestova::VlmError& error) {
  const std::string message = error.what();
  const std::string report = kestova::unquoted_message(error);
  if (kestova::fuzz::is_reader_error(message)) {
    kestova::fuzz::check(report.size() == kestova::reader_quote_at(message), "a report quotes the reader's quote",
                         report);
    return;
  }
  // What the program itself says ends in a separator before the quote.
  const bool before_quote = report.ends_with(": ") || report.ends_with("：") || report == message;
  kestova::fuzz::check(before_quote, "a report quotes the reply", report);
}

}  // namespace

namespace {

// Checks one input.
int check_input(const std::uint8_t* data, std::size_t size) {
  const kestova::fuzz::FuzzReply reply = kestova::fuzz::reply_of(data, size);
  try {
    const kestova::VlmReply answer = kestova::answer_from_reply(reply.status, reply.body, KEY);
    kestova::fuzz::check(reply.status == 200, "an answer from a status other than 200");
    // The answer goes on to WeChat as text, or fails as an answer without text.
    try {
      const std::string text = kestova::answer_text(answer);
      kestova::fuzz::check(!text.empty(), "an empty answer text", text);
      kestova::fuzz::check(kestova::fuzz::valid_utf8(text), "the answer text is not valid UTF-8", text);
      kestova::fuzz::check(text.find("</think>") == std::string::npos, "thinking in the answer text", text);
    } catch (const kestova::VlmError& e) {
      const std::string_view what = e.what();
      kestova::fuzz::check(what.starts_with("模型未返回文本（") || what.starts_with("模型拒绝回答: ") ||
                               what.starts_with("模型只输出了思考过程"),
                           "an unknown answer failure", e.what());
      kestova::fuzz::check(kestova::fuzz::valid_utf8(e.what()), "an answer failure is not valid UTF-8", e.what());
    }
  } catch (const kestova::VlmError& e) {
    check_message(e, reply.status);
    check_report(e);
  } catch (const nlohmann::json::exception& e) {
    // The reader's own error: not JSON, or a number out of its range.
    kestova::fuzz::check(reply.status == 200, "a reader error for a status other than 200");
    kestova::fuzz::check(std::string(e.what()).find(KEY) == std::string::npos, "the key stands in a parse error",
                         e.what());
    kestova::fuzz::check_reader_quote(e.what(), kestova::VLM_REPLY_CUT);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestova::fuzz::on_task_stack([&] { check_input(data, size); });
  return 0;
}
