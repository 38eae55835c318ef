#include "platform/macos/mac_displays.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kestova::platform {
namespace {

// A Retina laptop as the main display (id 1) with a 1440p monitor to its left and higher up.
const MacDisplay LAPTOP{1, 0, 0, 1512, 982};
const MacDisplay LEFT_MONITOR{2, -2560, -300, 2560, 1440};

TEST(MacMonitorList, EntryZeroBoundsAllDisplaysAndTheMainDisplayComesFirst) {
  const auto list = mac_monitor_list({LEFT_MONITOR, LAPTOP}, 1);
  const std::vector<MonitorRect> expected{
      {-2560, -300, 4072, 1440},
      {0, 0, 1512, 982},
      {-2560, -300, 2560, 1440},
  };
  EXPECT_EQ(list, expected);
}

TEST(MacMonitorList, OneDisplayIsBothTheBoundsAndTheOnlyMonitor) {
  const std::vector<MonitorRect> expected{{0, 0, 1512, 982}, {0, 0, 1512, 982}};
  EXPECT_EQ(mac_monitor_list({LAPTOP}, 1), expected);
}

TEST(MacMonitorList, DisplaysWithoutAnAreaAreLeftOutAndNoneLeavesTheListEmpty) {
  const std::vector<MonitorRect> expected{{0, 0, 1512, 982}, {0, 0, 1512, 982}};
  EXPECT_EQ(mac_monitor_list({MacDisplay{3, 1512, 0, 0, 0}, LAPTOP}, 1), expected);
  EXPECT_TRUE(mac_monitor_list({}, 1).empty());
  EXPECT_TRUE(mac_monitor_list({MacDisplay{3, 0, 0, 0, 900}}, 3).empty());
}

TEST(MacDisplayForBox, PicksTheDisplayThatHoldsTheBoxsTopLeftCorner) {
  const std::vector<MacDisplay> displays{LAPTOP, LEFT_MONITOR, MacDisplay{4, 1512, 0, 1920, 1080}};
  const struct {
    MonitorRect box;
    int index;
  } cases[] = {
      {{0, 0, 756, 982}, 0},       {{-2560, -300, 1280, 1440}, 1},
      {{1512, 0, 960, 1080}, 2},    // on the right edge of the laptop: the neighbour's
      {{-100, -400, 300, 200}, 1},  // corner on no display: the one it overlaps most
      {{5000, 5000, 10, 10}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mac_display_for_box(displays, c.box), c.index) << c.box.left << "," << c.box.top;
  }
}

TEST(MacGrabPlan, SourceIsInPointsRelativeToTheDisplayAndTheOutputInPixels) {
  const struct {
    const char* what;
    MacDisplay display;
    MonitorRect box;
    double scale;
    MacGrabPlan plan;
  } cases[] = {
      {"Retina half", LAPTOP, {0, 0, 756, 982}, 2.0, {0, 0, 756, 982, 1512, 1964}},
      {"display left of the main one", LEFT_MONITOR, {-2560, -300, 1280, 1440}, 1.0, {0, 0, 1280, 1440, 1280, 1440}},
      {"box clipped to the display", LAPTOP, {756, 491, 1512, 982}, 2.0, {756, 491, 756, 491, 1512, 982}},
      {"fractional scale rounds half pixels up", LAPTOP, {0, 0, 757, 982}, 1.5, {0, 0, 757, 982, 1136, 1473}},
      {"no scale reported counts as one", LAPTOP, {0, 0, 756, 982}, 0.0, {0, 0, 756, 982, 756, 982}},
  };
  for (const auto& c : cases) {
    const MacGrabPlan p = mac_grab_plan(c.display, c.box, c.scale);
    EXPECT_DOUBLE_EQ(p.x, c.plan.x) << c.what;
    EXPECT_DOUBLE_EQ(p.y, c.plan.y) << c.what;
    EXPECT_DOUBLE_EQ(p.width, c.plan.width) << c.what;
    EXPECT_DOUBLE_EQ(p.height, c.plan.height) << c.what;
    EXPECT_EQ(p.pixel_width, c.plan.pixel_width) << c.what;
    EXPECT_EQ(p.pixel_height, c.plan.pixel_height) << c.what;
  }
}

TEST(MacGrabPlan, BoxOutsideTheDisplayIsAnError) {
  EXPECT_THROW(mac_grab_plan(LAPTOP, {1512, 0, 100, 100}, 2.0), std::runtime_error);
}

TEST(MacPackRgb, DropsTheFourthByteAndTheRowPadding) {
  // Two rows of two pixels, each row padded by four bytes.
  const std::uint8_t rgbx[] = {
      1, 2, 3, 255, 4, 5, 6, 255, 0xEE, 0xEE, 0xEE, 0xEE, 7, 8, 9, 255, 10, 11, 12, 255, 0xEE, 0xEE, 0xEE, 0xEE,
  };
  const RgbImage image = mac_pack_rgb(rgbx, 2, 2, 12);
  EXPECT_EQ(image.width, 2);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(std::vector<std::uint8_t>(image.rgb.begin(), image.rgb.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

}  // namespace
}  // namespace kestova::platform
