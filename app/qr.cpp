#include "app/qr.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "app/console.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace kestova {

namespace {

// Error-correction codewords per block, by level (L, M, Q, H) and version (index 0 unused).
constexpr std::array<std::array<std::int8_t, 41>, 4> ECC_PER_BLOCK{{
    {-1, 7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {-1, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
}};

// Number of error-correction blocks, by level and version.
constexpr std::array<std::array<std::int8_t, 41>, 4> BLOCKS{{
    {-1, 1, 1, 1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7, 8,
     8,  9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {-1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {-1, 1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {-1, 1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
}};

// The two format bits that name each level in the format information.
constexpr std::array<int, 4> FORMAT_BITS{1, 0, 3, 2};

int level(QrEcc ecc) { return static_cast<int>(ecc); }

// Returns the number of modules of a version that carry codewords (remainder bits included).
int raw_data_modules(int version) {
  int n = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const int align = version / 7 + 2;
    n -= (25 * align - 10) * align - 55;
    if (version >= 7) n -= 36;
  }
  return n;
}

int data_codewords(int version, QrEcc ecc) {
  return raw_data_modules(version) / 8 - ECC_PER_BLOCK[level(ecc)][version] * BLOCKS[level(ecc)][version];
}

std::vector<int> alignment_positions(int version) {
  if (version == 1) return {};
  const int size = 17 + 4 * version;
  const int count = version / 7 + 2;
  // NOTE: version 32 is the one whose spacing the rounding rule misses.
  const int step = version == 32 ? 26 : (version * 4 + count * 2 + 1) / (count * 2 - 2) * 2;
  std::vector<int> positions(static_cast<std::size_t>(count));
  positions[0] = 6;
  for (int i = count - 1, pos = size - 7; i >= 1; --i, pos -= step) positions[static_cast<std::size_t>(i)] = pos;
  return positions;
}

// GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1.
std::uint8_t gf_multiply(std::uint8_t a, std::uint8_t b) {
  unsigned r = 0;
  for (int i = 7; i >= 0; --i) {
    r = (r << 1) ^ ((r >> 7) * 0x11D);
    r ^= ((b >> i) & 1u) * a;
  }
  return static_cast<std::uint8_t>(r);
}

// Returns the generator polynomial of degree n (leading 1 left out), roots alpha^0 .. alpha^(n-1).
std::vector<std::uint8_t> rs_generator(int n) {
  std::vector<std::uint8_t> g(static_cast<std::size_t>(n), 0);
  g.back() = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < g.size(); ++j) {
      g[j] = gf_multiply(g[j], root);
      if (j + 1 < g.size()) g[j] ^= g[j + 1];
    }
    root = gf_multiply(root, 0x02);
  }
  return g;
}

std::vector<std::uint8_t> rs_remainder(const std::uint8_t* data, int len, const std::vector<std::uint8_t>& g) {
  std::vector<std::uint8_t> r(g.size(), 0);
  for (int i = 0; i < len; ++i) {
    const std::uint8_t factor = data[i] ^ r[0];
    r.erase(r.begin());
    r.push_back(0);
    for (std::size_t j = 0; j < r.size(); ++j) r[j] ^= gf_multiply(g[j], factor);
  }
  return r;
}

// Builds the data codewords: mode, count, bytes, terminator and pad bytes.
std::vector<std::uint8_t> data_bits(std::string_view bytes, int version, int capacity) {
  std::vector<bool> bits;
  auto put = [&bits](unsigned value, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back(((value >> i) & 1u) != 0);
  };
  put(0x4, 4);
  put(static_cast<unsigned>(bytes.size()), version <= 9 ? 8 : 16);
  for (char c : bytes) put(static_cast<unsigned char>(c), 8);
  const std::size_t capacity_bits = static_cast<std::size_t>(capacity) * 8;
  put(0, static_cast<int>(std::min<std::size_t>(4, capacity_bits - bits.size())));
  while (bits.size() % 8 != 0) bits.push_back(false);
  std::vector<std::uint8_t> words;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t w = 0;
    for (std::size_t k = 0; k < 8; ++k) w = static_cast<std::uint8_t>((w << 1) | bits[i + k]);
    words.push_back(w);
  }
  for (std::uint8_t pad = 0xEC; words.size() < static_cast<std::size_t>(capacity); pad ^= 0xEC ^ 0x11)
    words.push_back(pad);
  return words;
}

// Splits the data into blocks, appends each block's error correction and interleaves them.
std::vector<std::uint8_t> interleave(const std::vector<std::uint8_t>& data, int version, QrEcc ecc) {
  const int blocks = BLOCKS[level(ecc)][version];
  const int ecc_len = ECC_PER_BLOCK[level(ecc)][version];
  const int raw = raw_data_modules(version) / 8;
  const int short_blocks = blocks - raw % blocks;
  const int short_len = raw / blocks;  // data plus error correction of a short block
  const auto g = rs_generator(ecc_len);

  std::vector<std::vector<std::uint8_t>> data_blocks, ecc_blocks;
  for (int b = 0, k = 0; b < blocks; ++b) {
    const int len = short_len - ecc_len + (b < short_blocks ? 0 : 1);
    data_blocks.emplace_back(data.begin() + k, data.begin() + k + len);
    ecc_blocks.push_back(rs_remainder(data.data() + k, len, g));
    k += len;
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(raw));
  for (std::size_t i = 0; i <= static_cast<std::size_t>(short_len - ecc_len); ++i) {
    for (const auto& block : data_blocks) {
      if (i < block.size()) out.push_back(block[i]);
    }
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(ecc_len); ++i) {
    for (const auto& block : ecc_blocks) out.push_back(block[i]);
  }
  return out;
}

bool mask_bit(int mask, int x, int y) {
  switch (mask) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (x / 3 + y / 2) % 2 == 0;
    case 5: return x * y % 2 + x * y % 3 == 0;
    case 6: return (x * y % 2 + x * y % 3) % 2 == 0;
    default: return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

class Matrix {
 public:
  explicit Matrix(int version) : version_(version), size_(17 + 4 * version), dark_(cells(), 0), function_(cells(), 0) {}

  int size() const { return size_; }
  bool dark(int x, int y) const { return dark_[index(x, y)] != 0; }
  std::vector<std::uint8_t>& modules() { return dark_; }

  void draw_function_patterns() {
    for (int i = 0; i < size_; ++i) {
      set_function(6, i, i % 2 == 0);
      set_function(i, 6, i % 2 == 0);
    }
    draw_finder(3, 3);
    draw_finder(size_ - 4, 3);
    draw_finder(3, size_ - 4);
    const auto positions = alignment_positions(version_);
    const std::size_t n = positions.size();
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        const bool on_finder = (i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0);
        if (!on_finder) draw_alignment(positions[i], positions[j]);
      }
    }
    draw_format(QrEcc::M, 0);  // reserves the area; the real bits follow with the mask
    draw_version();
  }

  // Writes the codewords along the two-column zigzag, skipping function modules.
  void place(const std::vector<std::uint8_t>& codewords) {
    std::size_t i = 0;
    const std::size_t total = codewords.size() * 8;
    for (int right = size_ - 1; right >= 1; right -= 2) {
      if (right == 6) right = 5;  // the vertical timing pattern
      const bool upward = ((right + 1) & 2) == 0;
      for (int vert = 0; vert < size_; ++vert) {
        const int y = upward ? size_ - 1 - vert : vert;
        for (int j = 0; j < 2; ++j) {
          const int x = right - j;
          if (function_[index(x, y)] || i >= total) continue;
          dark_[index(x, y)] = (codewords[i >> 3] >> (7 - (i & 7))) & 1;
          ++i;
        }
      }
    }
  }

  void apply_mask(int mask) {
    for (int y = 0; y < size_; ++y) {
      for (int x = 0; x < size_; ++x) {
        if (!function_[index(x, y)] && mask_bit(mask, x, y)) dark_[index(x, y)] ^= 1;
      }
    }
  }

  void draw_format(QrEcc ecc, int mask) {
    const int data = FORMAT_BITS[level(ecc)] << 3 | mask;
    int rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    const int bits = (data << 10 | rem) ^ 0x5412;
    auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
    for (int i = 0; i <= 5; ++i) set_function(8, i, bit(i));
    set_function(8, 7, bit(6));
    set_function(8, 8, bit(7));
    set_function(7, 8, bit(8));
    for (int i = 9; i < 15; ++i) set_function(14 - i, 8, bit(i));
    for (int i = 0; i < 8; ++i) set_function(size_ - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i) set_function(8, size_ - 15 + i, bit(i));
    set_function(8, size_ - 8, true);  // the dark module
  }

  // Scores the symbol by the four penalty rules; the lowest score wins.
  long penalty() const {
    long score = 0;
    // One row or column at a time, with four light modules on each side: outside is light.
    std::vector<std::uint8_t> line(static_cast<std::size_t>(size_) + 8, 0);
    for (int pass = 0; pass < 2; ++pass) {
      for (int a = 0; a < size_; ++a) {
        for (int b = 0; b < size_; ++b)
          line[static_cast<std::size_t>(b) + 4] = pass == 0 ? dark_[index(b, a)] : dark_[index(a, b)];
        int run = 1;
        for (int b = 1; b <= size_; ++b) {
          if (b < size_ && line[static_cast<std::size_t>(b) + 4] == line[static_cast<std::size_t>(b) + 3]) {
            ++run;
            continue;
          }
          if (run >= 5) score += 3 + (run - 5);
          run = 1;
        }
        // 1:1:3:1:1 finder-like runs with four light modules before (0x05D) or after (0x5D0).
        unsigned window = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
          window = ((window << 1) | line[i]) & 0x7FF;
          if (i >= 10 && (window == 0x05D || window == 0x5D0)) score += 40;
        }
      }
    }
    long dark_count = 0;
    for (int y = 0; y < size_; ++y) {
      for (int x = 0; x < size_; ++x) {
        const std::uint8_t c = dark_[index(x, y)];
        dark_count += c;
        if (x + 1 < size_ && y + 1 < size_ && c == dark_[index(x + 1, y)] && c == dark_[index(x, y + 1)] &&
            c == dark_[index(x + 1, y + 1)]) {
          score += 3;
        }
      }
    }
    const long total = static_cast<long>(size_) * size_;
    score += std::labs(dark_count * 100 - total * 50) / (total * 5) * 10;
    return score;
  }

 private:
  std::size_t cells() const { return static_cast<std::size_t>(size_) * static_cast<std::size_t>(size_); }
  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y) * size_ + x; }

  void set_function(int x, int y, bool is_dark) {
    dark_[index(x, y)] = is_dark;
    function_[index(x, y)] = 1;
  }

  void draw_finder(int cx, int cy) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const int x = cx + dx, y = cy + dy;
        if (x < 0 || y < 0 || x >= size_ || y >= size_) continue;
        const int dist = std::max(std::abs(dx), std::abs(dy));
        set_function(x, y, dist != 2 && dist != 4);
      }
    }
  }

  void draw_alignment(int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) set_function(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
    }
  }

  void draw_version() {
    if (version_ < 7) return;
    int rem = version_;
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    const long bits = static_cast<long>(version_) << 12 | rem;
    for (int i = 0; i < 18; ++i) {
      const bool b = ((bits >> i) & 1) != 0;
      const int a = size_ - 11 + i % 3, c = i / 3;
      set_function(a, c, b);
      set_function(c, a, b);
    }
  }

  int version_;
  int size_;
  std::vector<std::uint8_t> dark_;
  std::vector<std::uint8_t> function_;
};

}  // namespace

