// The PNG writer checked by an independent decoder: Pillow must read back exactly the pixels
// written, with every chunk's CRC and the zlib stream (pieces, joints, Adler-32) intact.
#include "capture/png.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

#include "capture/effort.h"
#include "tests/capture/pillow.h"

namespace kestova {
namespace {

using platform::RgbImage;
using testing::TempDir;

enum class Content { noise, gradient, noisy_top_flat_bottom, mixed_rows };

RgbImage make_image(int width, int height, Content content) {
  std::mt19937 random(static_cast<unsigned>(width * 131 + height));
  RgbImage image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < 3; ++k) {
        std::uint8_t v = 0;
        switch (content) {
          case Content::noise: v = static_cast<std::uint8_t>(random()); break;
          case Content::gradient: v = static_cast<std::uint8_t>(x * (k + 1) + y * 2); break;
          case Content::noisy_top_flat_bottom:
            v = y < height / 2 ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(0xF5 - k);
            break;
          case Content::mixed_rows:  // bands of rows that different filters pack best
            switch (y / 3 % 4) {
              case 0: v = static_cast<std::uint8_t>(x * x * (k + 3) + y); break;         // a row like the one above
              case 1: v = static_cast<std::uint8_t>(x * (k + 1) * 5); break;             // a ramp along the row
              case 2: v = static_cast<std::uint8_t>((x * 3 + y * 5) ^ (k * 40)); break;  // a plane sloping both ways
              default: v = static_cast<std::uint8_t>(random() % 8 + 100); break;         // noise on a flat ground
            }
            break;
        }
        image.rgb[(static_cast<std::size_t>(y) * width + x) * 3 + k] = v;
      }
    }
  }
  return image;
}

TEST(PngWriter, PillowDecodesExactlyThePixelsWritten) {
  struct Case {
    int width, height;
    Content content;
    int pieces;         // 0: the writer's own choice
    bool every_effort;  // also written with every strategy the capture may choose
  };
  const Case cases[] = {
      {1, 1, Content::noise, 0, true},
      {7, 5, Content::noise, 0, false},
      {300, 200, Content::gradient, 0, true},
      {10, 10, Content::gradient, 3, false},                  // pieces of uneven row counts
      {10, 4, Content::noise, 9, true},                       // more pieces asked than rows
      {1800, 400, Content::noisy_top_flat_bottom, 0, false},  // several pieces, fast and thorough ones
      {1801, 300, Content::gradient, 16, true},
      {40, 48, Content::mixed_rows, 5, true},  // per-row filters in pieces of uneven row counts
      {1, 24, Content::mixed_rows, 4, true},   // rows shorter than a filter's reach
  };
  TempDir dir;
  std::ostringstream manifest;
  std::vector<RgbImage> images;
  // Each file: the case it shows and the effort that wrote it ("" for the default).
  std::vector<std::pair<std::size_t, std::string>> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    images.push_back(make_image(c.width, c.height, c.content));
    std::vector<std::pair<std::string, PngEffort>> efforts = {{"", PngEffort{}}};
    if (c.every_effort) {
      for (const EncodeStrategy& s : ENCODE_STRATEGIES) efforts.emplace_back(std::string(s.name), s.effort);
      // Each piece deflated at two levels, the smaller kept: pieces of either level join.
      efforts.emplace_back("two-levels", PngEffort{PngFilters::TRIALS, 3, 9});
    }
    for (const auto& [name, effort] : efforts) {
      const std::string png = c.pieces ? encode_png(images.back(), c.pieces, effort)
                                       : encode_png(images.back(), effort);
      const std::string path = (dir / ("image" + std::to_string(i) + name + ".png")).string();
      testing::write_file(path, png);
      manifest << path << ' ' << c.width << ' ' << c.height << '\n';
      files.emplace_back(i, name);
    }
  }
  testing::write_file(dir / "manifest", manifest.str());
  static const char* PILLOW_SCRIPT = R"(
