// kestova-bench FILE [RUNS] [--uplink MBPS [--workers N] | --strategy NAME | --effort FILTERS:LEVEL]
//               [--write PNG]:
// times the capture's path from the RGB bytes of the left half of a screenshot (standing for one
// whole monitor) to the finished chat-completions request body, the way bench/pillow_reference.py
// times Pillow, and prints one JSON line with the same keys and the PNG strategy it used: the one
// the program would choose at that uplink (without a flag, at the first press's assumption), the
// one named, or an effort outside the table (FILTERS sub or trials, LEVEL 1 to 12; trials:3+9
// deflates each piece at both levels and keeps the smaller), to measure a candidate for it.
// --workers N makes the choice for N worker threads instead of this machine's.
// png_ms is the scale-and-encode pass (the capture scales each PNG piece's rows as it encodes
// them); scale_ms is the scaling alone, timed apart. --write keeps the PNG the path made, so other
// encoders can be tried on the very pixels the model is sent.
// kestova-bench --grab [RUNS]: times the screen grab of the left half of the monitor under the
// pointer on the running display.
// kestova-bench --bodies FILE...: the request body of one question about the first 1, 2, … of the
// screenshots' left halves (at most MAX_PICTURES), each encoded as the first press would, one JSON
// line per count with the body's bytes.
#if KESTOVA_BENCH_LIBPNG
#include <png.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture.h"
#include "capture/effort.h"
#include "capture/parallel.h"
#include "capture/lanczos.h"
#include "capture/png.h"
#include "model/vlm.h"
#include "platform/text.h"

namespace {

using kestova::platform::RgbImage;
using Clock = std::chrono::steady_clock;

#if KESTOVA_BENCH_LIBPNG
// Reads a PNG file as 8-bit RGB.
RgbImage read_png(const char* path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path)) throw std::runtime_error(std::string(path) + ": " + png.message);
  png.format = PNG_FORMAT_RGB;
  RgbImage image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.rgb.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
    throw std::runtime_error(std::string(path) + ": " + png.message);
  }
  return image;
}
#else
std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Reads a PNG file of 8-bit gray, RGB or either with alpha, not interlaced, as 8-bit RGB (alpha
// dropped): the screenshots the bench is given. The Windows build has zlib but no libpng.
RgbImage read_png(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const auto fail = [&](const char* what) { return std::runtime_error(std::string(path) + ": " + what); };
  if (!in) throw fail(std::strerror(errno));
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) throw fail("not a PNG file");
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  std::string idat;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = be32(bytes + at);
    if (length > file.size() - at - 12) throw fail("a chunk runs past the end");
    const std::string_view type(file.data() + at + 4, 4);
    const unsigned char* data = bytes + at + 8;
    if (type == "IHDR" && length >= 13) {
      width = be32(data);
      height = be32(data + 4);
      const int kind = data[9];
      channels = kind == 0 ? 1 : kind == 2 ? 3 : kind == 4 ? 2 : kind == 6 ? 4 : 0;
      if (data[8] != 8 || channels == 0 || data[12] != 0 || width == 0 || height == 0 || width > 1 << 15 ||
          height > 1 << 15) {
        throw fail("only 8-bit gray or RGB, with or without alpha, not interlaced");
      }
    } else if (type == "IDAT") {
      idat.append(file, at + 8, length);
    }
    at += 12 + length;
  }
  if (channels == 0 || idat.empty()) throw fail("no picture");
  const std::size_t stride = std::size_t{width} * channels;
  std::vector<unsigned char> raw((stride + 1) * height);
  uLongf raw_size = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size())) !=
          Z_OK ||
      raw_size != raw.size()) {
    throw fail("the picture's data does not inflate to its size");
  }
  RgbImage image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.rgb.resize(std::size_t{width} * height * 3);
  std::vector<unsigned char> row(stride), up(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char filter = raw[y * (stride + 1)];
    const unsigned char* in_row = &raw[y * (stride + 1) + 1];
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= std::size_t(channels) ? row[i - channels] : 0, b = up[i];
      const int c = i >= std::size_t(channels) ? up[i - channels] : 0;
      int predicted = 0;
      if (filter == 1) predicted = a;
      else if (filter == 2) predicted = b;
      else if (filter == 3) predicted = (a + b) / 2;
      else if (filter == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter != 0) {
        throw fail("unknown row filter");
      }
      row[i] = static_cast<unsigned char>(in_row[i] + predicted);
    }
    std::uint8_t* out = image.rgb.data() + std::size_t{y} * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned char* px = &row[std::size_t{x} * channels];
      for (int k = 0; k < 3; ++k) out[x * 3 + k] = channels >= 3 ? px[k] : px[0];
    }
    std::swap(row, up);
  }
  return image;
}
#endif

