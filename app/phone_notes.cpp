#include "app/phone_notes.h"

#include <cctype>
#include <vector>

#include "answer/pieces.h"
#include "platform/http.h"
#include "platform/quoted_error.h"
#include "platform/text.h"

namespace kestova {

namespace {

constexpr std::string_view FULL_COMMA = "，";
constexpr std::string_view FULL_SEMICOLON = "；";
constexpr std::string_view FULL_OPEN = "（";
constexpr std::string_view FULL_CLOSE = "）";

// Returns the program's own advice in an error message: the text before any quoted reply, without
// the "HTTP 401: " in front, up to the first "；" (details that only the console needs).
std::string own_advice(const std::exception& error) {
  std::string text = unquoted_message(error);
  // A head of the program's own before the client's "HTTP 400: …" says it all (a refused count
  // of pictures); what follows is for the console.
  if (const std::size_t inner = text.find(": HTTP "); inner != std::string::npos && inner > 0) text.resize(inner);
  if (text.rfind("HTTP ", 0) == 0) {
    std::size_t at = 5;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at > 5 && text.compare(at, 2, ": ") == 0) text.erase(0, at + 2);
  }
  if (const std::size_t semicolon = text.find(FULL_SEMICOLON); semicolon != std::string::npos) text.resize(semicolon);
  // A head that ends where its quote begins ("模型拒绝回答: ") ends in a colon or a space.
  while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.pop_back();
  if (text.ends_with("：")) text.resize(text.size() - std::string_view("：").size());
  if (utf8_length(text) <= FAILURE_REASON_CHARS) return text;
  // Too long for one line on the phone: asides in "（…）" go first, so that the advice stays.
  for (std::size_t open = text.find(FULL_OPEN); open != std::string::npos; open = text.find(FULL_OPEN, open)) {
    const std::size_t close = text.find(FULL_CLOSE, open);
    if (close == std::string::npos) break;
    text.erase(open, close + FULL_CLOSE.size() - open);
  }
  if (utf8_length(text) <= FAILURE_REASON_CHARS) return text;
  // Still too long: cut at the last "，" that keeps it short, else anywhere.
  const std::string head = utf8_prefix(text, FAILURE_REASON_CHARS);
  const std::size_t comma = head.rfind(FULL_COMMA);
  return comma != std::string::npos && comma > 0 ? head.substr(0, comma) : head + "…";
}

// Returns the first count pieces' text of an answer, a code fence the last one cut closed.
std::string first_pieces(const std::vector<AnswerPiece>& pieces, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += pieces[i].body;
  text += pieces[count - 1].tail;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text + "\n\n" + REST_ON_COMPUTER_TEXT;
}

}  // namespace

std::string failure_line(FailedStage stage, const std::exception& error, const std::string& hotkey) {
  std::string reason;
  if (stage == FailedStage::capture) {
    reason = "截图失败，请再按一次 " + hotkey;
  } else if (dynamic_cast<const platform::HttpError*>(&error)) {
    // The client's own words (often English) help nobody on the phone.
    reason = "连不上模型服务或等待超时，请检查网络和 VLM_BASE_URL";
  } else {
    reason = own_advice(error);
    if (reason.empty()) reason = "模型请求失败，请稍后再按一次 " + hotkey;
  }
  return "❌ 这次没能得到解答：" + reason + "（详情见电脑）";
}

std::vector<std::string> first_part_messages(std::string_view text) {
  if (split_answer_pieces(text).size() <= MAX_PHONE_PIECES) return split_answer(text);
  // Cut with room for the line at the end, so that the last piece holds it beside its text.
  const std::size_t line_units = message_units("\n\n") + message_units(REST_ON_COMPUTER_TEXT);
  const std::vector<AnswerPiece> pieces =
      split_answer_pieces(text, ANSWER_PIECE_CHARS - PIECE_ROOM_FOR_BOT - line_units);
  // Markers of fewer pieces can move the cuts again: fewer pieces of the text until its part fits.
  std::vector<std::string> messages;
  for (std::size_t count = MAX_PHONE_PIECES; count > 0; --count) {
    messages = split_answer(first_pieces(pieces, count));
    if (messages.size() <= MAX_PHONE_PIECES) break;
  }
  return messages;
}

}  // namespace kestova