import struct, sys, zlib
from PIL import Image
for line in open(sys.argv[1]):
    path, w, h = line.split()
    w, h = int(w), int(h)
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "signature"
    pos, idat, types = 8, b"", []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + body), "CRC of " + kind.decode()
        types.append(kind)
        if kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert types[0] == b"IHDR" and types[-1] == b"IEND", types
    z = zlib.decompressobj()
    raw = z.decompress(idat)
    assert z.eof and not z.unused_data, "one complete zlib stream"
    assert len(raw) == h * (w * 3 + 1)
    filters = {raw[y * (w * 3 + 1)] for y in range(h)}
    assert filters <= {0, 1, 2, 3, 4}, filters
    open(path + ".filters", "w").write(" ".join(str(f) for f in sorted(filters)))
    im = Image.open(path)
    assert im.mode == "RGB" and im.size == (w, h), (im.mode, im.size)
    open(path + ".rgb", "wb").write(im.tobytes())
)";
  ASSERT_EQ(testing::run_pillow(PILLOW_SCRIPT, {(dir / "manifest").string()}), 0)
      << "needs /usr/bin/python3 with python3-pil";
  for (const auto& [i, name] : files) {
    SCOPED_TRACE(std::to_string(cases[i].width) + "x" + std::to_string(cases[i].height) + " " + name);
    const std::string file = "image" + std::to_string(i) + name + ".png";
    const std::string decoded = testing::read_file(dir / (file + ".rgb"));
    // Every effort gives the same pixels: only the bytes differ.
    EXPECT_TRUE(decoded == std::string(images[i].rgb.begin(), images[i].rgb.end()));
    if (cases[i].content == Content::mixed_rows && cases[i].width > 1 && name.empty()) {
      // The rows took several filters, those that read the row above among them.
      const std::string filters = testing::read_file(dir / (file + ".filters"));
      EXPECT_GE(filters.size(), 5u) << filters;
      EXPECT_TRUE(filters.find('2') != std::string::npos || filters.find('3') != std::string::npos ||
                  filters.find('4') != std::string::npos)
          << filters;
    }
  }
}

TEST(PngWriter, RowsFromASourceMakeTheFileOfTheSameImage) {
  const struct {
    int width, height;
    Content content;
  } cases[] = {
      {1, 1, Content::noise},
      {4, 3, Content::gradient},                    // rows shorter than the filter's reach
      {1800, 400, Content::noisy_top_flat_bottom},  // several pieces, fast and thorough ones
      {1801, 300, Content::gradient},
      {1800, 200, Content::mixed_rows},  // pieces whose first rows read the row above them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const RgbImage image = make_image(c.width, c.height, c.content);
    std::atomic<int> rows_given{0};
    const std::string png =
        encode_png(c.width, c.height, [&](int row0, int row1, std::uint8_t* out, std::size_t stride) {
          for (int y = row0; y < row1; ++y)
            std::memcpy(out + (y - row0) * stride, &image.rgb[y * c.width * 3ul], c.width * 3ul);
          rows_given += row1 - row0;
        });
    EXPECT_TRUE(png == encode_png(image));
    EXPECT_EQ(rows_given.load(), c.height) << "each row asked for once";
  }
}

TEST(PngWriter, RejectsImagesWithoutPixelsOrWithShortBytes) {
  RgbImage empty;
  EXPECT_THROW(encode_png(empty), std::invalid_argument);
  EXPECT_THROW(encode_png(0, 5, [](int, int, std::uint8_t*, std::size_t) {}), std::invalid_argument);
  EXPECT_THROW(encode_png(5, 0, [](int, int, std::uint8_t*, std::size_t) {}), std::invalid_argument);
  RgbImage short_bytes = make_image(4, 4, Content::noise);
  short_bytes.rgb.pop_back();
  EXPECT_THROW(encode_png(short_bytes), std::invalid_argument);
}

}  // namespace
}  // namespace kestova