// Returns the left half of a screenshot: half its width rounded down, its full height.
RgbImage left_half(const RgbImage& shot) {
  RgbImage half;
  half.width = shot.width / 2;
  half.height = shot.height;
  const std::size_t row = static_cast<std::size_t>(half.width) * 3;
  half.rgb.resize(row * half.height);
  for (int y = 0; y < half.height; ++y) {
    std::memcpy(half.rgb.data() + y * row, shot.rgb.data() + static_cast<std::size_t>(y) * shot.width * 3, row);
  }
  return half;
}

// Returns the processor time of the whole process (all threads), in milliseconds: steadier than the
// wall clock on a machine that other work shares.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double round2(double v) { return std::round(v * 100.0) / 100.0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

int bench_path(const char* file, int runs, double uplink_mbps, int workers, const kestova::EncodeStrategy* named,
               const std::string& write_to) {
  const RgbImage half = left_half(read_png(file));
  const kestova::ImageSize sent = kestova::scaled_size(half.width, half.height);
  const kestova::EncodeStrategy& strategy =
      named ? *named : kestova::choose_strategy(std::int64_t{sent.width} * sent.height, uplink_mbps * 1e6, workers);
  std::vector<double> totals, scales, pngs, png_cpus, cpus;
  std::size_t png_bytes = 0, body_bytes = 0;
  std::string last_png;
  for (int run = 0; run < runs; ++run) {
    // The scaling alone, for reference: the path below scales each PNG piece's rows as it goes.
    const auto s0 = Clock::now();
    if (sent.width != half.width) kestova::resize_lanczos(half, sent.width, sent.height);
    scales.push_back(ms(Clock::now() - s0));
    // The capture's own steps after the grab: capture_left_half without the grab.
    const double c0 = cpu_ms();
    const auto t0 = Clock::now();
    const std::string png = kestova::encode_for_sending(half, strategy.effort);
    png_cpus.push_back(cpu_ms() - c0);
    const auto t1 = Clock::now();
    const std::string body = kestova::build_request_body("m", kestova::base64_encode(png));
    const auto t2 = Clock::now();
    cpus.push_back(cpu_ms() - c0);
    totals.push_back(ms(t2 - t0));
    pngs.push_back(ms(t1 - t0));
    png_bytes = png.size();
    body_bytes = body.size();
    if (run + 1 == runs) last_png = png;
  }
  if (!write_to.empty()) {
    std::ofstream out(write_to, std::ios::binary);
    out.write(last_png.data(), static_cast<std::streamsize>(last_png.size()));
    if (!out.flush()) throw std::runtime_error(write_to + ": " + std::strerror(errno));
  }
  nlohmann::ordered_json line;
  line["width"] = sent.width;
  line["height"] = sent.height;
  line["png_bytes"] = png_bytes;
  line["body_bytes"] = body_bytes;
  line["min_ms"] = round2(*std::min_element(totals.begin(), totals.end()));
  line["median_ms"] = round2(median(totals));
  line["scale_ms"] = round2(*std::min_element(scales.begin(), scales.end()));
  line["png_ms"] = round2(*std::min_element(pngs.begin(), pngs.end()));
  line["cpu_ms"] = round2(*std::min_element(cpus.begin(), cpus.end()));
  line["png_cpu_ms"] = round2(*std::min_element(png_cpus.begin(), png_cpus.end()));
  line["strategy"] = strategy.name;
  if (!named) {
    line["uplink_mbps"] = uplink_mbps;
    line["workers"] = workers;
  }
  std::cout << line.dump() << std::endl;
  return 0;
}

int bench_grab(int runs) {
  const kestova::CaptureHooks hooks = kestova::system_capture_hooks();
  const kestova::Point pointer = kestova::_mouse_pos(hooks);
  const kestova::CaptureBox box = kestova::left_half_box(kestova::_monitor_at(pointer.x, pointer.y, hooks));
  std::vector<double> times;
  RgbImage image;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = Clock::now();
    image = kestova::_grab_box(box.left, box.top, box.w, box.h, hooks);
    times.push_back(ms(Clock::now() - t0));
  }
  nlohmann::ordered_json line;
  line["grab_width"] = image.width;
  line["grab_height"] = image.height;
  line["min_ms"] = round2(*std::min_element(times.begin(), times.end()));
  line["median_ms"] = round2(median(times));
  std::cout << line.dump() << std::endl;
  return 0;
}

