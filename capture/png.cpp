#include "capture/png.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "capture/deflate.h"
#include "capture/parallel.h"

namespace kestova {

namespace {

// Pieces of about this much filtered data keep all cores busy and each piece's buffers small;
// every piece starts without history, so pieces are not made smaller (or more) than this.
constexpr std::size_t PIECE_BYTES = 512 * 1024;
constexpr int MAX_PIECES = 16;

void put_be32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

// Appends one chunk: length, type, data and the CRC-32 of type and data.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type, 4);
  out += data;
  put_be32(out, crc32(0, reinterpret_cast<const std::uint8_t*>(out.data() + start), out.size() - start));
}

// PNG filter types, as the filter byte of each row names them.
enum Filter : std::uint8_t { FILTER_NONE = 0, FILTER_SUB = 1, FILTER_UP = 2, FILTER_AVERAGE = 3, FILTER_PAETH = 4 };
constexpr int FILTERS = 5;

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Writes row filtered with f into out (bytes bytes, no filter byte); up is the row above or null.
void filter_row(Filter f, const std::uint8_t* row, const std::uint8_t* up, std::size_t bytes, std::uint8_t* out) {
  const std::size_t lead = std::min<std::size_t>(3, bytes);
  switch (f) {
    case FILTER_NONE: std::memcpy(out, row, bytes); return;
    case FILTER_SUB:
      for (std::size_t i = 0; i < lead; ++i) out[i] = row[i];
      for (std::size_t i = 3; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - 3]);
      return;
    case FILTER_UP:
      for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(row[i] - (up ? up[i] : 0));
      return;
    case FILTER_AVERAGE:
      for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<std::uint8_t>(row[i] - ((up ? up[i] : 0) >> 1));
      for (std::size_t i = 3; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - 3] + (up ? up[i] : 0)) >> 1));
      }
      return;
    case FILTER_PAETH:
      if (!up) {  // Paeth without a row above is Sub
        filter_row(FILTER_SUB, row, up, bytes, out);
        return;
      }
      for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<std::uint8_t>(row[i] - up[i]);
      for (std::size_t i = 3; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - 3], up[i], up[i - 3]));
      return;
  }
}

// The entropy of a row is estimated on every 16th byte, which meets all three channels in turn:
// a sixteenth of the work, and the same choice on nearly every row of a screenshot.
constexpr std::size_t SAMPLE_STEP = 16;

// Counts the bytes of row filtered with F at every SAMPLE_STEP-th position from 3 on (the first
// pixel is left out: it costs the same under every filter). up is the row above (null: zeros).
template <Filter F>
void count_sampled(const std::uint8_t* row, const std::uint8_t* up, std::size_t bytes,
                   std::array<std::uint32_t, 256>& counts) {
  for (std::size_t i = 3; i < bytes; i += SAMPLE_STEP) {
    const int a = row[i - 3];
    std::uint8_t v;
    if constexpr (F == FILTER_NONE) v = row[i];
    else if constexpr (F == FILTER_SUB) v = static_cast<std::uint8_t>(row[i] - a);
    else if constexpr (F == FILTER_UP) v = static_cast<std::uint8_t>(row[i] - up[i]);
    else if constexpr (F == FILTER_AVERAGE) v = static_cast<std::uint8_t>(row[i] - ((a + up[i]) >> 1));
    else v = static_cast<std::uint8_t>(row[i] - paeth(a, up[i], up[i - 3]));
    ++counts[v];
  }
}

// Returns n log2 n - the sum of c log2 c over the counts c: the order-0 entropy of n bytes in
// bits, times n, what a Huffman coder that saw only them would need. n is at most the table's size.
double entropy_bits(const std::array<std::uint32_t, 256>& counts, std::size_t n, const std::vector<float>& c_log_c) {
  double sum = 0.0;
  for (const std::uint32_t c : counts) sum += c_log_c[c];
  return c_log_c[n] - sum;
}

