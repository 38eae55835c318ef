#include "app/qr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestova {
namespace {

// The console lines turned back into modules: true where a half block is drawn (light).
std::vector<std::vector<bool>> lines_to_modules(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  for (const auto& line : lines) {
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false);
        ++i;
        continue;
      }
      const std::string ch = line.substr(i, 3);
      if (ch == "\u2588") {
        top.push_back(true), bottom.push_back(true);
      } else if (ch == "\u2580") {
        top.push_back(true), bottom.push_back(false);
      } else if (ch == "\u2584") {
        top.push_back(false), bottom.push_back(true);
      } else {
        throw std::runtime_error("unexpected character in a QR line");
      }
      i += 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// Writes the console lines as a picture, as a phone would see them: light half blocks white,
// blanks and the console around the code dark.
std::filesystem::path write_picture(const std::vector<std::string>& lines, const std::string& name) {
  const auto modules = lines_to_modules(lines);
  constexpr int SCALE = 3, MARGIN = 4;
  const int width = static_cast<int>(modules[0].size()) + 2 * MARGIN;
  const int height = static_cast<int>(modules.size()) + 2 * MARGIN;
  std::string pixels(static_cast<std::size_t>(width * SCALE) * static_cast<std::size_t>(height * SCALE), '\0');
  for (int y = 0; y < height * SCALE; ++y) {
    for (int x = 0; x < width * SCALE; ++x) {
      const int my = y / SCALE - MARGIN, mx = x / SCALE - MARGIN;
      const bool light = my >= 0 && mx >= 0 && my < static_cast<int>(modules.size()) &&
                         mx < static_cast<int>(modules[0].size()) && modules[my][mx];
      pixels[static_cast<std::size_t>(y) * width * SCALE + x] = light ? '\xff' : '\0';
    }
  }
  const auto path =
      std::filesystem::path(testing::TempDir()) / ("qr_" + std::to_string(getpid()) + "_" + name + ".pgm");
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << width * SCALE << ' ' << height * SCALE << "\n255\n" << pixels;
  return path;
}

// Runs zbarimg on the pictures and returns what it prints, the pictures removed.
std::string zbarimg(const std::string& options, const std::vector<std::filesystem::path>& pictures) {
  std::string command = "zbarimg -q " + options;
  for (const auto& p : pictures) command += " '" + p.string() + "'";
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run zbarimg");
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  pclose(pipe);
  for (const auto& p : pictures) std::filesystem::remove(p);
  return output;
}

// Decodes one code's console lines; the content comes back byte for byte.
std::string zbar_decode(const std::vector<std::string>& lines) {
  return zbarimg("--raw -Sbinary", {write_picture(lines, "one")});
}

std::string repeat_text(std::string_view unit, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += unit;
  text.resize(bytes);
  return text;
}

TEST(QrCapacity, MatchesTheByteCapacitiesOfTheStandard) {
  struct Case {
    int version;
    QrEcc ecc;
    int bytes;
  };
  const Case cases[] = {
      {1, QrEcc::L, 17},    {1, QrEcc::M, 14},    {1, QrEcc::Q, 11},    {1, QrEcc::H, 7},     {2, QrEcc::M, 26},
      {5, QrEcc::M, 84},    {5, QrEcc::L, 106},   {6, QrEcc::M, 106},   {9, QrEcc::M, 180},   {10, QrEcc::M, 213},
      {40, QrEcc::L, 2953}, {40, QrEcc::M, 2331}, {40, QrEcc::Q, 1663}, {40, QrEcc::H, 1273},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qr_capacity(c.version, c.ecc), c.bytes)
        << "version " << c.version << " level " << static_cast<int>(c.ecc);
  }
}

TEST(QrEncode, PicksTheSmallestVersionThatHoldsTheBytes) {
  for (int version = 1; version < 40; ++version) {
    const int capacity = qr_capacity(version, QrEcc::M);
    EXPECT_EQ(qr_encode(std::string(static_cast<std::size_t>(capacity), 'x')).version, version);
    EXPECT_EQ(qr_encode(std::string(static_cast<std::size_t>(capacity) + 1, 'x')).version, version + 1);
  }
  EXPECT_THROW(qr_encode(std::string(2332, 'x')), std::length_error);
}

