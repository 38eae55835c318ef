// The capture's steps over a fake screen: pointer, monitor choice and box, both grab paths, the
// size rule, and the closing of every facility instance.
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "capture/effort.h"
#include "capture/parallel.h"
#include "capture/png.h"
#include "platform/text.h"

namespace kestova {
namespace {

using platform::MonitorRect;
using platform::PointerPos;
using platform::RgbImage;

RgbImage solid_image(int width, int height) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.rgb.assign(static_cast<std::size_t>(width) * height * 3, 0x80);
  return image;
}

// A screen that counts its open instances and records what it was asked.
struct FakeSystem {
  std::vector<MonitorRect> monitors;
  PointerPos pointer;
  bool pointer_fails = false;
  bool list_fails = false;
  bool grab_fails = false;
  std::optional<RgbImage> grab_result;  // default: the requested size
  int open = 0;
  int opened = 0;
  int most_open = 0;
  std::vector<std::tuple<int, int, int, int>> grabs;
  std::vector<std::tuple<int, int, int, int>> bbox_grabs;

  class Screen final : public platform::Screen {
   public:
    explicit Screen(FakeSystem& system) : system_(system) {
      ++system_.opened;
      system_.most_open = std::max(system_.most_open, ++system_.open);
    }
    ~Screen() override { --system_.open; }
    std::vector<MonitorRect> monitors() override {
      if (system_.list_fails) throw std::runtime_error("list failed");
      return system_.monitors;
    }
    RgbImage grab(int left, int top, int width, int height) override {
      system_.grabs.emplace_back(left, top, width, height);
      if (system_.grab_fails) throw std::runtime_error("grab failed");
      return system_.grab_result ? *system_.grab_result : solid_image(width, height);
    }

   private:
    FakeSystem& system_;
  };

