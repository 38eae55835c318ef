// Long answers cut into messages that WeChat shows whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestova {

// Longest message of an answer, in UTF-16 code units (a character each, two for one beyond the
// Basic Multilingual Plane), its "(i/n)" marker and any fence lines added at a cut included. The
// service accepts texts of several thousand characters but WeChat cuts them off past about 2,000;
// whether it counts characters or UTF-16 units is not known, so both are kept within this.
inline constexpr std::size_t ANSWER_PIECE_CHARS = 1800;
// Room every piece leaves free for the line the bot adds to an answer's last message when the
// allowance runs low ("\n\n" + KEEP_WRITING_TEXT in wechat/outbox.h, 18 units), so that the message
// with it still holds at most ANSWER_PIECE_CHARS.
inline constexpr std::size_t PIECE_ROOM_FOR_BOT = 40;

// One message of an answer: head + body + tail.
struct AnswerPiece {
  std::string head;  // "(i/n)\n", then the line that reopens a code fence the previous piece cut, or
                     // the header and delimiter rows of a table it cut
  std::string body;  // the answer's own text
  std::string tail;  // the line that closes a code fence cut at the piece's end
  std::string text() const { return head + body + tail; }
};

// Counts the UTF-16 code units of text (an invalid byte counts one).
std::size_t message_units(std::string_view text);

// Cuts text into pieces of at most limit units each, head and tail included: at a paragraph end
// or the edge of a code block, else a line end outside code, else a line end inside code (a blank
// line first), else a sentence end, else at the limit; a cut in the latter half of a piece is
// preferred over a better kind of cut earlier; a line longer than a piece is cut after a space or a
// comma where it has one. A cut inside a code fence closes the fence and reopens it, with its
// language and indentation, in the next piece; a cut inside a table repeats its header and
// delimiter rows in the next piece; no piece ends on a lead-in line ("数据如下：") when it can hold
// more. The marker stays outside fences. A text that fits comes back as one piece without a
// marker. The bodies joined give the text exactly.
std::vector<AnswerPiece> split_answer_pieces(std::string_view text,
                                             std::size_t limit = ANSWER_PIECE_CHARS - PIECE_ROOM_FOR_BOT);

// Returns the messages of split_answer_pieces.
std::vector<std::string> split_answer(std::string_view text,
                                      std::size_t limit = ANSWER_PIECE_CHARS - PIECE_ROOM_FOR_BOT);

}  // namespace kestova