int bench_bodies(const std::vector<std::string_view>& files) {
  std::vector<std::string> images;
  for (const std::string_view file : files) {
    const RgbImage half = left_half(read_png(std::string(file).c_str()));
    const kestova::ImageSize sent = kestova::scaled_size(half.width, half.height);
    const kestova::EncodeStrategy& strategy =
        kestova::choose_strategy(std::int64_t{sent.width} * sent.height, kestova::FIRST_PRESS_UPLINK_BITS_PER_S,
                                 kestova::worker_count());
    images.push_back(kestova::base64_encode(kestova::encode_for_sending(half, strategy.effort)));
  }
  const kestova::VlmSettings settings{"", "", "m"};
  kestova::ImageTexts texts;
  for (const std::string& image : images) {
    texts.emplace_back(image);
    nlohmann::ordered_json line;
    line["pictures"] = texts.size();
    line["body_bytes"] = kestova::build_request_body(settings, texts, {}, kestova::DEFAULT_FIELDS).size();
    std::cout << line.dump() << "\n";
  }
  return 0;
}

int usage() {
  std::cerr << "usage: kestova-bench FILE [RUNS] [--uplink MBPS [--workers N] | --strategy NAME | --effort "
               "FILTERS:LEVEL]\n"
               "                    [--write PNG]\n"
               "       kestova-bench --grab [RUNS]\n"
               "       kestova-bench --bodies FILE... (at most 4)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--bodies") {
    if (args.size() < 2 || args.size() > 5) return usage();
    try {
      return bench_bodies({args.begin() + 1, args.end()});
    } catch (const std::exception& e) {
      std::cerr << "kestova-bench: " << e.what() << "\n";
      return 1;
    }
  }
  double uplink_mbps = kestova::FIRST_PRESS_UPLINK_BITS_PER_S / 1e6;
  const kestova::EncodeStrategy* named = nullptr;
  int workers = kestova::worker_count();
  std::string write_to;
  for (std::size_t i = 0; i + 1 < args.size();) {
    if (args[i] == "--write") {
      write_to = std::string(args[i + 1]);
    } else if (args[i] == "--uplink") {
      uplink_mbps = std::atof(std::string(args[i + 1]).c_str());
      if (!(uplink_mbps > 0)) {
        std::cerr << "kestova-bench: MBPS must be a positive number\n";
        return 2;
      }
    } else if (args[i] == "--strategy") {
      named = kestova::strategy_named(args[i + 1]);
      if (!named) {
        std::cerr << "kestova-bench: no strategy named " << args[i + 1] << "; the strategies:";
        for (const auto& s : kestova::ENCODE_STRATEGIES) std::cerr << " " << s.name;
        std::cerr << "\n";
        return 2;
      }
    } else if (args[i] == "--workers") {
      // The machine the choice is made for, when taskset gives this process fewer cores than it
      // sees: the encode itself still runs on the cores it has.
      workers = std::atoi(std::string(args[i + 1]).c_str());
      if (workers < 1) {
        std::cerr << "kestova-bench: WORKERS must be a positive number\n";
        return 2;
      }
    } else if (args[i] == "--effort") {
      // A strategy outside the table, named as it was asked for.
      static std::string name;
      static kestova::EncodeStrategy candidate;
      name = std::string(args[i + 1]);
      const std::size_t colon = name.find(':');
      const std::string filters = name.substr(0, colon);
      const int level = colon == std::string::npos ? 0 : std::atoi(name.c_str() + colon + 1);
      const std::size_t plus = name.find('+');
      const int second = plus == std::string::npos ? 0 : std::atoi(name.c_str() + plus + 1);
      if ((filters != "sub" && filters != "trials") || level < 1 || level > 12 || second < 0 || second > 12 ||
          (plus != std::string::npos && (second == 0 || filters != "trials"))) {
        std::cerr << "kestova-bench: FILTERS:LEVEL is sub or trials, a colon and a level from 1 to 12; trials may"
                     " add + and a second level\n";
        return 2;
      }
      candidate = {name,
                   {filters == "sub" ? kestova::PngFilters::FILTER_SUB : kestova::PngFilters::TRIALS, level, second},
                   0,
                   0};
      named = &candidate;
    } else {
      ++i;
      continue;
    }
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
  }
  if (args.empty() || args.size() > 2) return usage();
  const int runs = args.size() > 1 ? std::atoi(std::string(args[1]).c_str()) : 7;
  if (runs < 1) {
    std::cerr << "kestova-bench: RUNS must be a positive number\n";
    return 2;
  }
  try {
    if (args[0] == "--grab") return bench_grab(runs);
    return bench_path(std::string(args[0]).c_str(), runs, uplink_mbps, workers, named, write_to);
  } catch (const std::exception& e) {
    std::cerr << "kestova-bench: " << e.what() << "\n";
    return 1;
  }
}
