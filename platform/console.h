// The console: raw output, one line of input, and the UTF-8 set-up Windows needs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestova {

// A progress reporter: takes one message (the console log, or a test's recorder).
using LogFn = std::function<void(const std::string&)>;

namespace platform {

// Writes bytes to standard output with one write call and flushes; returns false on any failure.
// On a Windows console, the colour sequences ESC [ ... m (SGR: 0, 30-37, 39, 40-47, 49, 90-97,
// 100-107) become console attributes.
// Never throws, so lines written by several threads never mix inside a line. Blocks as long as
// the console does (a QuickEdit selection, a full pipe): the console log calls it from a writer
// thread of its own.
bool console_write(std::string_view bytes);

// Reads one line from standard input into line; returns false at end of input, on an error or
// when the user interrupts the wait with Ctrl+C.
bool console_read_line(std::string& line);

// Sets the console's output and input code pages to UTF-8 where the system has code pages;
// failures are ignored.
void console_set_utf8();

// Tells whether standard output is a terminal that takes colours: ANSI escape sequences on POSIX
// (not a terminal that calls itself dumb), a console whose attributes console_write sets from the
// same sequences on Windows. False for a pipe or a file.
bool console_is_terminal();

// Returns how many cells the console of standard output gives one full block (U+2588): 1 or 2;
// 0 when standard output is no console or the console cannot tell. Leaves nothing on screen.
// Draws the block and reads the cursor: on POSIX through a cursor-position report, asked only
// when standard input and output are a terminal, that may take up to a fifth of a second; call it
// while no other thread writes to the console.
int console_block_cells();

// Grows the console of standard output so that columns x rows cells are visible at once, as far as
// the screen allows; does nothing where output is no console or the console cannot be resized.
void console_make_room(int columns, int rows);

// Brings the console window back when it is minimised and flashes its taskbar button, so that a
// code drawn there is seen; does nothing where the console has no window of its own.
void console_call_attention();

// Runs last once, on a thread of its own, when the user ends the run with Ctrl+C (or closes the
// console window on Windows); the process ends after it. Call once, after the start-up.
void console_on_interrupt(std::function<void()> last);

}  // namespace platform
}  // namespace kestova