int qr_capacity(int version, QrEcc ecc) {
  // Mode indicator and character count take 12 bits up to version 9, 20 bits above.
  return (data_codewords(version, ecc) * 8 - (version <= 9 ? 12 : 20)) / 8;
}

QrCode qr_encode(std::string_view bytes, QrEcc ecc) {
  int version = 1;
  while (bytes.size() > static_cast<std::size_t>(qr_capacity(version, ecc))) {
    if (++version > 40) throw std::length_error("text too long for a QR code");
  }
  const auto codewords = interleave(data_bits(bytes, version, data_codewords(version, ecc)), version, ecc);

  Matrix matrix(version);
  matrix.draw_function_patterns();
  matrix.place(codewords);
  int best_mask = 0;
  long best = std::numeric_limits<long>::max();
  for (int mask = 0; mask < 8; ++mask) {
    matrix.apply_mask(mask);
    matrix.draw_format(ecc, mask);
    const long score = matrix.penalty();
    if (score < best) best = score, best_mask = mask;
    matrix.apply_mask(mask);  // XOR again undoes it
  }
  matrix.apply_mask(best_mask);
  matrix.draw_format(ecc, best_mask);

  QrCode code;
  code.version = version;
  code.size = matrix.size();
  code.mask = best_mask;
  code.ecc = ecc;
  code.modules = std::move(matrix.modules());
  return code;
}

