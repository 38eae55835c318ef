// How hard the PNG writer works on each capture: the strategy whose encode time plus upload time
// is least at the uplink speed the run has measured on its model requests.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capture/png.h"

namespace kestova {

// One way to write the PNG, with its costs as the benchmark measured them on screenshots.
struct EncodeStrategy {
  std::string_view name;
  PngEffort effort;
  double ms_per_megapixel;  // scale-and-encode time with two worker threads
  double bytes_per_pixel;   // PNG bytes, the typical screenshot
};

// The strategies, from the fastest to the one that sends the fewest bytes.
extern const std::array<EncodeStrategy, 3> ENCODE_STRATEGIES;

// The uplink the first press assumes, before any model request has measured one: a common
// broadband line, where the deep strategy never pays.
inline constexpr double FIRST_PRESS_UPLINK_BITS_PER_S = 30e6;

// Returns how many times faster than two worker threads that many encode.
double speedup_over_two_cores(int workers);

// Returns the strategy with the least predicted encode time plus upload time of its Base64 text
// for a picture of that many pixels, at that uplink, with that many worker threads.
const EncodeStrategy& choose_strategy(std::int64_t pixels, double uplink_bits_per_s, int workers);

// Returns the strategy of that name, or null.
const EncodeStrategy* strategy_named(std::string_view name);

// The upload speed of the run's model requests, smoothed; kept in memory only.
class UplinkEstimate {
 public:
  // Takes the speed of one upload of body_bytes; ignores uploads too small to time and speeds
  // the client could not tell (0).
  void add(std::size_t body_bytes, double bytes_per_s);

  // Returns the smoothed speed in bits per second, or the first press's assumption while no
  // upload has been timed.
  double bits_per_s() const;

 private:
  std::atomic<double> bits_per_s_{0.0};
};

// The smallest body whose upload is timed: smaller ones fit in the socket's send buffer and
// leave the program in no measurable time.
inline constexpr std::size_t MIN_TIMED_UPLOAD_BYTES = 64 * 1024;

// Returns the run's estimate, which capture_left_half reads.
UplinkEstimate& run_uplink();

// Adds one model request's upload to the run's estimate; the hook the model client calls.
void note_model_upload(std::size_t body_bytes, double bytes_per_s);

}  // namespace kestova
