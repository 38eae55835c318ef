// The screen: the monitor list, grabs of a rectangle as RGB pixels, and the pointer position.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/memory.h"

namespace kestova::platform {

// One monitor as a rectangle in the desktop's one coordinate space; covers the half-open ranges
// left <= x < left + width and top <= y < top + height.
struct MonitorRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// Packed 8-bit RGB pixels, rows top to bottom, no padding: rgb.size() == width * height * 3.
struct RgbImage {
  int width = 0;
  int height = 0;
  BigVector<std::uint8_t> rgb;
};

// One open connection to the system's screen-capture facility; closed by its destructor.
class Screen {
 public:
  virtual ~Screen() = default;
  // Returns entry 0 the bounds of all monitors, then the single monitors in the system's order.
  virtual std::vector<MonitorRect> monitors() = 0;
  // Grabs the rectangle; the image has the grab's own size, which may differ from the request.
  virtual RgbImage grab(int left, int top, int width, int height) = 0;
};

// Opens the screen-capture facility; throws std::runtime_error with the system's reason.
std::unique_ptr<Screen> open_screen();

// Raised when a permission the program needs is missing; the system has been asked to show its
// prompt, and the grant counts from the next start.
class PermissionMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes sure the screen can be captured before anything is asked of the user: the display opens
// (X11), the Screen Recording permission is granted (macOS, asked for when missing); throws
// PermissionMissing or std::runtime_error with the user's text.
void check_screen();

// Grabs the box with edges left, top (inclusive) and right, bottom (exclusive) the way the
// Windows path does, without a facility instance; throws std::runtime_error where unsupported.
RgbImage grab_bbox(int left, int top, int right, int bottom);

// Reads the pointer position in the monitors' coordinate space; throws std::runtime_error when
// the system cannot tell. Coordinates may carry fractions (macOS).
struct PointerPos {
  double x = 0;
  double y = 0;
};
PointerPos pointer_position();

}  // namespace kestova::platform
