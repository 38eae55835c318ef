// The terminal's own word on how wide it draws a character, asked with a cursor-position report;
// kept apart from the console so that a test can put a pseudo-terminal in place of the user's.
#pragma once

#include <chrono>

namespace kestova::platform {

// How long a terminal may take to report the cursor: terminals answer within milliseconds, and a
// program that does not answer (a serial line, a terminal without the report) costs the user no
// more than this at the login.
inline constexpr std::chrono::milliseconds BLOCK_PROBE_WAIT{200};

// Returns how many cells the terminal on in and out draws one full block (U+2588) with: 1 or 2;
// 0 when either is no terminal, the terminal does not report the cursor within answer_within, or
// the block would wrap. Draws the block where the cursor stands and erases it again; the
// terminal's modes come back as they were however the probe ends, and Ctrl+C typed during it is
// raised again once they are back.
int terminal_block_cells(int in, int out, std::chrono::milliseconds answer_within = BLOCK_PROBE_WAIT);

}  // namespace kestova::platform
