// The lines the phone gets in place of an answer, or at the end of one that is too long for it:
// what failed and the one thing to do, or where the rest of the answer stands.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kestova {

// The stage of a press or a follow-up that failed before there was an answer.
enum class FailedStage { capture, model };

// Pieces of one answer that go to the phone at most: a longer answer would take many allowances
// and hold every later answer behind it.
inline constexpr std::size_t MAX_PHONE_PIECES = 8;
inline constexpr const char* REST_ON_COMPUTER_TEXT = "（解答较长，其余部分请在电脑上查看）";
// Longest reason the failure line gives, in characters.
inline constexpr std::size_t FAILURE_REASON_CHARS = 60;

// Returns the line that tells the phone a press or follow-up got no answer: what failed and what
// to do, e.g. "❌ 这次没能得到解答：API Key 无效或已过期，请检查 VLM_API_KEY（详情见电脑）". It
// carries only the program's own advice: never a service's reply, so never an answer or a key.
std::string failure_line(FailedStage stage, const std::exception& error, const std::string& hotkey);

// Returns the messages of the first part of a text that takes more than MAX_PHONE_PIECES: as
// much as fills MAX_PHONE_PIECES messages, a code block cut there closed, the last message ending
// in REST_ON_COMPUTER_TEXT.
std::vector<std::string> first_part_messages(std::string_view text);

}  // namespace kestova
