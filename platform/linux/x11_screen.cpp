// The screen on X11: monitors from XRandR 1.5, grabs in strips through one small MIT-SHM segment
// (XGetImage where the server cannot share memory with us), the pointer from XQueryPointer.
//
// NOTE: strips, because the first touch of fresh memory is what a grab costs: a segment for the
// whole picture is 16 MB of fresh pages on both sides on every grab (kept, it would hold that for
// the whole run), and on virtual machines with costly page faults that took ten times longer than
// the copies. A 512 KiB segment is touched fresh once and then refilled strip by strip.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTOVA_X11_SSSE3 1
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/screen.h"

namespace kestova::platform {

namespace {

// X errors raised by this thread's grab calls while a trap is set; Xlib's default handler would
// end the process on them (a server that cannot attach our shared memory raises one).
thread_local bool t_trapping = false;
thread_local int t_trapped_error = 0;
XErrorHandler g_previous_handler = nullptr;

int x11_trap_error(Display* display, XErrorEvent* event) {
  if (t_trapping) {
    t_trapped_error = event->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// Sets a trap for X errors of this thread until destroyed; the handler is installed once and
// passes every error outside a trap to the handler that was there before.
class X11ErrorTrap {
 public:
  X11ErrorTrap() {
    static std::once_flag installed;
    std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(x11_trap_error); });
    t_trapping = true;
    t_trapped_error = 0;
  }
  ~X11ErrorTrap() { t_trapping = false; }
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Returns false when a request whose answer has come in failed.
  bool ok() const { return t_trapped_error == 0; }
};

Display* x11_open_display() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = XDisplayName(nullptr);
    throw std::runtime_error(std::string("无法连接 X 显示服务器 ") + (name && *name ? name : "(未设置 DISPLAY)"));
  }
  return display;
}

// The number of bits to shift a channel mask right so that its top bit lands on bit 7.
int x11_channel_shift(unsigned long mask) {
  int top = 0;
  for (int b = 0; b < static_cast<int>(sizeof(mask) * CHAR_BIT); ++b) {
    if (mask & (1ul << b)) top = b;
  }
  return top - 7;
}

std::uint8_t x11_channel(unsigned long pixel, unsigned long mask, int shift) {
  const unsigned long v = pixel & mask;
  return static_cast<std::uint8_t>(shift >= 0 ? v >> shift : v << -shift);
}

// Converts one row of pixels in bytes B, G, R, unused to packed RGB.
void x11_bgrx_row(const std::uint8_t* p, int width, std::uint8_t* o) {
  for (int x = 0; x < width; ++x, p += 4, o += 3) {
    o[0] = p[2];
    o[1] = p[1];
    o[2] = p[0];
  }
}

#if KESTOVA_X11_SSSE3
// The same, four pixels to a shuffle; each 16-byte store runs 4 bytes past its 12, into pixels
// written next, so the last pixels of a row go the slow way.
__attribute__((target("ssse3"))) void x11_bgrx_row_ssse3(const std::uint8_t* p, int width, std::uint8_t* o) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  int x = 0;
  for (; x + 6 <= width; x += 4, p += 16, o += 12) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), order));
  }
  x11_bgrx_row(p, width - x, o);
}

bool x11_has_ssse3() {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  return ssse3;
}
#endif

// Converts an XImage of the root window to packed RGB rows at out.
void x11_to_rgb(XImage* image, std::uint8_t* out) {
  std::uint8_t* o = out;
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
      image->green_mask == 0xFF00 && image->blue_mask == 0xFF) {
    // The common 24-bit TrueColor layout: bytes B, G, R, unused.
    const std::size_t row = static_cast<std::size_t>(image->width) * 3;
    for (int y = 0; y < image->height; ++y, o += row) {
      const auto* p =
          reinterpret_cast<const std::uint8_t*>(image->data) + static_cast<std::size_t>(y) * image->bytes_per_line;
#if KESTOVA_X11_SSSE3
      if (x11_has_ssse3()) {
        x11_bgrx_row_ssse3(p, image->width, o);
        continue;
      }
#endif
      x11_bgrx_row(p, image->width, o);
    }
    return;
  }
  const int rs = x11_channel_shift(image->red_mask);
  const int gs = x11_channel_shift(image->green_mask);
  const int bs = x11_channel_shift(image->blue_mask);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x, o += 3) {
      const unsigned long pixel = XGetPixel(image, x, y);
      o[0] = x11_channel(pixel, image->red_mask, rs);
      o[1] = x11_channel(pixel, image->green_mask, gs);
      o[2] = x11_channel(pixel, image->blue_mask, bs);
    }
  }
}

// Owns an XImage from XGetImage.
struct XImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

// Bytes of pixels per strip through the shared segment.
constexpr std::size_t SHM_STRIP_BYTES = 512 * 1024;
// Bytes of pixels per XGetImage request. Each reply is a fresh buffer of Xlib's; below 128 KiB the
// C library serves it from its heap rather than from a mapping of its own.
constexpr std::size_t STRIP_BYTES = 120 * 1024;

// Rows per strip of at most bytes (at least one row).
int strip_rows(std::size_t bytes, int width) {
  return static_cast<int>(std::max<std::size_t>(1, bytes / (static_cast<std::size_t>(width) * 4)));
}

