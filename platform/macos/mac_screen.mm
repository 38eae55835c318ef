// The screen on macOS: displays from Quartz Display Services, grabs through ScreenCaptureKit's
// screenshot call (macOS 14 and later), the pointer from a Quartz event. Compiled with ARC.
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>
#include <dispatch/dispatch.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/macos/mac_displays.h"
#include "platform/screen.h"

namespace kestova::platform {

namespace {

constexpr const char* SCREEN_RECORDING_MISSING =
    "无法截图：缺少「屏幕录制」权限。请在「系统设置 → 隐私与安全性 → 屏幕录制」中允许运行本程序的终端，"
    "然后重启程序";

// How long a ScreenCaptureKit call may take before the grab gives up.
constexpr std::int64_t SCK_TIMEOUT_SECONDS = 10;

// Largest side of a grabbed image we accept, in pixels (a guard against nonsense sizes).
constexpr std::size_t MAX_SIDE = 1 << 14;

// Lists the active displays with their bounds; throws with the CGError when the system cannot.
std::vector<MacDisplay> active_displays() {
  uint32_t count = 0;
  CGError err = CGGetActiveDisplayList(0, nullptr, &count);
  std::vector<CGDirectDisplayID> ids(count);
  if (err == kCGErrorSuccess && count > 0) err = CGGetActiveDisplayList(count, ids.data(), &count);
  if (err != kCGErrorSuccess) {
    throw std::runtime_error("CGGetActiveDisplayList failed (CGError " + std::to_string(static_cast<int>(err)) + ")");
  }
  ids.resize(count);
  std::vector<MacDisplay> displays;
  for (CGDirectDisplayID id : ids) {
    const CGRect b = CGDisplayBounds(id);
    displays.push_back(MacDisplay{id, b.origin.x, b.origin.y, b.size.width, b.size.height});
  }
  return displays;
}

// Ends the grab with the permission message, after asking the system to show its prompt (which
// also lists the terminal in System Settings). The grant counts from the next start.
void require_screen_recording() {
  if (CGPreflightScreenCaptureAccess()) return;
  CGRequestScreenCaptureAccess();
  throw PermissionMissing(SCREEN_RECORDING_MISSING);
}

// Turns a ScreenCaptureKit error into the message the user reads.
std::string sck_message(NSError* error, const char* what) {
  if (error == nil) return std::string(what) + " returned nothing";
  if ([error.domain isEqualToString:SCStreamErrorDomain] && error.code == SCStreamErrorUserDeclined) {
    return SCREEN_RECORDING_MISSING;
  }
  const char* text = error.localizedDescription.UTF8String;
  return std::string(what) + ": " + (text != nullptr ? text : "unknown error");
}

// The answer of one completion handler. It lives on the heap and is shared with the handler,
// so a handler that fires after our time-out writes into live memory.
struct Pending {
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  SCShareableContent* content = nil;
  CGImageRef image = nullptr;
  NSError* error = nil;
  ~Pending() {
    if (image != nullptr) CGImageRelease(image);
  }
};

// Waits for a completion handler; false when it did not come in time.
bool wait_for(const std::shared_ptr<Pending>& pending) {
  const dispatch_time_t deadline =
      dispatch_time(DISPATCH_TIME_NOW, SCK_TIMEOUT_SECONDS * static_cast<std::int64_t>(NSEC_PER_SEC));
  return dispatch_semaphore_wait(pending->done, deadline) == 0;
}

// Returns ScreenCaptureKit's object for the display; throws with the system's reason.
SCDisplay* sck_display(CGDirectDisplayID id) {
  auto pending = std::make_shared<Pending>();
  [SCShareableContent getShareableContentWithCompletionHandler:^(SCShareableContent* content, NSError* error) {
    pending->content = content;
    pending->error = error;
    dispatch_semaphore_signal(pending->done);
  }];
  if (!wait_for(pending)) throw std::runtime_error("ScreenCaptureKit did not list the displays in time");
  if (pending->content == nil) throw std::runtime_error(sck_message(pending->error, "SCShareableContent"));
  for (SCDisplay* display in pending->content.displays) {
    if (display.displayID == id) return display;
  }
  throw std::runtime_error("ScreenCaptureKit does not offer display " + std::to_string(id));
}

// Takes the screenshot; the caller owns the returned image. Throws with the system's reason.
CGImageRef sck_screenshot(SCContentFilter* filter, SCStreamConfiguration* config) {
  auto pending = std::make_shared<Pending>();
  [SCScreenshotManager captureImageWithFilter:filter
                                configuration:config
                            completionHandler:^(CGImageRef image, NSError* error) {
                              // The image belongs to the framework beyond this block: keep a reference.
                              if (image != nullptr) pending->image = CGImageRetain(image);
                              pending->error = error;
                              dispatch_semaphore_signal(pending->done);
                            }];
  if (!wait_for(pending)) throw std::runtime_error("ScreenCaptureKit did not deliver the screenshot in time");
  if (pending->image == nullptr) throw std::runtime_error(sck_message(pending->error, "SCScreenshotManager"));
  CGImageRef image = pending->image;
  pending->image = nullptr;
  return image;
}

// Releases a Core Foundation object when it goes out of scope.
struct CfReleaser {
  void operator()(const void* object) const {
    if (object != nullptr) CFRelease(object);
  }
};
template <typename T>
using CfOwned = std::unique_ptr<std::remove_pointer_t<T>, CfReleaser>;

// Draws the image into packed 8-bit sRGB at its own pixel size.
RgbImage to_rgb(CGImageRef image) {
  const std::size_t width = CGImageGetWidth(image);
  const std::size_t height = CGImageGetHeight(image);
  if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE) {
    throw std::runtime_error("the screenshot has an unusable size " + std::to_string(width) + "x" +
                             std::to_string(height));
  }
  std::vector<std::uint8_t> rgbx(width * height * 4);
  CfOwned<CGColorSpaceRef> srgb(CGColorSpaceCreateWithName(kCGColorSpaceSRGB));
  if (!srgb) throw std::runtime_error("CGColorSpaceCreateWithName(sRGB) failed");
  // Four bytes a pixel in memory order red, green, blue, unused: a format CGBitmapContext supports.
  const uint32_t info =
      static_cast<uint32_t>(kCGImageAlphaNoneSkipLast) | static_cast<uint32_t>(kCGBitmapByteOrder32Big);
  CfOwned<CGContextRef> context(CGBitmapContextCreate(rgbx.data(), width, height, 8, width * 4, srgb.get(), info));
  if (!context) throw std::runtime_error("CGBitmapContextCreate failed");
  CGContextSetBlendMode(context.get(), kCGBlendModeCopy);
  const CGRect all = CGRectMake(0, 0, static_cast<CGFloat>(width), static_cast<CGFloat>(height));
  CGContextDrawImage(context.get(), all, image);
  context.reset();
  return mac_pack_rgb(rgbx.data(), static_cast<int>(width), static_cast<int>(height), width * 4);
}

// Grabs the part of the box that lies on one display, at the display's pixel density.
RgbImage grab_on_display(const MacDisplay& display, const MonitorRect& box) {
  SCDisplay* sc_display = sck_display(display.id);
  SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:sc_display excludingWindows:@[]];
  // The box is in points; Retina displays have two (or more) pixels per point.
  const MacGrabPlan plan = mac_grab_plan(display, box, filter.pointPixelScale);
  SCStreamConfiguration* config = [[SCStreamConfiguration alloc] init];
  config.sourceRect = CGRectMake(plan.x, plan.y, plan.width, plan.height);
  config.width = static_cast<std::size_t>(plan.pixel_width);
  config.height = static_cast<std::size_t>(plan.pixel_height);
  config.showsCursor = NO;
  config.captureResolution = SCCaptureResolutionBest;
  CfOwned<CGImageRef> image(sck_screenshot(filter, config));
  return to_rgb(image.get());
}

