// Lanczos resampling of RGB images, in agreement with Pillow's Image.LANCZOS up to rounding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/screen.h"

namespace kestova {

// Scales one image to a fixed size band by band of output rows, so that a caller can use each
// band as it comes (a PNG piece, say) without the whole scaled image ever existing. Keeps a
// reference to the image.
class LanczosScaler {
 public:
  // Throws std::invalid_argument for a target without pixels or an image whose bytes do not match
  // its size.
  LanczosScaler(const platform::RgbImage& image, int width, int height);

  // Writes output rows [y0, y1) as packed RGB, row y at out + (y - y0) * stride. Safe from many
  // threads at once.
  void scale_rows(int y0, int y1, std::uint8_t* out, std::size_t stride) const;

  // For each output position: the first of `count` consecutive source positions and their weights.
  struct Taps {
    int count = 0;
    std::vector<int> first;
    std::vector<std::int16_t> weights;  // count per output position
  };

 private:
  const platform::RgbImage& image_;
  int width_;
  Taps horizontal_;
  Taps vertical_;
};

// Resizes image to width x height with a Lanczos filter (a = 3) widened by the downscale factor,
// horizontally first, rows spread over the machine's cores; throws std::invalid_argument for a
// target without pixels or an image whose bytes do not match its size.
platform::RgbImage resize_lanczos(const platform::RgbImage& image, int width, int height);

}  // namespace kestova