  CaptureHooks hooks(bool is_win = false) {
    CaptureHooks h;
    h.open_screen = [this] { return std::make_unique<Screen>(*this); };
    h.grab_bbox = [this](int l, int t, int r, int b) {
      bbox_grabs.emplace_back(l, t, r, b);
      if (grab_fails) throw std::runtime_error("grab failed");
      return grab_result ? *grab_result : solid_image(r - l, b - t);
    };
    h.pointer_position = [this] {
      if (pointer_fails) throw std::runtime_error("no pointer");
      return pointer;
    };
    h.is_win = is_win;
    return h;
  }
};

// Reads width and height from the IHDR of a PNG file.
std::pair<int, int> png_size(const std::string& png) {
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  auto be32 = [&](std::size_t at) {
    return static_cast<int>((static_cast<unsigned char>(png[at]) << 24) |
                            (static_cast<unsigned char>(png[at + 1]) << 16) |
                            (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

constexpr MonitorRect LEFT{0, 0, 1920, 1080};
constexpr MonitorRect RIGHT{1920, 0, 2560, 1440};

struct ChoiceCase {
  const char* name;
  std::vector<MonitorRect> monitors;  // entry 0 first
  int x, y;
  std::optional<CaptureBox> box;  // empty: the choice fails
};

TEST(MonitorChoice, PicksTheMonitorUnderThePointerAndItsLeftHalf) {
  const std::vector<ChoiceCase> cases = {
      {"inside the only monitor", {{0, 0, 1920, 1080}, LEFT}, 100, 100, CaptureBox{0, 0, 960, 1080}},
      {"last column of the left monitor", {{0, 0, 4480, 1440}, LEFT, RIGHT}, 1919, 5, CaptureBox{0, 0, 960, 1080}},
      {"right edge belongs to the neighbour",
       {{0, 0, 4480, 1440}, LEFT, RIGHT},
       1920,
       5,
       CaptureBox{1920, 0, 1280, 1440}},
      {"right edge without a neighbour falls back to entry 1",
       {{0, 0, 1920, 1080}, LEFT},
       1920,
       5,
       CaptureBox{0, 0, 960, 1080}},
      {"bottom edge belongs to the monitor below",
       {{0, 0, 1920, 2160}, LEFT, {0, 1080, 1920, 1080}},
       10,
       1080,
       CaptureBox{0, 1080, 960, 1080}},
      {"bottom edge without a monitor below falls back to entry 1",
       {{0, 0, 4480, 1440}, RIGHT, LEFT},
       10,
       1080,
       CaptureBox{1920, 0, 1280, 1440}},
      {"gap between monitors falls back to entry 1, not to the bounds",
       {{0, 0, 3000, 1080}, {2000, 0, 1000, 800}, LEFT},
       1950,
       10,
       CaptureBox{2000, 0, 500, 800}},
      {"first of overlapping monitors wins",
       {{0, 0, 1920, 1080}, LEFT, {0, 0, 1280, 720}},
       10,
       10,
       CaptureBox{0, 0, 960, 1080}},
      {"first of overlapping monitors wins, other order",
       {{0, 0, 1920, 1080}, {0, 0, 1280, 720}, LEFT},
       10,
       10,
       CaptureBox{0, 0, 640, 720}},
      {"negative coordinates pass through unchanged",
       {{-1280, -200, 3200, 1280}, {-1280, -200, 1280, 1024}, LEFT},
       -1,
       0,
       CaptureBox{-1280, -200, 640, 1024}},
      {"odd width leaves the middle column to the right half",
       {{0, 0, 1365, 768}, {0, 0, 1365, 768}},
       0,
       0,
       CaptureBox{0, 0, 682, 768}},
      {"entry 0 alone is no monitor", {{0, 0, 1920, 1080}}, 10, 10, std::nullopt},
      {"an empty list is no monitor", {}, 10, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.monitors = c.monitors;
    const CaptureHooks hooks = system.hooks();
    if (c.box) {
      EXPECT_EQ(left_half_box(_monitor_at(c.x, c.y, hooks)), *c.box);
    } else {
      EXPECT_THROW(_monitor_at(c.x, c.y, hooks), std::runtime_error);
    }
    EXPECT_EQ(system.opened, 1);
    EXPECT_EQ(system.open, 0) << "the monitor list's instance is closed on every path";
  }
}

TEST(MonitorChoice, ListErrorReachesTheCallerUnchangedWithTheInstanceClosed) {
  FakeSystem system;
  system.list_fails = true;
  try {
    _monitor_at(0, 0, system.hooks());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "list failed");
  }
  EXPECT_EQ(system.open, 0);
}

TEST(MousePosition, TruncatesTowardZeroAndFallsBackToTheOrigin) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    PointerPos pos;
    bool fails;
    Point expected;
  } cases[] = {
      {"whole coordinates", {2500, 700}, false, {2500, 700}},
      {"fractions are cut toward zero", {10.9, 1079.99}, false, {10, 1079}},
      {"negative fractions are cut toward zero, not down", {-0.5, -1.7}, false, {0, -1}},
      {"a failing system gives the origin", {500, 500}, true, {0, 0}},
      {"not a number gives the origin", {nan, 3}, false, {0, 0}},
      {"infinity gives the origin", {3, inf}, false, {0, 0}},
      {"a coordinate beyond int gives the origin", {1e12, 3}, false, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.pointer = c.pos;
    system.pointer_fails = c.fails;
    EXPECT_EQ(_mouse_pos(system.hooks()), c.expected);
  }
}

TEST(GrabBox, OtherSystemsGrabThroughAnInstanceOfTheirOwnAndKeepTheGrabsSize) {
  FakeSystem system;
  system.grab_result = solid_image(37, 21);
  const RgbImage image = _grab_box(-1280, -200, 640, 1024, system.hooks());
  EXPECT_EQ(system.grabs, (std::vector<std::tuple<int, int, int, int>>{{-1280, -200, 640, 1024}}));
  EXPECT_TRUE(system.bbox_grabs.empty());
  EXPECT_EQ(image.width, 37);
  EXPECT_EQ(image.height, 21);
  EXPECT_EQ(system.opened, 1);
  EXPECT_EQ(system.open, 0);
}

TEST(GrabBox, WindowsGrabsTheBoxAsFourEdgesWithoutAnInstance) {
  FakeSystem system;
  const RgbImage image = _grab_box(-1280, -200, 640, 1024, system.hooks(/*is_win=*/true));
  EXPECT_EQ(system.bbox_grabs, (std::vector<std::tuple<int, int, int, int>>{{-1280, -200, -640, 824}}));
  EXPECT_EQ(system.opened, 0);
  EXPECT_EQ(image.width, 640);
  EXPECT_EQ(image.height, 1024);
}

TEST(GrabBox, RejectsAGrabWhoseBytesDoNotMatchItsSize) {
  FakeSystem system;
  RgbImage broken = solid_image(10, 10);
  broken.rgb.pop_back();
  system.grab_result = broken;
  EXPECT_THROW(_grab_box(0, 0, 10, 10, system.hooks()), std::runtime_error);
  EXPECT_EQ(system.open, 0);
}

TEST(SizeRule, ScalesOnlyWiderThan1800AndTruncatesTheHeight) {
  const struct {
    ImageSize in, out;
  } cases[] = {
      {{1800, 1000}, {1800, 1000}},  // exactly the limit: sent as it is
      {{1801, 1000}, {1800, 999}},   // one pixel wider: scaled, 999.44 truncated
      {{1920, 2160}, {1800, 2025}},  // the left half of a 3840 x 2160 monitor
      {{2088, 1160}, {1800, 999}},   // 1160 * (1800 / 2088) lies just under 1000 in doubles
      {{960, 1080}, {960, 1080}},    // never enlarged
      {{3600, 1}, {1800, 0}},        // too flat to keep a row: the resize will refuse it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaled_size(c.in.width, c.in.height), c.out) << c.in.width << "x" << c.in.height;
  }
}

TEST(SizeRule, ScalingPieceByPieceWritesThePngOfTheScaledPicture) {
  const struct {
    int width, height;
  } cases[] = {
      {960, 540},    // sent as it is
      {1801, 300},   // scaled both ways by a hair
      {3600, 40},    // halved
      {1920, 2160},  // the left half of a 3840 x 2160 monitor
      {2700, 2},     // one row left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    RgbImage image = solid_image(c.width, c.height);
    for (std::size_t i = 0; i < image.rgb.size(); ++i) image.rgb[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);
    EXPECT_TRUE(encode_for_sending(image) == encode_png(scale_for_sending(image)));
  }
}

TEST(CaptureLeftHalf, CapturesTheMonitorUnderThePointerAsBase64Png) {
  FakeSystem system;
  system.monitors = {{-1920, 0, 5760, 2160}, {-1920, 0, 1920, 1080}, {0, 0, 3840, 2160}};
  system.pointer = {-0.5, 12.3};  // counts as x = 0: the monitor at the origin, not its neighbour
  const std::string text = capture_left_half(system.hooks());
  EXPECT_EQ(system.grabs, (std::vector<std::tuple<int, int, int, int>>{{0, 0, 1920, 2160}}));
  EXPECT_EQ(png_size(base64_decode(text)), std::make_pair(1800, 2025));
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(system.opened, 2);
  EXPECT_EQ(system.most_open, 1) << "the list's instance closes before the grab opens its own";
  EXPECT_EQ(system.open, 0);
}

TEST(CaptureLeftHalf, ScalesByTheGrabbedWidthNotTheBox) {
  FakeSystem system;
  system.monitors = {{0, 0, 1000, 800}, {0, 0, 1000, 800}};
  system.grab_result = solid_image(2000, 1600);  // a grab in device pixels, twice the box
  EXPECT_EQ(png_size(base64_decode(capture_left_half(system.hooks()))), std::make_pair(1800, 1440));
}

TEST(CaptureLeftHalf, PointerFailureCapturesTheMonitorAtTheOrigin) {
  FakeSystem system;
  system.monitors = {{-1920, 0, 3840, 1080}, {-1920, 0, 1920, 1080}, {0, 0, 1920, 1080}};
  system.pointer_fails = true;
  capture_left_half(system.hooks());
  EXPECT_EQ(system.grabs, (std::vector<std::tuple<int, int, int, int>>{{0, 0, 960, 1080}}));
}

TEST(CaptureLeftHalf, ErrorsReachTheCallerUnchangedWithEveryInstanceClosed) {
  for (const bool list_fails : {true, false}) {
    FakeSystem system;
    system.monitors = {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}};
    system.list_fails = list_fails;
    system.grab_fails = !list_fails;
    try {
      capture_left_half(system.hooks());
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), list_fails ? "list failed" : "grab failed");
    }
    EXPECT_EQ(system.grabs.size(), list_fails ? 0u : 1u) << "no retry, no other monitor";
    EXPECT_EQ(system.open, 0);
  }
}

TEST(CaptureLeftHalf, WindowsPathUsesTheScreenOnlyForTheMonitorList) {
  FakeSystem system;
  system.monitors = {{0, 0, 3840, 2160}, {0, 0, 3840, 2160}};
  const std::string text = capture_left_half(system.hooks(/*is_win=*/true));
  EXPECT_EQ(system.opened, 1);
  EXPECT_EQ(system.bbox_grabs, (std::vector<std::tuple<int, int, int, int>>{{0, 0, 1920, 2160}}));
  EXPECT_EQ(png_size(base64_decode(text)), std::make_pair(1800, 2025));
}

TEST(CaptureLeftHalf, AGrabTooFlatToScaleFailsInsteadOfSendingAnEmptyPicture) {
  FakeSystem system;
  system.monitors = {{0, 0, 7202, 2}, {0, 0, 7202, 2}};  // half: 3601 x 2, scaled height 0
  EXPECT_THROW(capture_left_half(system.hooks()), std::invalid_argument);
  EXPECT_EQ(system.open, 0);
}

TEST(CaptureLeftHalf, WorksAsHardAsTheRunsMeasuredUplinkPays) {
  FakeSystem system;
  system.monitors = {{0, 0, 1200, 400}, {0, 0, 1200, 400}};
  RgbImage screen = solid_image(600, 400);
  std::mt19937 random(7);
  for (auto& v : screen.rgb) v = static_cast<std::uint8_t>(random() % 4 * 60);  // four shades: work finds more
  system.grab_result = screen;
  const auto with = [&](const EncodeStrategy& s) { return encode_for_sending(screen, s.effort); };
  // Before any model request: the first press's fast line (the fastest strategy on two cores).
  const EncodeStrategy& first = choose_strategy(600 * 400, FIRST_PRESS_UPLINK_BITS_PER_S, worker_count());
  EXPECT_TRUE(base64_decode(capture_left_half(system.hooks())) == with(first));
  // Slow uploads make the next capture send the fewest bytes.
  for (int i = 0; i < 8; ++i) note_model_upload(700'000, 1e6 / 8);
  EXPECT_TRUE(base64_decode(capture_left_half(system.hooks())) == with(ENCODE_STRATEGIES.back()));
  EXPECT_FALSE(with(ENCODE_STRATEGIES.front()) == with(ENCODE_STRATEGIES.back())) << "the strategies differ in bytes";
  for (int i = 0; i < 8; ++i) note_model_upload(700'000, 1e9 / 8);
}

}  // namespace
}  // namespace kestova