// Filters rows [0, count) of rows (bytes each) into out, each row with the filter whose output has
// the least entropy. The first row chooses between None and Sub only: the row above it belongs to
// another piece, which may not exist yet when the rows come from a source piece by piece. Returns
// the set of filters used, bit f for filter f.
unsigned filter_rows_by_entropy(const std::uint8_t* rows, int count, std::size_t bytes, std::uint8_t* out) {
  const std::size_t samples = bytes > 3 ? (bytes - 3 + SAMPLE_STEP - 1) / SAMPLE_STEP : 0;
  unsigned used = 0;
  thread_local std::vector<float> c_log_c;
  if (c_log_c.size() <= samples) {
    c_log_c.resize(samples + 1);
    for (std::size_t c = 1; c <= samples; ++c) c_log_c[c] = static_cast<float>(c * std::log2(static_cast<double>(c)));
  }
  for (int y = 0; y < count; ++y) {
    const std::uint8_t* row = rows + y * bytes;
    const std::uint8_t* up = y > 0 ? row - bytes : nullptr;
    int best = FILTER_SUB;
    double best_bits = 0.0;
    for (int f = 0; f < (up ? FILTERS : FILTER_UP); ++f) {
      std::array<std::uint32_t, 256> counts{};
      switch (f) {
        case FILTER_NONE: count_sampled<FILTER_NONE>(row, up, bytes, counts); break;
        case FILTER_SUB: count_sampled<FILTER_SUB>(row, up, bytes, counts); break;
        case FILTER_UP: count_sampled<FILTER_UP>(row, up, bytes, counts); break;
        case FILTER_AVERAGE: count_sampled<FILTER_AVERAGE>(row, up, bytes, counts); break;
        default: count_sampled<FILTER_PAETH>(row, up, bytes, counts); break;
      }
      const double bits = entropy_bits(counts, samples, c_log_c);
      // Ties go to Sub, which keeps repeated glyphs identical byte strings.
      if (f == 0 || bits < best_bits || (f == FILTER_SUB && bits <= best_bits)) {
        best = f;
        best_bits = bits;
      }
    }
    std::uint8_t* o = out + y * (bytes + 1);
    o[0] = static_cast<std::uint8_t>(best);
    filter_row(static_cast<Filter>(best), row, up, bytes, o + 1);
    used |= 1u << best;
  }
  return used;
}

// Filters rows [0, count) of rows with filter f (None or Sub, which need no row above) into out.
void filter_rows_with(Filter f, const std::uint8_t* rows, int count, std::size_t bytes, std::uint8_t* out) {
  for (int y = 0; y < count; ++y) {
    std::uint8_t* o = out + y * (bytes + 1);
    o[0] = f;
    filter_row(f, rows + y * bytes, nullptr, bytes, o + 1);
  }
}

// Rows sampled for the trials: the first BAND rows of every EVERY * BAND. A band is longer
// than deflate's 32 KiB window on pictures of 1400 pixels wide and more, so each packs about as it
// would in place, for a fraction of the work of deflating every row.
constexpr int BAND = 8, EVERY = 5;

// Returns the deflated size of the sampled rows of rows [0, count) filtered by write(row0, row1,
// out), which puts those rows, filtered, at out.
template <typename Write>
std::size_t sampled_deflated_size(int count, std::size_t stride, const Write& write) {
  thread_local ScratchBytes sample;
  std::uint8_t* const out = sample.get(stride * std::min(count, BAND * ((count + BAND * EVERY - 1) / (BAND * EVERY))));
  std::size_t size = 0;
  for (int y = 0; y < count; y += BAND * EVERY) {
    const int rows = std::min(BAND, count - y);
    write(y, y + rows, out + size);
    size += stride * rows;
  }
  return deflated_size(out, size);
}

// Returns the number of pieces for a picture of that size.
int default_pieces(int width, int height) {
  const std::size_t raw = (static_cast<std::size_t>(std::max(width, 0)) * 3 + 1) * std::max(height, 0);
  return static_cast<int>(std::clamp<std::size_t>(raw / PIECE_BYTES, 1, MAX_PIECES));
}

// Returns rows [row0, row1) of the picture as packed RGB, row after row; the pointer stays valid
// while the piece is encoded.
using RowsOf = std::function<const std::uint8_t*(int row0, int row1)>;

