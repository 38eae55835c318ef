#include "platform/macos/mac_displays.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kestova::platform {

namespace {

// Converts display bounds to a rectangle of whole points; the system reports whole numbers.
MonitorRect to_rect(const MacDisplay& d) {
  return MonitorRect{static_cast<int>(std::lround(d.x)), static_cast<int>(std::lround(d.y)),
                     static_cast<int>(std::lround(d.width)), static_cast<int>(std::lround(d.height))};
}

// The overlap of a display and a box, in points.
struct Overlap {
  double left, top, right, bottom;
  bool empty() const { return right <= left || bottom <= top; }
  double area() const { return empty() ? 0.0 : (right - left) * (bottom - top); }
};

// Returns the part of the box that lies on the display.
Overlap overlap(const MacDisplay& d, const MonitorRect& box) {
  return Overlap{std::max(d.x, static_cast<double>(box.left)), std::max(d.y, static_cast<double>(box.top)),
                 std::min(d.x + d.width, static_cast<double>(box.left) + box.width),
                 std::min(d.y + d.height, static_cast<double>(box.top) + box.height)};
}

// Scales a length in points to whole pixels, at least one.
int to_pixels(double points, double scale) { return std::max(1, static_cast<int>(std::lround(points * scale))); }

}  // namespace

std::vector<MonitorRect> mac_monitor_list(const std::vector<MacDisplay>& displays, std::uint32_t main_id) {
  std::vector<MacDisplay> ordered;
  for (const MacDisplay& d : displays) {
    if (d.width > 0 && d.height > 0) ordered.push_back(d);
  }
  // The system already lists the main display first; moving it there keeps that promise explicit.
  std::stable_partition(ordered.begin(), ordered.end(), [main_id](const MacDisplay& d) { return d.id == main_id; });
  if (ordered.empty()) return {};

  std::vector<MonitorRect> list(1);
  int left = 0, top = 0, right = 0, bottom = 0;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const MonitorRect r = to_rect(ordered[i]);
    list.push_back(r);
    left = i == 0 ? r.left : std::min(left, r.left);
    top = i == 0 ? r.top : std::min(top, r.top);
    right = i == 0 ? r.left + r.width : std::max(right, r.left + r.width);
    bottom = i == 0 ? r.top + r.height : std::max(bottom, r.top + r.height);
  }
  list[0] = MonitorRect{left, top, right - left, bottom - top};
  return list;
}

int mac_display_for_box(const std::vector<MacDisplay>& displays, const MonitorRect& box) {
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const MacDisplay& d = displays[i];
    if (box.left >= d.x && box.left < d.x + d.width && box.top >= d.y && box.top < d.y + d.height) {
      return static_cast<int>(i);
    }
  }
  int best = -1;
  double best_area = 0;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const double area = overlap(displays[i], box).area();
    if (area > best_area) {
      best = static_cast<int>(i);
      best_area = area;
    }
  }
  return best;
}

MacGrabPlan mac_grab_plan(const MacDisplay& display, const MonitorRect& box, double scale) {
  const Overlap o = overlap(display, box);
  if (o.empty()) throw std::runtime_error("the capture box lies outside the display");
  if (!(scale > 0)) scale = 1.0;
  MacGrabPlan plan;
  plan.x = o.left - display.x;
  plan.y = o.top - display.y;
  plan.width = o.right - o.left;
  plan.height = o.bottom - o.top;
  plan.pixel_width = to_pixels(plan.width, scale);
  plan.pixel_height = to_pixels(plan.height, scale);
  return plan;
}

RgbImage mac_pack_rgb(const std::uint8_t* rgbx, int width, int height, std::size_t bytes_per_row) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  std::uint8_t* out = image.rgb.data();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = rgbx + static_cast<std::size_t>(y) * bytes_per_row;
    for (int x = 0; x < width; ++x, in += 4, out += 3) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    }
  }
  return image;
}

}  // namespace kestova::platform