// An XImage over a private shared-memory segment, attached to the server; frees all of it on
// every path, and marks the segment for removal as soon as it exists, so no segment outlives the
// process.
class X11ShmStrip {
 public:
  explicit X11ShmStrip(Display* display) : display_(display) { info_.shmid = -1; }
  ~X11ShmStrip() {
    if (attached_) {
      X11ErrorTrap trap;
      XShmDetach(display_, &info_);
      XSync(display_, False);
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (image_) {
      image_->data = nullptr;  // the segment is not XDestroyImage's to free
      XDestroyImage(image_);
    }
  }
  X11ShmStrip(const X11ShmStrip&) = delete;
  X11ShmStrip& operator=(const X11ShmStrip&) = delete;

  // Makes the image, the segment and the server's attachment; false when any is refused.
  bool create(int width, int rows) {
    const int s = DefaultScreen(display_);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, s), DefaultDepth(display_, s), ZPixmap, nullptr, &info_,
                             width, rows);
    if (!image_) return false;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * rows, IPC_CREAT | 0600);
    if (info_.shmid < 0) return false;
    void* addr = shmat(info_.shmid, nullptr, 0);
    // NOTE: Linux lets the X server attach a segment already marked for removal; it goes when
    // the last attachment does.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) return false;
    info_.shmaddr = image_->data = static_cast<char*>(addr);
    info_.readOnly = False;
    X11ErrorTrap trap;
    attached_ = XShmAttach(display_, &info_);
    XSync(display_, False);
    // A server on another machine refuses the attachment with an error.
    attached_ = attached_ && trap.ok();
    return attached_;
  }

  // Reads rows (at most those of create) at (x, y) of the drawable; nullptr when the server fails.
  XImage* read(Drawable drawable, int x, int y, int rows) {
    image_->height = rows;
    X11ErrorTrap trap;
    return XShmGetImage(display_, drawable, image_, x, y, AllPlanes) && trap.ok() ? image_ : nullptr;
  }

 private:
  Display* display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

class X11Screen final : public Screen {
 public:
  explicit X11Screen(Display* display) : display_(display), root_(DefaultRootWindow(display)) {}
  ~X11Screen() override { XCloseDisplay(display_); }
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  std::vector<MonitorRect> monitors() override {
    std::vector<MonitorRect> list(1);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XRRQueryExtension(display_, &event_base, &error_base) && XRRQueryVersion(display_, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
      int count = 0;
      XRRMonitorInfo* info = XRRGetMonitors(display_, root_, True, &count);
      for (int i = 0; i < count; ++i) list.push_back({info[i].x, info[i].y, info[i].width, info[i].height});
      if (info) XRRFreeMonitors(info);
    }
    // Without XRandR 1.5 or an active monitor, the whole screen is the one monitor.
    if (list.size() == 1) list.push_back(screen_rect());
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
    for (std::size_t i = 1; i < list.size(); ++i) {
      left = std::min(left, list[i].left);
      top = std::min(top, list[i].top);
      right = std::max(right, list[i].left + list[i].width);
      bottom = std::max(bottom, list[i].top + list[i].height);
    }
    list[0] = {left, top, right - left, bottom - top};
    return list;
  }

  RgbImage grab(int left, int top, int width, int height) override {
    // The part of the request on the screen: XGetImage fails on anything outside the root window.
    const MonitorRect screen = screen_rect();
    const int x0 = std::max(left, 0), y0 = std::max(top, 0);
    const int x1 = static_cast<int>(std::min<long long>(static_cast<long long>(left) + width, screen.width));
    const int y1 = static_cast<int>(std::min<long long>(static_cast<long long>(top) + height, screen.height));
    if (x1 <= x0 || y1 <= y0) throw std::runtime_error("截图区域不在屏幕上");
    RgbImage out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    const auto rows_at = [&](int y) { return out.rgb.data() + static_cast<std::size_t>(y - y0) * out.width * 3; };
    const int shm_strip = std::min(strip_rows(SHM_STRIP_BYTES, out.width), out.height);
    X11ShmStrip shm(display_);
    if (XShmQueryExtension(display_) && shm.create(out.width, shm_strip)) {
      for (int y = y0; y < y1; y += shm_strip) {
        XImage* image = shm.read(root_, x0, y, std::min(shm_strip, y1 - y));
        if (!image) throw std::runtime_error("X11 截图失败 (XShmGetImage)");
        x11_to_rgb(image, rows_at(y));
      }
      return out;
    }
    const int strip = strip_rows(STRIP_BYTES, out.width);
    X11ErrorTrap trap;
    for (int y = y0; y < y1; y += strip) {
      const int rows = std::min(strip, y1 - y);
      const std::unique_ptr<XImage, XImageDeleter> image(
          XGetImage(display_, root_, x0, y, out.width, rows, AllPlanes, ZPixmap));
      // A reply ends the request, so a failure is known without another round trip.
      if (!image || !trap.ok() || image->width != out.width || image->height != rows) {
        throw std::runtime_error("X11 截图失败 (XGetImage)");
      }
      x11_to_rgb(image.get(), rows_at(y));
    }
    return out;
  }

 private:
  MonitorRect screen_rect() const {
    const int s = DefaultScreen(display_);
    return {0, 0, DisplayWidth(display_, s), DisplayHeight(display_, s)};
  }

  Display* display_;
  Window root_;
};

}  // namespace

std::unique_ptr<Screen> open_screen() { return std::make_unique<X11Screen>(x11_open_display()); }

void check_screen() { XCloseDisplay(x11_open_display()); }

RgbImage grab_bbox(int, int, int, int) { throw std::runtime_error("grab_bbox is the Windows path"); }

PointerPos pointer_position() {
  Display* display = x11_open_display();
  Window root_return = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  const Bool same_screen =
      XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
  XCloseDisplay(display);
  if (!same_screen) throw std::runtime_error("鼠标指针不在默认屏幕上");
  return {static_cast<double>(root_x), static_cast<double>(root_y)};
}

}  // namespace kestova::platform