// Writes the PNG file of a width x height picture whose rows come from rows_of.
//
// With the trials, each piece is filtered three ways: per row with the filter of least entropy,
// with Sub on every row and with None on every row. No way wins everywhere: the entropy choice
// packs photos, tables and dark themes tighter, while text on a flat ground often packs tighter
// unfiltered or with Sub, which keep a glyph the same byte string wherever it stands. A deflate at
// the fastest level of a fifth of the rows ranks the three, and the winner alone is deflated at the
// effort's level. On slower links the bytes cost more than the trials: about a microsecond a byte
// at 10 Mbit/s. Without them (PngFilters::FILTER_SUB) each piece is filtered once, with Sub.
std::string write_png(int width, int height, int pieces, const PngEffort& effort, const RowsOf& rows_of) {
  pieces = std::clamp(pieces, 1, height);
  std::vector<std::string> packed(pieces);
  std::vector<std::uint32_t> sums(pieces);
  std::vector<std::size_t> sizes(pieces);
  const std::size_t bytes = static_cast<std::size_t>(width) * 3;
  run_parallel(pieces, [&](int p) {
    const int row0 = static_cast<int>(static_cast<long long>(height) * p / pieces);
    const int row1 = static_cast<int>(static_cast<long long>(height) * (p + 1) / pieces);
    const int count = row1 - row0;
    thread_local std::array<ScratchBytes, 2> scratch;
    const std::size_t size = (bytes + 1) * count;
    const std::uint8_t* const rows = rows_of(row0, row1);
    if (effort.filters == PngFilters::FILTER_SUB) {
      std::uint8_t* const way = scratch[1].get(size);
      filter_rows_with(FILTER_SUB, rows, count, bytes, way);
      sums[p] = adler32(1, way, size);
      sizes[p] = size;
      packed[p] = deflate_piece(way, size, p == pieces - 1, effort.level);
      return;
    }
    std::uint8_t* const by_entropy = scratch[0].get(size);
    const unsigned used = filter_rows_by_entropy(rows, count, bytes, by_entropy);
    const std::size_t stride = bytes + 1;
    // The entropy choice must win its trial by 5%: the thorough level finds more of the long
    // matches in rows filtered alike than the fastest one does.
    std::size_t least = sampled_deflated_size(count, stride,
                                              [&](int y0, int y1, std::uint8_t* out) {
                                                std::memcpy(out, by_entropy + stride * y0, stride * (y1 - y0));
                                              }) *
                        21 / 20;
    int winner = -1;  // the entropy choice
    for (const Filter f : {FILTER_SUB, FILTER_NONE}) {
      // A way that the entropy choice already took for every row needs no trial of its own.
      if (used == 1u << f) continue;
      const std::size_t trial = sampled_deflated_size(count, stride, [&](int y0, int y1, std::uint8_t* out) {
        filter_rows_with(f, rows + bytes * y0, y1 - y0, bytes, out);
      });
      if (trial < least) {
        least = trial;
        winner = f;
      }
    }
    const std::uint8_t* chosen = by_entropy;
    if (winner >= 0) {
      std::uint8_t* const way = scratch[1].get(size);
      filter_rows_with(static_cast<Filter>(winner), rows, count, bytes, way);
      chosen = way;
    }
    sums[p] = adler32(1, chosen, size);
    sizes[p] = size;
    packed[p] = deflate_piece(chosen, size, p == pieces - 1, effort.level);
    if (effort.second_level != 0) {
      // Each piece is a deflate stream of its own, so each may keep either level's.
      std::string other = deflate_piece(chosen, size, p == pieces - 1, effort.second_level);
      if (other.size() < packed[p].size()) packed[p] = std::move(other);
    }
  });
  std::uint32_t adler = sums[0];
  for (int p = 1; p < pieces; ++p) adler = adler32_combine(adler, sums[p], sizes[p]);

  std::size_t total = 8 + 3 * 12 + 13 + 6;
  for (const auto& piece : packed) total += piece.size() + 12;
  std::string png;
  png.reserve(total);
  png.append("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_be32(header, static_cast<std::uint32_t>(width));
  put_be32(header, static_cast<std::uint32_t>(height));
  header.append("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive filters, no interlace
  put_chunk(png, "IHDR", header);
  // One IDAT per piece: the zlib header goes before the first, the Adler-32 after the last.
  packed.front().insert(0, "\x78\x9c", 2);
  put_be32(packed.back(), adler);
  for (const auto& piece : packed) put_chunk(png, "IDAT", piece);
  put_chunk(png, "IEND", {});
  return png;
}

void check_image(const platform::RgbImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    throw std::invalid_argument("PNG: the image has no pixels or its bytes do not match its size");
  }
}

}  // namespace

std::string encode_png(const platform::RgbImage& image, const PngEffort& effort) {
  return encode_png(image, default_pieces(image.width, image.height), effort);
}

std::string encode_png(const platform::RgbImage& image, int pieces, const PngEffort& effort) {
  check_image(image);
  const std::size_t bytes = static_cast<std::size_t>(image.width) * 3;
  return write_png(image.width, image.height, pieces, effort,
                   [&](int row0, int) { return image.rgb.data() + row0 * bytes; });
}

std::string encode_png(int width, int height, const PngRowSource& rows, const PngEffort& effort) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("PNG: the picture has no pixels");
  const std::size_t bytes = static_cast<std::size_t>(width) * 3;
  return write_png(width, height, default_pieces(width, height), effort, [&](int row0, int row1) {
    thread_local ScratchBytes raw;
    std::uint8_t* const out = raw.get(bytes * (row1 - row0));
    rows(row0, row1, out, bytes);
    return static_cast<const std::uint8_t*>(out);
  });
}

}  // namespace kestova
