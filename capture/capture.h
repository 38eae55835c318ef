// The left half of the monitor under the pointer, as Base64 PNG text (the image text the model
// request carries).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "capture/png.h"
#include "platform/screen.h"

namespace kestova {

// The system services a capture reads; tests put fakes in their place.
struct CaptureHooks {
  std::function<std::unique_ptr<platform::Screen>()> open_screen;
  // Edges left, top (inclusive) and right, bottom (exclusive), as the Windows grab takes them.
  std::function<platform::RgbImage(int left, int top, int right, int bottom)> grab_bbox;
  std::function<platform::PointerPos()> pointer_position;
  bool is_win = false;
};

// Returns the hooks of the system the program runs on.
CaptureHooks system_capture_hooks();

// Captures the left half of the monitor under the pointer, at most 1800 pixels wide, and returns
// the PNG file in standard Base64. Errors of the screen facility and of the image code reach the
// caller unchanged; every facility instance is closed on the way out.
std::string capture_left_half();
std::string capture_left_half(const CaptureHooks& hooks);

// The widest picture that is sent; wider grabs are scaled down to it.
constexpr int MAX_SENT_WIDTH = 1800;

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct CaptureBox {
  int left = 0;
  int top = 0;
  int w = 0;
  int h = 0;
  bool operator==(const CaptureBox&) const = default;
};

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The steps of capture_left_half, in the order it takes them; public for tests.

// Reads the pointer, each coordinate truncated toward zero; (0, 0) when the system cannot tell.
Point _mouse_pos(const CaptureHooks& hooks);

// Returns the first monitor (list entries 1, 2, ...) whose rectangle holds the point, else entry 1;
// throws std::runtime_error when the list has no monitor besides entry 0.
platform::MonitorRect _monitor_at(int x, int y, const CaptureHooks& hooks);

// Returns the left half of a monitor: its full height, half its width rounded down.
CaptureBox left_half_box(const platform::MonitorRect& monitor);

// Grabs the box: through the Windows grab there, else through a screen-facility instance of its
// own; the image keeps the size the grab reports.
platform::RgbImage _grab_box(int left, int top, int w, int h, const CaptureHooks& hooks);

// Returns the size an image is sent at: 1800 wide with the height scaled and truncated when it is
// wider, else its own size.
ImageSize scaled_size(int width, int height);

// Scales an image wider than 1800 pixels down to scaled_size with the Lanczos filter, as a whole
// picture (the reference for encode_for_sending).
platform::RgbImage scale_for_sending(platform::RgbImage image);

// Scales and encodes: returns the PNG file of scale_for_sending's picture, byte for byte, with
// each piece of the PNG scaling its own rows as it is compressed.
std::string encode_for_sending(const platform::RgbImage& image, const PngEffort& effort = {});

}  // namespace kestova