namespace {

// Tells whether a module of the bordered code is drawn: light modules and the one-module border
// are, rows past the border are not.
bool drawn(const QrCode& code, int x, int y) {
  const int side = code.size + 2;
  if (y >= side) return false;
  if (x == 0 || y == 0 || x == side - 1 || y == side - 1) return true;
  return !code.dark(x - 1, y - 1);
}

}  // namespace

std::vector<std::string> qr_render(const QrCode& code) {
  const int side = code.size + 2;
  auto light = [&code](int x, int y) { return drawn(code, x, y); };
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(side + 1) / 2);
  for (int y = 0; y < side; y += 2) {
    std::string line;
    line.reserve(static_cast<std::size_t>(side) * 3);
    for (int x = 0; x < side; ++x) {
      const bool top = light(x, y), bottom = light(x, y + 1);
      line += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> qr_render_tall(const QrCode& code) {
  const int side = code.size + 2;
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(side));
  for (int y = 0; y < side; ++y) {
    std::string line;
    line.reserve(static_cast<std::size_t>(side) * 3);
    for (int x = 0; x < side; ++x) line += drawn(code, x, y) ? "\u2588" : "  ";
    lines.push_back(std::move(line));
  }
  return lines;
}

QrConsole qr_standard_console() {
  const auto block_cells = [] {
    // The probe draws on the console itself: the log's lines queued before it go out first.
    console_flush(system_clock(), QR_PROBE_FLUSH_S);
    return platform::console_block_cells();
  };
  return {block_cells, platform::console_make_room, platform::console_is_terminal};
}

std::vector<std::string> qr_console_lines(const QrCode& code, const QrConsole& console) {
  int cells = 0;
  try {
    cells = console.block_cells ? console.block_cells() : 0;
  } catch (...) {
    cells = 0;
  }
  if (cells != 1 && cells != 2) cells = 0;  // no console, or one the probe cannot read: the half blocks
  // NOTE: a console that draws the block two cells wide draws a space one cell wide, so the half
  // blocks' rows would come out of different lengths; one block per module evens them out.
  auto lines = cells == 2 ? qr_render_tall(code) : qr_render(code);
  if (cells > 0 && console.make_room) {
    const int side = code.size + 2;
    try {
      console.make_room(QR_MARGIN_COLUMNS + side * (cells == 2 ? 2 : 1),
                        QR_MARGIN_ROWS + static_cast<int>(lines.size()));
    } catch (...) {
      // Room is a courtesy: the code is printed all the same.
    }
  }
  bool terminal = false;
  try {
    terminal = console.is_terminal && console.is_terminal();
  } catch (...) {
    terminal = false;
  }
  if (terminal) {
    for (auto& line : lines) line = QR_COLOURS_ON + line + QR_COLOURS_OFF;
  }
  return lines;
}

}  // namespace kestova