TEST(QrRender, DrawsLightModulesAndAOneModuleBorderTwoRowsPerLine) {
  const QrCode code =
      qr_encode("https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=0123456789abcdef0123456789abcdef&bot_type=3");
  const auto lines = qr_render(code);
  ASSERT_EQ(static_cast<int>(lines.size()), (code.size + 3) / 2);
  const auto drawn = lines_to_modules(lines);
  const int side = code.size + 2;
  for (int y = 0; y < static_cast<int>(drawn.size()); ++y) {
    ASSERT_EQ(static_cast<int>(drawn[y].size()), side);
    for (int x = 0; x < side; ++x) {
      bool light;
      if (y >= side) {
        light = false;  // the half line below the code stays blank
      } else if (x == 0 || y == 0 || x == side - 1 || y == side - 1) {
        light = true;
      } else {
        light = !code.dark(x - 1, y - 1);
      }
      ASSERT_EQ(drawn[y][x], light) << "module " << x << "," << y;
    }
  }
}

TEST(QrDecode, RenderedLinesDecodeToTheirContent) {
  const std::string contents[] = {
      "https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=5d1c3f0a9b7e4c2d8f6a1b3c5e7d9f02&bot_type=3",
      "a",
      repeat_text("0123456789abcdefghijklmnopqrstuvwxyz-", 300),
      "请用微信扫描二维码，然后给机器人发一条消息：你好！",
  };
  for (const auto& content : contents) {
    EXPECT_EQ(zbar_decode(qr_render(qr_encode(content))), content);
  }
}

TEST(QrDecode, EveryVersionAndLevelDecodes) {
  // One zbarimg run for all 160 codes: it prints one line per decoded code, in file order.
  const QrEcc levels[] = {QrEcc::L, QrEcc::M, QrEcc::Q, QrEcc::H};
  std::vector<std::filesystem::path> pictures;
  std::string expected;
  for (const QrEcc ecc : levels) {
    for (int version = 1; version <= 40; ++version) {
      const std::string content = repeat_text("The quick brown fox jumps over the lazy dog 0123456789. ",
                                              static_cast<std::size_t>(qr_capacity(version, ecc)));
      const QrCode code = qr_encode(content, ecc);
      ASSERT_EQ(code.version, version);
      pictures.push_back(
          write_picture(qr_render(code), std::to_string(static_cast<int>(ecc)) + "_" + std::to_string(version)));
      expected += content + "\n";
    }
  }
  const std::string decoded = zbarimg("--raw", pictures);
  EXPECT_EQ(std::count(decoded.begin(), decoded.end(), '\n'), 160);
  EXPECT_TRUE(decoded == expected);  // the texts are too long to be worth printing
}

// A terminal's colours as grey levels: its own foreground and background, and the two ANSI colours
// the code names, black and bright white, as the theme shows them.
struct Theme {
  const char* name;
  std::uint8_t fg, bg, black, bright_white;
};

const Theme LIGHT{"light", 0, 255, 0, 255};
const Theme DARK{"dark", 220, 24, 0, 255};
// Solarized light: black is a dark blue-grey, bright white the cream of the background.
const Theme SOLARIZED_LIGHT{"solarized light", 101, 246, 40, 246};
// A dark theme whose black is its background.
const Theme BLACK_IS_BACKGROUND{"dark, black as the background", 200, 30, 30, 240};
// A console as the plain characters assume it: light blocks on a dark ground.
const Theme CONSOLE{"console", 255, 0, 0, 255};

// Returns the grey level of the colour one SGR parameter names; false for a parameter that sets
// no colour of this plane.
bool sgr_colour(int n, bool background, const Theme& theme, std::uint8_t& grey) {
  const int base = background ? 40 : 30;
  if (n == base) return grey = theme.black, true;
  if (n == base + 60 + 7) return grey = theme.bright_white, true;
  if (n == base + 9) return grey = background ? theme.bg : theme.fg, true;
  if ((n > base && n <= base + 7) || (n >= base + 60 && n < base + 67))
    throw std::runtime_error("a colour the test does not model");
  return false;
}

