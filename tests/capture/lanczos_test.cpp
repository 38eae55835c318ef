// Lanczos scaling against Pillow's Image.resize(..., Image.LANCZOS): the largest channel
// difference at most 3 and the mean at most 0.3, on both screenshot fixtures and on small images
// of awkward sizes.
#include "capture/lanczos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "capture/capture.h"
#include "tests/capture/pillow.h"

namespace kestova {
namespace {

using platform::RgbImage;
using testing::TempDir;

struct Agreement {
  int max_diff = 0;
  double mean_diff = 0.0;
};

Agreement compare(const RgbImage& ours, const std::string& pillow) {
  EXPECT_EQ(ours.rgb.size(), pillow.size());
  Agreement a;
  double sum = 0.0;
  for (std::size_t i = 0; i < std::min(ours.rgb.size(), pillow.size()); ++i) {
    const int d = std::abs(static_cast<int>(ours.rgb[i]) - static_cast<unsigned char>(pillow[i]));
    a.max_diff = std::max(a.max_diff, d);
    sum += d;
  }
  a.mean_diff = pillow.empty() ? 0.0 : sum / pillow.size();
  return a;
}

RgbImage from_bytes(int width, int height, const std::string& bytes) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.rgb.assign(bytes.begin(), bytes.end());
  return image;
}

TEST(LanczosScaling, AgreesWithPillowOnBothScreenshotFixtures) {
  // Pillow takes the left half the way the capture does and scales it by the same size rule.
  static const char* PILLOW_SCRIPT = R"(
import sys
from PIL import Image
src = Image.open(sys.argv[1]).convert("RGB")
half = src.crop((0, 0, src.width // 2, src.height))
ratio = 1800 / half.width
scaled = half.resize((1800, int(half.height * ratio)), Image.LANCZOS)
open(sys.argv[2], "wb").write(half.tobytes())
open(sys.argv[3], "wb").write(scaled.tobytes())
open(sys.argv[4], "w").write("%d %d %d %d" % (half.width, half.height, scaled.width, scaled.height))
)";
  for (const char* name : {"exam-4k.png", "synthetic-4k.png"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    ASSERT_EQ(testing::run_pillow(PILLOW_SCRIPT, {testing::fixture(name).string(), (dir / "half.rgb").string(),
                                                  (dir / "pillow.rgb").string(), (dir / "sizes").string()}),
              0)
        << "needs /usr/bin/python3 with python3-pil";
    std::istringstream sizes(testing::read_file(dir / "sizes"));
    int w = 0, h = 0, sw = 0, sh = 0;
    sizes >> w >> h >> sw >> sh;
    const ImageSize target = scaled_size(w, h);
    ASSERT_EQ(target, (ImageSize{sw, sh}));
    const RgbImage ours = resize_lanczos(from_bytes(w, h, testing::read_file(dir / "half.rgb")), sw, sh);
    const Agreement a = compare(ours, testing::read_file(dir / "pillow.rgb"));
    EXPECT_LE(a.max_diff, 3);
    EXPECT_LE(a.mean_diff, 0.3);
  }
}

TEST(LanczosScaling, AgreesWithPillowOnAwkwardSizes) {
  struct Case {
    int w, h, out_w, out_h;
  };
  // Odd widths (vector tails), one axis only, fewer rows than taps, a strong downscale (wide
  // kernel), an upscale, edges where every window is shifted inward, and one column from a window
  // of hundreds of taps over a part-filled last band.
  const Case cases[] = {{1801, 40, 1800, 39}, {37, 23, 20, 11}, {300, 9, 123, 9},     {64, 5, 64, 2},  {400, 50, 37, 5},
                        {16, 16, 40, 33},     {9, 700, 3, 650}, {2088, 12, 1800, 10}, {700, 40, 1, 33}};
  TempDir dir;
  std::mt19937 random(7);
  std::ostringstream manifest;
  std::vector<RgbImage> inputs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    RgbImage image;
    image.width = c.w;
    image.height = c.h;
    image.rgb.resize(static_cast<std::size_t>(c.w) * c.h * 3);
    // Noise over hard-edged bands: ringing and clamping in both passes.
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        for (int k = 0; k < 3; ++k) {
          const int band = ((x / 7 + y / 5 + k) % 3) * 110;
          image.rgb[(static_cast<std::size_t>(y) * c.w + x) * 3 + k] =
              static_cast<std::uint8_t>(std::clamp(band + static_cast<int>(random() % 41) - 20, 0, 255));
        }
      }
    }
    const std::string in = (dir / ("in" + std::to_string(i))).string();
    testing::write_file(in, std::string(image.rgb.begin(), image.rgb.end()));
    manifest << in << ' ' << c.w << ' ' << c.h << ' ' << c.out_w << ' ' << c.out_h << ' ' << in << ".pillow\n";
    inputs.push_back(std::move(image));
  }
  testing::write_file(dir / "manifest", manifest.str());
  static const char* PILLOW_SCRIPT = R"(
import sys
from PIL import Image
for line in open(sys.argv[1]):
    src, w, h, ow, oh, out = line.split()
    im = Image.frombytes("RGB", (int(w), int(h)), open(src, "rb").read())
    open(out, "wb").write(im.resize((int(ow), int(oh)), Image.LANCZOS).tobytes())
)";
  ASSERT_EQ(testing::run_pillow(PILLOW_SCRIPT, {(dir / "manifest").string()}), 0)
      << "needs /usr/bin/python3 with python3-pil";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.out_w) + "x" +
                 std::to_string(c.out_h));
    const RgbImage ours = resize_lanczos(inputs[i], c.out_w, c.out_h);
    ASSERT_EQ(ours.width, c.out_w);
    ASSERT_EQ(ours.height, c.out_h);
    const Agreement a = compare(ours, testing::read_file(dir / ("in" + std::to_string(i) + ".pillow")));
    EXPECT_LE(a.max_diff, 3);
    EXPECT_LE(a.mean_diff, 0.3);
  }
}

TEST(LanczosScaling, RejectsATargetWithoutPixelsAndMalformedImages) {
  RgbImage image;
  image.width = 4;
  image.height = 4;
  image.rgb.assign(48, 0);
  EXPECT_THROW(resize_lanczos(image, 0, 3), std::invalid_argument);
  EXPECT_THROW(resize_lanczos(image, 3, 0), std::invalid_argument);
  image.rgb.pop_back();
  EXPECT_THROW(resize_lanczos(image, 2, 2), std::invalid_argument);
}

}  // namespace
}  // namespace kestova
