// The screen on Windows: monitors from EnumDisplayMonitors, grabs through GDI, GetCursorPos.
// Everything runs per-monitor DPI aware, so pointer, monitor rectangles and grabs all speak
// physical pixels and the left half stays the left half at any display scaling.
#include <windows.h>

#include <mutex>
#include <stdexcept>

#include "platform/screen.h"
#include "platform/windows/win_text.h"

namespace kestova::platform {

namespace {

[[noreturn]] void fail_last(const char* call) {
  throw std::runtime_error(std::string(call) + ": " + win::error_text(GetLastError()));
}

// Declares per-monitor DPI awareness once per process, the newest way the system knows. The
// manifest already asks for it; this covers a binary that runs without its manifest. Each call
// is looked up at run time so that systems without it still start.
void ensure_dpi_aware() {
  static std::once_flag once;
  std::call_once(once, [] {
    using ContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    using AwarenessFn = HRESULT(WINAPI*)(int);
    using AwareFn = BOOL(WINAPI*)();
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (!user32) return;
    // NOTE: each call fails harmlessly when the manifest has set the awareness already.
    if (auto set_context = reinterpret_cast<ContextFn>(
            reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
      if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) || GetLastError() == ERROR_ACCESS_DENIED) return;
    }
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
      if (auto set_awareness = reinterpret_cast<AwarenessFn>(
              reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")))) {
        constexpr int PROCESS_PER_MONITOR_DPI_AWARE = 2;
        const HRESULT hr = set_awareness(PROCESS_PER_MONITOR_DPI_AWARE);
        if (SUCCEEDED(hr) || hr == E_ACCESSDENIED) return;
      }
    }
    if (auto set_aware =
            reinterpret_cast<AwareFn>(reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDPIAware")))) {
      set_aware();
    }
  });
}

MonitorRect to_rect(const RECT& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM user) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info))
    reinterpret_cast<std::vector<MonitorRect>*>(user)->push_back(to_rect(info.rcMonitor));
  return TRUE;
}

struct DcReleaser {
  void operator()(HDC dc) const { ReleaseDC(nullptr, dc); }
};
struct DcDeleter {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
struct ObjectDeleter {
  void operator()(HGDIOBJ object) const { DeleteObject(object); }
};

class WinScreen final : public Screen {
 public:
  std::vector<MonitorRect> monitors() override {
    ensure_dpi_aware();
    std::vector<MonitorRect> list;
    list.push_back({GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                    GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)});
    if (!EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&list)))
      fail_last("EnumDisplayMonitors");
    return list;
  }

  RgbImage grab(int left, int top, int width, int height) override {
    return grab_bbox(left, top, left + width, top + height);
  }
};

}  // namespace

std::unique_ptr<Screen> open_screen() { return std::make_unique<WinScreen>(); }

void check_screen() {
  // A process without a desktop (a service session) gets no screen device context.
  std::unique_ptr<HDC__, DcReleaser> screen(GetDC(nullptr));
  if (!screen) fail_last("GetDC");
}

RgbImage grab_bbox(int left, int top, int right, int bottom) {
  ensure_dpi_aware();
  const int width = right - left;
  const int height = bottom - top;
  if (width <= 0 || height <= 0) {
    throw std::runtime_error("empty capture box " + std::to_string(width) + "x" + std::to_string(height));
  }
  std::unique_ptr<HDC__, DcReleaser> screen(GetDC(nullptr));
  if (!screen) fail_last("GetDC");
  std::unique_ptr<HDC__, DcDeleter> memory(CreateCompatibleDC(screen.get()));
  if (!memory) fail_last("CreateCompatibleDC");

  // A top-down 32-bit DIB: rows in screen order, each pixel B, G, R, unused.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  std::unique_ptr<void, ObjectDeleter> bitmap(CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap || !bits) fail_last("CreateDIBSection");
  HGDIOBJ previous = SelectObject(memory.get(), bitmap.get());
  // CAPTUREBLT takes layered windows (tooltips, translucent windows) into the picture too.
  const BOOL copied = BitBlt(memory.get(), 0, 0, width, height, screen.get(), left, top, SRCCOPY | CAPTUREBLT);
  const DWORD error = GetLastError();
  GdiFlush();
  SelectObject(memory.get(), previous);
  if (!copied) throw std::runtime_error("BitBlt: " + win::error_text(error));

  RgbImage image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  const auto* src = static_cast<const std::uint8_t*>(bits);
  std::uint8_t* dst = image.rgb.data();
  for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i, src += 4, dst += 3) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
  }
  return image;
}

PointerPos pointer_position() {
  ensure_dpi_aware();
  POINT p{0, 0};
  if (!GetCursorPos(&p)) fail_last("GetCursorPos");
  return {static_cast<double>(p.x), static_cast<double>(p.y)};
}

}  // namespace kestova::platform