// Writes console lines as a picture of the terminal that shows them under theme: colour sequences
// applied, every block block_cells cells and a space one, a cell twice as tall as wide, the
// terminal's background around them.
std::filesystem::path terminal_picture(const std::vector<std::string>& lines, int block_cells, const Theme& theme,
                                       const std::string& name) {
  struct Cell {
    std::uint8_t top, bottom;
  };
  std::vector<std::vector<Cell>> rows;
  for (const auto& line : lines) {
    std::uint8_t fg = theme.fg, bg = theme.bg;
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < line.size();) {
      if (line.compare(i, 2, "\x1b[") == 0) {
        const std::size_t end = line.find('m', i);
        if (end == std::string::npos) throw std::runtime_error("an unfinished escape sequence");
        std::string params = line.substr(i + 2, end - i - 2);
        for (std::size_t at = 0; at <= params.size();) {
          std::size_t semi = params.find(';', at);
          if (semi == std::string::npos) semi = params.size();
          const int n = semi > at ? std::stoi(params.substr(at, semi - at)) : 0;
          if (n == 0) fg = theme.fg, bg = theme.bg;
          else if (!sgr_colour(n, false, theme, fg) && !sgr_colour(n, true, theme, bg))
            throw std::runtime_error("SGR " + std::to_string(n));
          at = semi + 1;
        }
        i = end + 1;
        continue;
      }
      if (line[i] == ' ') {
        cells.push_back({bg, bg});
        ++i;
        continue;
      }
      const std::string ch = line.substr(i, 3);
      Cell cell{};
      if (ch == "\u2588") cell = {fg, fg};
      else if (ch == "\u2580") cell = {fg, bg};
      else if (ch == "\u2584") cell = {bg, fg};
      else throw std::runtime_error("unexpected character in a QR line");
      for (int k = 0; k < block_cells; ++k) cells.push_back(cell);
      i += 3;
    }
    rows.push_back(cells);
  }
  constexpr int CELL_WIDTH = 3, HALF = 3, MARGIN = 8;
  std::size_t widest = 0;
  for (const auto& r : rows) widest = std::max(widest, r.size());
  const int width = (static_cast<int>(widest) + 2 * MARGIN) * CELL_WIDTH;
  const int height = (static_cast<int>(rows.size()) + 2 * MARGIN) * 2 * HALF;
  std::string pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), static_cast<char>(theme.bg));
  for (int y = 0; y < height; ++y) {
    const int row = y / (2 * HALF) - MARGIN;
    const bool top = y % (2 * HALF) < HALF;
    if (row < 0 || row >= static_cast<int>(rows.size())) continue;
    for (int x = 0; x < width; ++x) {
      const int col = x / CELL_WIDTH - MARGIN;
      if (col < 0 || col >= static_cast<int>(rows[row].size())) continue;
      const Cell& c = rows[row][col];
      pixels[static_cast<std::size_t>(y) * width + x] = static_cast<char>(top ? c.top : c.bottom);
    }
  }
  const auto path =
      std::filesystem::path(testing::TempDir()) / ("qr_" + std::to_string(getpid()) + "_" + name + ".pgm");
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << width << ' ' << height << "\n255\n" << pixels;
  return path;
}

const char* const LOGIN_CONTENT =
    "https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=5d1c3f0a9b7e4c2d8f6a1b3c5e7d9f02&bot_type=3";

TEST(QrRenderTall, DrawsOneLinePerModuleRowWithAFullBlockPerLightModuleAndTwoSpacesPerDarkOne) {
  const QrCode code = qr_encode(LOGIN_CONTENT);
  const auto lines = qr_render_tall(code);
  const int side = code.size + 2;
  ASSERT_EQ(static_cast<int>(lines.size()), side);
  for (int y = 0; y < side; ++y) {
    std::string expected;
    for (int x = 0; x < side; ++x) {
      const bool border = x == 0 || y == 0 || x == side - 1 || y == side - 1;
      expected += border || !code.dark(x - 1, y - 1) ? "\u2588" : "  ";
    }
    ASSERT_EQ(lines[static_cast<std::size_t>(y)], expected) << "row " << y;
  }
}

TEST(QrConsoleLines, PicksTheFormByTheProbedCellWidthMakesRoomAndScansInTheConsoleItWasMadeFor) {
  struct Case {
    const char* console;
    int probed;  // what the probe says; -1: the probe fails
    bool tall;
    bool room;
  };
  const Case cases[] = {
      {"a pipe or a file", 0, false, false},
      {"Windows Terminal, one cell per block", 1, false, true},
      {"conhost with 新宋体, two cells per block", 2, true, true},
      {"a width the probe cannot name", 3, false, false},
      {"a probe that fails", -1, false, false},
  };
  const QrCode code = qr_encode(LOGIN_CONTENT);
  ASSERT_EQ(code.version, 6);  // the size of the real login codes
  const int side = code.size + 2;
  for (const auto& c : cases) {
    std::vector<std::pair<int, int>> rooms;
    QrConsole console;
    console.block_cells = [&c]() -> int {
      if (c.probed < 0) throw std::runtime_error("no console");
      return c.probed;
    };
    console.make_room = [&rooms](int columns, int rows) { rooms.emplace_back(columns, rows); };
    const auto lines = qr_console_lines(code, console);
    EXPECT_EQ(lines, c.tall ? qr_render_tall(code) : qr_render(code)) << c.console;
    std::vector<std::pair<int, int>> expected_rooms;
    if (c.room)
      expected_rooms.emplace_back(QR_MARGIN_COLUMNS + side * c.probed, QR_MARGIN_ROWS + static_cast<int>(lines.size()));
    EXPECT_EQ(rooms, expected_rooms) << c.console;
    // Drawn by the console it was made for (a one-cell console where the probe could not tell).
    const int cells = c.probed == 2 ? 2 : 1;
    EXPECT_EQ(zbarimg("--raw -Sbinary", {terminal_picture(lines, cells, CONSOLE, "console")}), LOGIN_CONTENT)
        << c.console;
  }
  // A version-6 code in the tall form needs 45 rows and 110 columns.
  QrConsole tall{[] { return 2; }, nullptr, nullptr};
  std::vector<std::pair<int, int>> rooms;
  tall.make_room = [&rooms](int columns, int rows) { rooms.emplace_back(columns, rows); };
  qr_console_lines(code, tall);
  EXPECT_EQ(rooms, (std::vector<std::pair<int, int>>{{110, 45}}));
}

