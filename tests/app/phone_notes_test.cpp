/*
 * Checks the two kinds of text made for the phone when it cannot get the full result: the one-line
 * notice of a failed task, and the opening pieces of an answer that is too long. The first test
 * throws real exceptions and compares the exact line built from them. The second generates answers
 * of a chosen size and compares the shortened messages with the limits that `split_answer` works
 * under.
 */
#include "app/phone_notes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "answer/pieces.h"
#include "model/vlm.h"
#include "platform/http.h"
#include "platform/quoted_error.h"
#include "platform/text.h"

namespace kestova {
namespace {

// These frame each expected line, so a row below gives only the reason in the middle.
constexpr char HEAD[] = "❌ 这次没能得到解答：";
constexpr char TAIL[] = "（详情见电脑）";

TEST(FailureLine, SaysWhatFailedAndWhatToDoWithNothingOfTheReply) {
  // `raise` throws the exception instead of the row storing one, so the concrete type, such as
  // `Quoted<VlmError>`, is still there when it is caught as `std::exception`.
  struct Row {
    const char* name;
    FailedStage stage;
    std::function<void()> raise;
    std::string reason;
  };
  const std::string key = "sk-phone-9d1e";
  // The stage and the exception type matter as well as the text: `HttpError` and a failed capture
  // give fixed advice without their own message, and an empty message falls back to advice naming
  // the hotkey.
  const Row rows[] = {
      {"a wrong key", FailedStage::model,
       [&] {
         // The status prefix goes, the advice up to the first "；" stays, and the quoted reply
         // holding the key is dropped.
         throw Quoted<VlmError>(
             "HTTP 401: API Key 无效或已过期，请检查 VLM_API_KEY；百炼的 Key 只在开通它的地域有效；服务返回: ",
             "Incorrect API key provided: " + key);
       },
       "API Key 无效或已过期，请检查 VLM_API_KEY"},
      {"a refusal quoting the model's text", FailedStage::model,
       [] { throw Quoted<VlmError>("模型拒绝回答: ", "I can't help with the answer B"); }, "模型拒绝回答"},
      {"a long advice cut at a comma", FailedStage::model,
       [] {
         // Two cuts in one message: the aside in brackets is removed, and the text ends at the
         // comma before the example setting.
         throw VlmError(
             "模型只输出了思考过程，没有给出答案（思考被截断）：请关闭模型的思考模式，例如设置 "
             "VLM_EXTRA_BODY={\"chat_template_kwargs\":{\"enable_thinking\":false}}，或在服务端关闭（见 README）");
       },
       "模型只输出了思考过程，没有给出答案：请关闭模型的思考模式"},
      {"a long advice without its aside", FailedStage::model,
       [] {
         throw Quoted<VlmError>(
             "模型服务的回复不是 JSON，请检查 VLM_BASE_URL 是否为 OpenAI 兼容接口的地址（通常以 /v1 "
             "结尾）；回复开头: ",
             "<html>502</html>");
       },
       "模型服务的回复不是 JSON，请检查 VLM_BASE_URL 是否为 OpenAI 兼容接口的地址"},
      {"a count of pictures the service refused", FailedStage::model,
       [] {
         // The aside in brackets survives here, so asides are not removed from each message
         // regardless; only the part from ": HTTP 400" on is dropped.
         throw Quoted<VlmError>(
             "模型服务可能不接受一次 3 张图片（请少暂存几张，或换用支持多图的模型/服务）: HTTP 400: "
             "模型服务拒绝了这次请求；服务返回: ",
             "At most 1 image(s) may be provided in one request");
       },
       "模型服务可能不接受一次 3 张图片（请少暂存几张，或换用支持多图的模型/服务）"},
      {"a connection that failed", FailedStage::model,
       [] { throw platform::HttpError("Failed to connect to 127.0.0.1 port 9: Connection refused"); },
       "连不上模型服务或等待超时，请检查网络和 VLM_BASE_URL"},
      {"a message of nothing", FailedStage::model, [] { throw std::runtime_error(""); },
       "模型请求失败，请稍后再按一次 Alt+Q"},
      {"a capture", FailedStage::capture, [] { throw std::runtime_error("X11 截图失败 (XGetImage)"); },
       "截图失败，请再按一次 Alt+Q"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      r.raise();
      // Without this, a row whose `raise` returned normally would pass with nothing compared.
      FAIL() << "nothing raised";
    } catch (const std::exception& e) {
      const std::string line = failure_line(r.stage, e, "Alt+Q");
      EXPECT_EQ(line, HEAD + r.reason + TAIL);
      EXPECT_EQ(line.find(key), std::string::npos);
      EXPECT_EQ(line.find("answer B"), std::string::npos);
      // The limit covers the reason alone; the head and the tail come on top of it.
      EXPECT_LE(utf8_length(line), utf8_length(HEAD) + FAILURE_REASON_CHARS + utf8_length(TAIL));
    }
  }
}

// Returns an answer of about count pieces, optionally all in one code block.
std::string answer_of_pieces(std::size_t count, bool code) {
  std::string text = code ? "```python\n" : "";
  for (std::size_t line = 0; line < count * ANSWER_PIECE_CHARS / 61; ++line) {
    text += "print(" + std::to_string(line) + ")" + std::string(50, ' ') + "# x\n";
  }
  return code ? text + "```\n" : text;
}

TEST(FirstPartMessages, KeepEightPiecesOfTheAnswersBeginningWithTheLineThatTheRestIsOnTheComputer) {
  for (const bool code : {false, true}) {
    SCOPED_TRACE(code ? "in a code block" : "plain");
    const std::string answer = answer_of_pieces(30, code);
    // Makes sure the answer is far over the limit, so the checks below really see a shortened one.
    ASSERT_GT(split_answer(answer).size(), 20u);
    const auto messages = first_part_messages(answer);
    ASSERT_EQ(messages.size(), MAX_PHONE_PIECES);
    // The total in the numbering is that of the messages sent, 8, and not of the pieces the whole
    // answer would need.
    EXPECT_EQ(messages.front().rfind("(1/8)\n", 0), 0u);
    EXPECT_TRUE(messages.back().ends_with(std::string("\n\n") + REST_ON_COMPUTER_TEXT)) << messages.back();
    EXPECT_GT(message_units(messages.back()), ANSWER_PIECE_CHARS / 2) << "the last piece carries the answer too";
    for (const auto& m : messages) EXPECT_LE(message_units(m), ANSWER_PIECE_CHARS - PIECE_ROOM_FOR_BOT);
    if (code) {
      // The block cut there is closed before the line, which then reads as text.
      const std::string& last = messages.back();
      const std::size_t line_at = last.rfind(REST_ON_COMPUTER_TEXT);
      EXPECT_EQ(last.substr(line_at - 6, 6), "\n```\n\n") << last.substr(line_at - 20);
    }
  }
  // An answer the phone takes whole is left as it is.
  const std::string fits = answer_of_pieces(MAX_PHONE_PIECES - 1, false);
  // One piece below the limit leaves room for the slight excess length of the generated lines.
  EXPECT_EQ(first_part_messages(fits), split_answer(fits));
}

}  // namespace
}  // namespace kestova
