#include "capture/effort.h"

#include <algorithm>

namespace kestova {

namespace {

// A new measurement weighs this much against the estimate so far: one slow upload (a busy moment
// on the line) moves the effort only part of the way.
constexpr double kNewWeight = 0.5;

}  // namespace

// Measured on the ten screenshots of tests/fixtures (each sent 1800x2025, 3.645 megapixels):
// bytes per pixel are the mean of bench/compare.sh's PNG bytes. The encode times are those of the
// two ways the encoder had before this table, idle and side by side on the 2-core development
// machine (fast 28.1 ms, trials 55.0 ms a fixture); deep is trials times 5.2, its ratio of
// processor time on the ten (3.8 to 8.3; 8.05 in instructions on exam).
const std::array<EncodeStrategy, 3> kEncodeStrategies = {{
    {"fast", {PngFilters::kSub, 6}, 7.7, 0.328},
    {"trials", {PngFilters::kTrials, 6}, 15.1, 0.309},
    {"deep", {PngFilters::kTrials, 10}, 78.5, 0.284},
}};

const EncodeStrategy& choose_strategy(std::int64_t pixels, double uplink_bits_per_s, int workers) {
  const double megapixels = static_cast<double>(std::max<std::int64_t>(pixels, 0)) / 1e6;
  const double speedup = std::max(workers, 1) / 2.0;
  const double bits = std::max(uplink_bits_per_s, 1.0);
  const EncodeStrategy* best = &kEncodeStrategies.front();
  double best_ms = 0.0;
  for (const EncodeStrategy& s : kEncodeStrategies) {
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
  for (const EncodeStrategy& s : kEncodeStrategies) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

void UplinkEstimate::add(std::size_t body_bytes, double bytes_per_s) {
  if (body_bytes < kMinTimedUploadBytes || !(bytes_per_s > 0.0)) return;
  const double sample = bytes_per_s * 8.0;
  double old = bits_per_s_.load(std::memory_order_relaxed);
  // Presses may overlap: the update is one compare-and-swap, retried when another came between.
  while (!bits_per_s_.compare_exchange_weak(old, old > 0.0 ? old + kNewWeight * (sample - old) : sample,
                                            std::memory_order_relaxed)) {
  }
}

double UplinkEstimate::bits_per_s() const {
  const double v = bits_per_s_.load(std::memory_order_relaxed);
  return v > 0.0 ? v : kFirstPressUplinkBitsPerS;
}

UplinkEstimate& run_uplink() {
  static UplinkEstimate estimate;
  return estimate;
}

void note_model_upload(std::size_t body_bytes, double bytes_per_s) { run_uplink().add(body_bytes, bytes_per_s); }

}  // namespace kestova
