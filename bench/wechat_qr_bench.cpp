// Times the console QR code of a login: encoding the login URL and rendering its lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/qr.h"

int main() {
  const std::string url = "https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=5d1c3f0a9b7e4c2d8f6a1b3c5e7d9f02&bot_type=3";
  std::vector<double> ms;
  std::size_t lines = 0;
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    lines = kestova::qr_render(kestova::qr_encode(url)).size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("login QR code (%zu lines): median %.3f ms, worst %.3f ms over %zu runs\n", lines, ms[ms.size() / 2],
              ms.back(), ms.size());
}
