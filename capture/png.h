// PNG files of 8-bit RGB images, written in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/screen.h"

namespace kestova {

// How each piece's rows are filtered before deflate.
enum class PngFilters {
  FILTER_SUB,  // Sub on every row: one pass, nothing to compare
  TRIALS,      // per row by least entropy, Sub on every row or None on every row, whichever packs best
};

// How hard the writer works for fewer bytes. Every effort writes the same pixels; only the bytes
// differ.
struct PngEffort {
  PngFilters filters = PngFilters::TRIALS;
  int level = 6;  // the deflate level of every piece (see deflate_piece)
  // When not 0, each piece the trials filtered is deflated at this level too and the smaller kept:
  // for a deflate whose levels each pack some pictures worse than the other (zlib's 3 and 6).
  int second_level = 0;
  bool operator==(const PngEffort&) const = default;
};

// Writes image as a PNG file (8-bit RGB, no alpha, not interlaced) and returns its bytes; the rows
// are filtered and compressed in pieces on the machine's cores. Throws std::invalid_argument for
// an image without pixels or whose bytes do not match its size.
std::string encode_png(const platform::RgbImage& image, const PngEffort& effort = {});

// Same, with the rows split into the given number of pieces (clamped to 1..height).
std::string encode_png(const platform::RgbImage& image, int pieces, const PngEffort& effort = {});

// Writes rows [row0, row1) of a picture as packed RGB, row y at out + (y - row0) * stride.
using PngRowSource = std::function<void(int row0, int row1, std::uint8_t* out, std::size_t stride)>;

// Writes a width x height picture whose rows come from rows, piece by piece as each is compressed,
// so that they need not exist all at once; the file is the one encode_png writes for the same
// pixels. rows is called from many threads at once. Throws std::invalid_argument for a size
// without pixels.
std::string encode_png(int width, int height, const PngRowSource& rows, const PngEffort& effort = {});

}  // namespace kestova
