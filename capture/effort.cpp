#include "capture/effort.h"

#include <algorithm>
#include <cmath>

namespace kestova {

namespace {

// A new measurement weighs this much against the estimate so far: one slow upload (a busy moment
// on the line) moves the effort only part of the way.
constexpr double NEW_WEIGHT = 0.5;

}  // namespace

// Measured on the ten screenshots of tests/fixtures (each sent 1800x2025, 3.645 megapixels), idle
// and side by side on two cores of the development machine (bench/effort_table.sh 3 5 0,1: the
// median of three rounds of kestova-bench FILE 5 --effort F:L under taskset -c 0,1): the times
// are those of the capture's whole scale-and-encode pass, the means over the ten; bytes per pixel
// are the means of their PNG bytes. Each deflate library has its own table, as each has its own
// costs per level. Under taskset the pass now runs two threads, as many as the cores it may use
// (before, it ran eight on the two, and every time was 1.6 to 1.8 times as long). The Windows
// build deflates with the same libdeflate (Debian's 1.14, compiled with mingw-w64) and takes the
// same table: under Wine on the same machine it measured the same bytes and times within 6%.
#if KESTOVA_USE_LIBDEFLATE
// Sub at levels 3, 4 and 6 and the trials at levels 4 and 8 were measured too: none would be the
// least total by more than a millisecond or two a picture, and only over a narrow band of speeds if
// at all; levels 11 and 12 save 1% over 10 for up to three times its time.
const std::array<EncodeStrategy, 3> ENCODE_STRATEGIES = {{
    {"fast", {PngFilters::FILTER_SUB, 2}, 5.5, 0.3497},
    {"trials", {PngFilters::TRIALS, 6}, 12.2, 0.3087},
    {"deep", {PngFilters::TRIALS, 10}, 63.1, 0.2845},
}};
#else
// zlib (the fallback of a Windows build made without libdeflate's source): its levels 1 to 3 are its fast greedy
// matcher, 4 to 9 the lazy one (level 6 at 2.4 times level 3's time), and neither packs every picture tighter: on
// screenshots of text the lazy levels often lose to 3 (exam-paper with the trials: 552,290 bytes at 3, 602,972 at 6),
// on photos and chats they win (photos: 3,217,282 at 3, 3,047,805 at 6). So the trials run at level 3, and deep
// deflates each piece at 3 and at 6 and keeps the smaller: fewer bytes than Pillow on every fixture. Levels 3 and 9
// (130.7 ms, 0.3085) or 9 alone (120.7 ms, 0.3113) would pay below 1 Mbit/s only; Sub at 3 between 33 and 53 Mbit/s, by
// a millisecond.
const std::array<EncodeStrategy, 3> ENCODE_STRATEGIES = {{
    {"fast", {PngFilters::FILTER_SUB, 2}, 6.6, 0.3631},
    {"trials", {PngFilters::TRIALS, 3}, 12.3, 0.3282},
    {"deep", {PngFilters::TRIALS, 3, 6}, 29.8, 0.3135},
}};
#endif

double speedup_over_two_cores(int workers) {
  // Eight workers measured 2.4 to 2.9 times two: the scaling's overlap between pieces, the last
  // piece's wait and memory bandwidth are shared.
  return std::pow(std::max(workers, 1) / 2.0, 0.7);
}

const EncodeStrategy& choose_strategy(std::int64_t pixels, double uplink_bits_per_s, int workers) {
  const double megapixels = static_cast<double>(std::max<std::int64_t>(pixels, 0)) / 1e6;
  const double speedup = speedup_over_two_cores(workers);
  const double bits = std::max(uplink_bits_per_s, 1.0);
  const EncodeStrategy* best = &ENCODE_STRATEGIES.front();
  double best_ms = 0.0;
  for (const EncodeStrategy& s : ENCODE_STRATEGIES) {
    // Base64 sends four bytes for every three.
    const double upload_ms = megapixels * 1e6 * s.bytes_per_pixel * 4.0 / 3.0 * 8.0 / bits * 1000.0;
    const double ms = megapixels * s.ms_per_megapixel / speedup + upload_ms;
    if (&s == best || ms < best_ms) {
      best = &s;
      best_ms = ms;
    }
  }
  return *best;
}

const EncodeStrategy* strategy_named(std::string_view name) {
  for (const EncodeStrategy& s : ENCODE_STRATEGIES) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

void UplinkEstimate::add(std::size_t body_bytes, double bytes_per_s) {
  if (body_bytes < MIN_TIMED_UPLOAD_BYTES || !(bytes_per_s > 0.0)) return;
  const double sample = bytes_per_s * 8.0;
  double old = bits_per_s_.load(std::memory_order_relaxed);
  // Presses may overlap: the update is one compare-and-swap, retried when another came between.
  while (!bits_per_s_.compare_exchange_weak(old, old > 0.0 ? old + NEW_WEIGHT * (sample - old) : sample,
                                            std::memory_order_relaxed)) {
  }
}

double UplinkEstimate::bits_per_s() const {
  const double v = bits_per_s_.load(std::memory_order_relaxed);
  return v > 0.0 ? v : FIRST_PRESS_UPLINK_BITS_PER_S;
}

UplinkEstimate& run_uplink() {
  static UplinkEstimate estimate;
  return estimate;
}

void note_model_upload(std::size_t body_bytes, double bytes_per_s) { run_uplink().add(body_bytes, bytes_per_s); }

}  // namespace kestova
