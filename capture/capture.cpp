#include "capture/capture.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "capture/effort.h"
#include "capture/lanczos.h"
#include "capture/parallel.h"
#include "capture/png.h"
#include "platform/os.h"
#include "platform/text.h"

namespace kestova {

namespace {

// Truncates a coordinate toward zero; false when it is not a number that fits an int.
bool to_coordinate(double v, int& out) {
  if (!std::isfinite(v)) return false;
  const double t = std::trunc(v);
  if (t < std::numeric_limits<int>::min() || t > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(t);
  return true;
}

bool holds(const platform::MonitorRect& m, int x, int y) {
  // 64-bit sums: a rectangle at the far end of the int range must not wrap around.
  return m.left <= x && x < std::int64_t{m.left} + m.width && m.top <= y && y < std::int64_t{m.top} + m.height;
}

std::unique_ptr<platform::Screen> open_screen(const CaptureHooks& hooks) {
  auto screen = hooks.open_screen();
  if (!screen) throw std::runtime_error("无法打开屏幕截图设施");
  return screen;
}

}  // namespace

CaptureHooks system_capture_hooks() {
  return CaptureHooks{platform::open_screen, platform::grab_bbox, platform::pointer_position, IS_WIN};
}

Point _mouse_pos(const CaptureHooks& hooks) {
  try {
    const platform::PointerPos pos = hooks.pointer_position();
    Point p;
    if (to_coordinate(pos.x, p.x) && to_coordinate(pos.y, p.y)) return p;
  } catch (...) {
    // The pointer never fails a capture: an unknown position counts as the origin.
  }
  return {};
}

platform::MonitorRect _monitor_at(int x, int y, const CaptureHooks& hooks) {
  const std::vector<platform::MonitorRect> monitors = open_screen(hooks)->monitors();
  if (monitors.size() < 2) throw std::runtime_error("未检测到显示器");
  for (std::size_t i = 1; i < monitors.size(); ++i) {
    if (holds(monitors[i], x, y)) return monitors[i];
  }
  return monitors[1];
}

CaptureBox left_half_box(const platform::MonitorRect& monitor) {
  // An odd width leaves the middle column to the right half.
  return {monitor.left, monitor.top, monitor.width / 2, monitor.height};
}

platform::RgbImage _grab_box(int left, int top, int w, int h, const CaptureHooks& hooks) {
  platform::RgbImage image;
  if (hooks.is_win) {
    image = hooks.grab_bbox(left, top, left + w, top + h);
  } else {
    image = open_screen(hooks)->grab(left, top, w, h);
  }
  if (image.width < 0 || image.height < 0 ||
      image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    throw std::runtime_error("截图数据与其尺寸不符");
  }
  return image;
}

ImageSize scaled_size(int width, int height) {
  if (width <= MAX_SENT_WIDTH) return {width, height};
  const double ratio = static_cast<double>(MAX_SENT_WIDTH) / width;
  return {MAX_SENT_WIDTH, static_cast<int>(height * ratio)};
}

platform::RgbImage scale_for_sending(platform::RgbImage image) {
  const ImageSize size = scaled_size(image.width, image.height);
  if (size.width == image.width && size.height == image.height) return image;
  return resize_lanczos(image, size.width, size.height);
}

std::string capture_left_half() { return capture_left_half(system_capture_hooks()); }

std::string encode_for_sending(const platform::RgbImage& image, const PngEffort& effort) {
  const ImageSize size = scaled_size(image.width, image.height);
  if (size.width == image.width && size.height == image.height) return encode_png(image, effort);
  // Each PNG piece scales its own rows: the scaled picture never exists as a whole.
  const LanczosScaler scaler(image, size.width, size.height);
  return encode_png(
      size.width, size.height,
      [&](int row0, int row1, std::uint8_t* out, std::size_t stride) { scaler.scale_rows(row0, row1, out, stride); },
      effort);
}

std::string capture_left_half(const CaptureHooks& hooks) {
  const Point pointer = _mouse_pos(hooks);
  const CaptureBox box = left_half_box(_monitor_at(pointer.x, pointer.y, hooks));
  const platform::RgbImage image = _grab_box(box.left, box.top, box.w, box.h, hooks);
  const ImageSize sent = scaled_size(image.width, image.height);
  const EncodeStrategy& strategy =
      choose_strategy(std::int64_t{sent.width} * sent.height, run_uplink().bits_per_s(), worker_count());
  return base64_encode(encode_for_sending(image, strategy.effort));
}

}  // namespace kestova
