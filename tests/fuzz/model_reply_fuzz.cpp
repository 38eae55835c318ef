// The model service's reply as the client reads it: a status and a body become an answer, or an
// error whose message quotes at most 600 characters of the reply and never the key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/vlm.h"
#include "platform/quoted_error.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr char kKey[] = "sk-fuzz-3b1c9e";

// Checks a failure message of the client: its prefix, its cut and its silence about the key.
void check_message(const std::string& message, long status) {
  using kestova::fuzz::check;
  check(message.find(kKey) == std::string::npos, "the key stands in a failure message", message);
  if (status != 200) {
    const std::string head = "HTTP " + std::to_string(status) + ": ";
    check(message.rfind(head, 0) == 0, "a status failure without its prefix", message);
    const std::string quoted = message.substr(head.size());
    check(kestova::fuzz::valid_utf8(quoted), "the quoted reply is not valid UTF-8", message);
    check(kestova::utf8_length(quoted) <= kestova::VLM_REPLY_CUT, "the quoted reply is not cut", message);
    return;
  }
  // A reader error that quoted the key or too much of the reply comes as the client's own error,
  // the key masked and the quote cut.
  if (kestova::fuzz::is_reader_error(message)) {
    kestova::fuzz::check_reader_quote(message, kestova::VLM_REPLY_CUT);
    return;
  }
  const std::string head = "响应格式异常: ";
  check(message.rfind(head, 0) == 0, "a shape failure without its prefix", message);
  const std::string quoted = message.substr(head.size());
  check(kestova::fuzz::valid_utf8(quoted), "the rendered reply is not valid UTF-8", message);
  check(kestova::utf8_length(quoted) <= kestova::VLM_REPLY_CUT, "the rendered reply is not cut", message);
}

// Checks what a report of the failure keeps: the message up to the reply it quotes.
void check_report(const kestova::VlmError& error, long status) {
  const std::string message = error.what();
  const std::string report = kestova::unquoted_message(error);
  if (status != 200) {
    kestova::fuzz::check(report == "HTTP " + std::to_string(status) + ": ", "a report quotes a refusal", report);
  } else if (message.starts_with("响应格式异常: ")) {
    kestova::fuzz::check(report == "响应格式异常: ", "a report quotes a reply of another shape", report);
  } else {
    kestova::fuzz::check(report.size() == kestova::reader_quote_at(message), "a report quotes the reader's quote",
                         report);
  }
}

}  // namespace

namespace {

// Checks one input.
int check_input(const std::uint8_t* data, std::size_t size) {
  const kestova::fuzz::FuzzReply reply = kestova::fuzz::reply_of(data, size);
  try {
    const nlohmann::json answer = kestova::answer_from_reply(reply.status, reply.body, kKey);
    kestova::fuzz::check(reply.status == 200, "an answer from a status other than 200");
    // The answer goes on to WeChat as text, or fails as an answer without text.
    try {
      const std::string text = kestova::answer_text(answer);
      kestova::fuzz::check(!text.empty(), "an empty answer text", text);
      kestova::fuzz::check(kestova::fuzz::valid_utf8(text), "the answer text is not valid UTF-8", text);
    } catch (const kestova::VlmError& e) {
      kestova::fuzz::check(std::string_view(e.what()).starts_with("模型未返回文本（"), "an unknown answer failure",
                           e.what());
    }
  } catch (const kestova::VlmError& e) {
    check_message(e.what(), reply.status);
    check_report(e, reply.status);
  } catch (const nlohmann::json::exception& e) {
    // The reader's own error: not JSON, or a number out of its range.
    kestova::fuzz::check(reply.status == 200, "a reader error for a status other than 200");
    kestova::fuzz::check(std::string(e.what()).find(kKey) == std::string::npos, "the key stands in a parse error",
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
