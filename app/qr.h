// QR codes for the console: a byte-mode encoder and two renderers, one that draws two module rows
// per line with half-block characters and one that draws one module row per line, each module
// two cells wide, for consoles that draw block characters two cells wide.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestova {

// Error-correction level: about 7, 15, 25 and 30 % of the codewords can be restored.
enum class QrEcc { L, M, Q, H };

struct QrCode {
  int version = 0;  // 1 to 40
  int size = 0;     // modules per side: 17 + 4 * version
  int mask = 0;     // 0 to 7
  QrEcc ecc = QrEcc::M;
  std::vector<std::uint8_t> modules;  // size * size, row by row, 1 for a dark module

  bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y) * size + x] != 0; }
};

// Returns how many bytes a version holds in byte mode at ecc.
int qr_capacity(int version, QrEcc ecc);

// Encodes bytes in byte mode into the smallest version that holds them at ecc, with the mask of
// the lowest penalty; throws std::length_error when they do not fit into version 40.
QrCode qr_encode(std::string_view bytes, QrEcc ecc = QrEcc::M);

// Renders code for a dark console: a one-module border, colours inverted (light modules and the
// border drawn, dark modules blank), two module rows per line with half blocks; no line breaks.
std::vector<std::string> qr_render(const QrCode& code);

// Renders code as qr_render does, but one module row per line and each module one full block
// (light) or two spaces (dark): square modules in a console that draws the block two cells wide.
std::vector<std::string> qr_render_tall(const QrCode& code);

// Room the console needs around a code's own cells: the log's time stamp and the two-space indent
// in front of every line, the heading above it and the cursor's line below.
inline constexpr int QR_MARGIN_COLUMNS = 24;
inline constexpr int QR_MARGIN_ROWS = 2;

// Colours around each line of a code drawn in a terminal: bright white on black, the colours the
// half blocks assume, so that the code shows dark on light whatever the terminal's own colours
// (a light profile would otherwise show it inverted). Reset before the line ends, so that no
// colour runs on into the rest of the line.
inline constexpr const char* QR_COLOURS_ON = "\x1b[97;40m";
inline constexpr const char* QR_COLOURS_OFF = "\x1b[0m";

// The console a code is shown in.
struct QrConsole {
  // Cells the console gives one full block (U+2588): 1 or 2; 0 when output is no console.
  std::function<int()> block_cells;
  // Grows the console so that columns x rows cells are visible at once, where it can.
  std::function<void(int columns, int rows)> make_room;
  // True when output is a terminal that takes colours; false for a pipe or a file.
  std::function<bool()> is_terminal;
};

// Longest wait for the log's queued lines before the console is asked how wide it draws a block.
inline constexpr double QR_PROBE_FLUSH_S = 1.0;

// Returns the console of standard output; asking it how wide it draws a block writes the log's
// queued lines first.
QrConsole qr_standard_console();

// Renders code for console: the tall form where a block takes two cells, the half-block form
// everywhere else (a one-cell console, a pipe, a file); each line between the QR colours in a
// terminal, the characters alone in a pipe or a file; makes room for the whole code first when
// output is a console.
std::vector<std::string> qr_console_lines(const QrCode& code, const QrConsole& console = qr_standard_console());

}  // namespace kestova