TEST(QrConsoleLines, HalfBlocksInAConsoleThatDrawsBlocksTwoCellsWideDoNotScanTheTallFormDoes) {
  // The fault the tall form is for: spaces stay one cell wide, so the rows come out ragged.
  const QrCode code = qr_encode(LOGIN_CONTENT);
  EXPECT_EQ(zbarimg("--raw -Sbinary", {terminal_picture(qr_render(code), 2, CONSOLE, "ragged")}), "");
  EXPECT_EQ(zbarimg("--raw -Sbinary", {terminal_picture(qr_render_tall(code), 2, CONSOLE, "tall")}), LOGIN_CONTENT);
}

// A console whose probe gives cells, and that is or is not a terminal.
QrConsole fake_console(int cells, bool terminal) {
  return {[cells] { return cells; }, [](int, int) {}, [terminal] { return terminal; }};
}

TEST(QrConsoleLines, InATerminalScanOnALightAndADarkThemeInBothForms) {
  const QrCode code = qr_encode(LOGIN_CONTENT);
  for (const int cells : {0, 1, 2}) {
    const auto lines = qr_console_lines(code, fake_console(cells, true));
    for (const auto& line : lines) {
      ASSERT_TRUE(line.starts_with(QR_COLOURS_ON) && line.ends_with(QR_COLOURS_OFF)) << "cells " << cells;
    }
    for (const Theme& theme : {LIGHT, DARK, SOLARIZED_LIGHT, BLACK_IS_BACKGROUND}) {
      EXPECT_EQ(zbarimg("--raw -Sbinary", {terminal_picture(lines, cells == 2 ? 2 : 1, theme, "themed")}),
                LOGIN_CONTENT)
          << theme.name << ", " << cells << " cells per block";
    }
  }
}

TEST(QrConsoleLines, WithoutColoursALightThemeShowsTheCodeInvertedAndItDoesNotScan) {
  // The fault the colours are for: the light modules drawn in a dark foreground.
  const QrCode code = qr_encode(LOGIN_CONTENT);
  const auto plain = qr_console_lines(code, fake_console(0, false));
  EXPECT_EQ(zbarimg("--raw -Sbinary", {terminal_picture(plain, 1, LIGHT, "inverted")}), "");
  EXPECT_EQ(zbarimg("--raw -Sbinary", {terminal_picture(plain, 1, DARK, "plain_dark")}), LOGIN_CONTENT);
}

TEST(QrConsoleLines, APipeOrAFileKeepsThePlainCharacters) {
  const QrCode code = qr_encode(LOGIN_CONTENT);
  EXPECT_EQ(qr_console_lines(code, fake_console(0, false)), qr_render(code));
  EXPECT_EQ(qr_console_lines(code, fake_console(2, false)), qr_render_tall(code));
  QrConsole failing = fake_console(0, true);
  failing.is_terminal = []() -> bool { throw std::runtime_error("no terminal"); };
  EXPECT_EQ(qr_console_lines(code, failing), qr_render(code));
}

TEST(QrDecode, TheTallFormOfEveryVersionDecodesInATwoCellConsole) {
  std::vector<std::filesystem::path> pictures;
  std::string expected;
  for (int version = 1; version <= 40; version += 3) {
    const std::string content =
        repeat_text("Kestova QR login 0123456789 ", static_cast<std::size_t>(qr_capacity(version, QrEcc::M)));
    const QrCode code = qr_encode(content, QrEcc::M);
    ASSERT_EQ(code.version, version);
    pictures.push_back(terminal_picture(qr_render_tall(code), 2, CONSOLE, "tall_" + std::to_string(version)));
    expected += content + "\n";
  }
  const std::string decoded = zbarimg("--raw", pictures);
  EXPECT_TRUE(decoded == expected) << decoded.size() << " bytes decoded of " << expected.size();
}

}  // namespace
}  // namespace kestova