// NOTE: the first contact with the window server, which ScreenCaptureKit needs, is made on the
// main thread at start (mac_os.cpp), not here on a task's thread.
class MacScreen final : public Screen {
 public:
  std::vector<MonitorRect> monitors() override { return mac_monitor_list(active_displays(), CGMainDisplayID()); }

  RgbImage grab(int left, int top, int width, int height) override {
    if (width <= 0 || height <= 0) throw std::runtime_error("the capture box is empty");
    require_screen_recording();
    const std::vector<MacDisplay> displays = active_displays();
    const MonitorRect box{left, top, width, height};
    const int index = mac_display_for_box(displays, box);
    if (index < 0) throw std::runtime_error("the capture box lies on no display");
    // NOTE: C++ errors must not unwind through an Objective-C autorelease pool, so the pool's
    // body keeps them and they are thrown once it is drained.
    RgbImage image;
    std::exception_ptr error;
    @autoreleasepool {
      try {
        image = grab_on_display(displays[static_cast<std::size_t>(index)], box);
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error) std::rethrow_exception(error);
    return image;
  }
};

}  // namespace

std::unique_ptr<Screen> open_screen() { return std::make_unique<MacScreen>(); }

void check_screen() { require_screen_recording(); }

RgbImage grab_bbox(int, int, int, int) { throw std::runtime_error("grab_bbox is the Windows path"); }

PointerPos pointer_position() {
  // A new event carries the pointer's current location in the global display space, in points:
  // the space of CGDisplayBounds, so no conversion is needed.
  CfOwned<CGEventRef> event(CGEventCreate(nullptr));
  if (!event) throw std::runtime_error("CGEventCreate failed");
  const CGPoint p = CGEventGetLocation(event.get());
  return PointerPos{p.x, p.y};
}

}  // namespace kestova::platform
