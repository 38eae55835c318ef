#include "capture/lanczos.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "capture/parallel.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KESTOVA_LANCZOS_SSE2 1
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KESTOVA_LANCZOS_AVX2 1
#endif

namespace kestova {

namespace {

// Fixed-point weights: 14 fractional bits leave the 16-bit multiply-add room for weights up to 2.
constexpr int kPrecision = 14;
constexpr int kRound = 1 << (kPrecision - 1);
// The horizontal pass works on bands of this many rows, laid out column by column.
constexpr int kTileRows = 32;
constexpr std::size_t kTileBytes = kTileRows * 3;
// One spare byte per column lets the transposes move pixels as 4-byte words.
constexpr std::size_t kTileStride = kTileBytes + 1;
constexpr int kBlock = 64;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= 3.14159265358979323846;
  return std::sin(x) / x;
}

double lanczos3(double x) { return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

using Taps = LanczosScaler::Taps;

// Computes the windows and weights the way Pillow does, so both round to the same pixels: the
// support widened by the downscale factor, weights normalised to a sum of 1.
Taps compute_taps(int in, int out) {
  const double scale = static_cast<double>(in) / out;
  const double filterscale = std::max(scale, 1.0);
  const double support = 3.0 * filterscale;
  Taps taps;
  taps.count = std::min(static_cast<int>(std::ceil(support)) * 2 + 1, in);
  taps.first.resize(out);
  taps.weights.assign(static_cast<std::size_t>(out) * taps.count, 0);
  std::vector<double> w(taps.count);
  for (int x = 0; x < out; ++x) {
    const double center = (x + 0.5) * scale;
    const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
    const int n = std::min(static_cast<int>(center + support + 0.5), in) - lo;
    double sum = 0.0;
    for (int k = 0; k < n; ++k) sum += w[k] = lanczos3((k + lo - center + 0.5) / filterscale);
    // The window is shifted inward at the edges so every tap reads a real pixel.
    const int first = std::min(lo, in - taps.count);
    taps.first[x] = first;
    std::int16_t* dst = &taps.weights[static_cast<std::size_t>(x) * taps.count + (lo - first)];
    for (int k = 0; k < n; ++k) {
      dst[k] = static_cast<std::int16_t>(std::lround((sum != 0.0 ? w[k] / sum : w[k]) * (1 << kPrecision)));
    }
  }
  return taps;
}

std::uint8_t clamp_pixel(int sum) { return static_cast<std::uint8_t>(std::clamp(sum >> kPrecision, 0, 255)); }

// The kernels below write len bytes: out[i] = the weighted sum over t < count of
// rows[t * stride + i], rounded and clamped to 0..255. The vector ones take two taps at a time:
// their bytes interleaved and widened feed one 16-bit multiply-add; both leave the tail of len
// that does not fill a vector to the scalar one.

void convolve_scalar(const std::uint8_t* rows, std::size_t stride, const std::int16_t* weights, int count,
                     std::uint8_t* out, std::size_t begin, std::size_t len) {
  for (std::size_t i = begin; i < len; ++i) {
    int sum = kRound;
    for (int t = 0; t < count; ++t) sum += weights[t] * rows[t * stride + i];
    out[i] = clamp_pixel(sum);
  }
}

#if KESTOVA_LANCZOS_SSE2 || KESTOVA_LANCZOS_AVX2
// Returns the weights of taps t and t + 1 (0 past the last tap) as the pair a multiply-add takes.
int weight_pair(const std::int16_t* weights, int t, int count) {
  const std::uint16_t w1 = t + 1 < count ? static_cast<std::uint16_t>(weights[t + 1]) : 0;
  return static_cast<int>(static_cast<std::uint16_t>(weights[t]) | (std::uint32_t{w1} << 16));
}
#endif

#if KESTOVA_LANCZOS_SSE2
// Returns the index of the first byte left to do.
std::size_t convolve_sse2(const std::uint8_t* rows, std::size_t stride, const std::int16_t* weights, int count,
                          std::uint8_t* out, std::size_t i, std::size_t len) {
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= len; i += 16) {
    __m128i acc0 = _mm_set1_epi32(kRound), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (int t = 0; t < count; t += 2) {
      const __m128i w = _mm_set1_epi32(weight_pair(weights, t, count));
      const std::uint8_t* a = rows + t * stride + i;
      const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i rb = t + 1 < count ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + stride)) : ra;
      const __m128i lo = _mm_unpacklo_epi8(ra, rb);
      const __m128i hi = _mm_unpackhi_epi8(ra, rb);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w));
    }
    const __m128i lo16 = _mm_packs_epi32(_mm_srai_epi32(acc0, kPrecision), _mm_srai_epi32(acc1, kPrecision));
    const __m128i hi16 = _mm_packs_epi32(_mm_srai_epi32(acc2, kPrecision), _mm_srai_epi32(acc3, kPrecision));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo16, hi16));
  }
  return i;
}
#endif

#if KESTOVA_LANCZOS_AVX2
// The same with 32 bytes at a time. Unpacking and packing both work within 128-bit lanes, so the
// bytes come out in their order.
__attribute__((target("avx2"))) std::size_t convolve_avx2(const std::uint8_t* rows, std::size_t stride,
                                                          const std::int16_t* weights, int count, std::uint8_t* out,
                                                          std::size_t i, std::size_t len) {
  const __m256i zero = _mm256_setzero_si256();
  for (; i + 32 <= len; i += 32) {
    __m256i acc0 = _mm256_set1_epi32(kRound), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (int t = 0; t < count; t += 2) {
      const __m256i w = _mm256_set1_epi32(weight_pair(weights, t, count));
      const std::uint8_t* a = rows + t * stride + i;
      const __m256i ra = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
      const __m256i rb = t + 1 < count ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + stride)) : ra;
      const __m256i lo = _mm256_unpacklo_epi8(ra, rb);
      const __m256i hi = _mm256_unpackhi_epi8(ra, rb);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), w));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), w));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), w));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), w));
    }
    const __m256i lo16 =
        _mm256_packs_epi32(_mm256_srai_epi32(acc0, kPrecision), _mm256_srai_epi32(acc1, kPrecision));
    const __m256i hi16 =
        _mm256_packs_epi32(_mm256_srai_epi32(acc2, kPrecision), _mm256_srai_epi32(acc3, kPrecision));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(lo16, hi16));
  }
  return i;
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

void convolve(const std::uint8_t* rows, std::size_t stride, const std::int16_t* weights, int count, std::uint8_t* out,
              std::size_t len) {
  std::size_t i = 0;
#if KESTOVA_LANCZOS_AVX2
  if (has_avx2()) i = convolve_avx2(rows, stride, weights, count, out, i, len);
#endif
#if KESTOVA_LANCZOS_SSE2
  i = convolve_sse2(rows, stride, weights, count, out, i, len);
#endif
  convolve_scalar(rows, stride, weights, count, out, i, len);
}

// Scales rows [row0, row0 + rows) of src horizontally into dst (dst_width wide, rows from row0 on,
// dst_stride bytes apart). Each band of kTileRows rows is turned column-major first, so the filter
// runs over contiguous bytes exactly like the vertical one.
void horizontal_pass(const std::uint8_t* src, int src_width, int row0, int rows, std::uint8_t* dst, int dst_width,
                     std::size_t dst_stride, const Taps& taps) {
  thread_local ScratchBytes in_tile, out_tile;
  std::uint8_t* const in = in_tile.get(src_width * kTileStride);
  std::uint8_t* const out = out_tile.get(dst_width * kTileStride);
  const std::size_t src_row = static_cast<std::size_t>(src_width) * 3;
  for (int band = 0; band < rows; band += kTileRows) {
    const int n = std::min(kTileRows, rows - band);
    // Both transposes go in blocks of kBlock columns, so reads and writes stay in the L1 cache.
    for (int x0 = 0; x0 < src_width; x0 += kBlock) {
      const int x1 = std::min(x0 + kBlock, src_width);
      for (int r = 0; r < n; ++r) {
        const std::uint8_t* s = src + (row0 + band + r) * src_row;
        std::uint8_t* t = in + r * 3;
        // Each 4-byte move spills one byte into the next row's slot (written later) or the spare.
        for (int x = x0; x < x1; ++x) std::memcpy(t + x * kTileStride, s + x * 3, x + 1 < src_width ? 4 : 3);
      }
    }
    for (int x = 0; x < dst_width; ++x) {
      convolve(in + taps.first[x] * kTileStride, kTileStride, &taps.weights[static_cast<std::size_t>(x) * taps.count],
               taps.count, out + x * kTileStride, kTileBytes);
    }
    for (int x0 = 0; x0 < dst_width; x0 += kBlock) {
      const int x1 = std::min(x0 + kBlock, dst_width);
      for (int r = 0; r < n; ++r) {
        std::uint8_t* d = dst + (band + r) * dst_stride;
        const std::uint8_t* t = out + r * 3;
        // Each 4-byte move spills one byte into the next pixel, written next; never past the row.
        for (int x = x0; x < x1; ++x) std::memcpy(d + x * 3, t + x * kTileStride, x + 1 < dst_width ? 4 : 3);
      }
    }
  }
}

int ceil_div(int a, int b) { return (a + b - 1) / b; }

}  // namespace

LanczosScaler::LanczosScaler(const platform::RgbImage& image, int width, int height)
    : image_(image), width_(width) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("resize: the target size has no pixels");
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    throw std::invalid_argument("resize: the image's bytes do not match its size");
  }
  if (width != image.width) horizontal_ = compute_taps(image.width, width);
  if (height != image.height) vertical_ = compute_taps(image.height, height);
}

void LanczosScaler::scale_rows(int y0, int y1, std::uint8_t* out, std::size_t stride) const {
  const std::size_t row = static_cast<std::size_t>(width_) * 3;
  const std::size_t src_row = static_cast<std::size_t>(image_.width) * 3;
  if (vertical_.count == 0) {
    if (horizontal_.count == 0) {
      for (int y = y0; y < y1; ++y) std::memcpy(out + (y - y0) * stride, image_.rgb.data() + y * src_row, row);
      return;
    }
    horizontal_pass(image_.rgb.data(), image_.width, y0, y1 - y0, out, width_, stride, horizontal_);
    return;
  }
  // The source rows the band reads, scaled horizontally into a buffer of this thread's own, so no
  // full-size intermediate image is ever touched.
  const int src0 = vertical_.first[y0];
  const int src1 = vertical_.first[y1 - 1] + vertical_.count;
  const std::uint8_t* mid = image_.rgb.data() + src0 * src_row;
  std::size_t mid_row = src_row;
  thread_local ScratchBytes band;
  if (horizontal_.count != 0) {
    std::uint8_t* const scaled = band.get(row * (src1 - src0));
    horizontal_pass(image_.rgb.data(), image_.width, src0, src1 - src0, scaled, width_, row, horizontal_);
    mid = scaled;
    mid_row = row;
  }
  for (int y = y0; y < y1; ++y) {
    convolve(mid + (vertical_.first[y] - src0) * mid_row, mid_row,
             &vertical_.weights[static_cast<std::size_t>(y) * vertical_.count], vertical_.count, out + (y - y0) * stride,
             row);
  }
}

platform::RgbImage resize_lanczos(const platform::RgbImage& image, int width, int height) {
  const LanczosScaler scaler(image, width, height);
  if (width == image.width && height == image.height) return image;
  platform::RgbImage out;
  out.width = width;
  out.height = height;
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  out.rgb.resize(row * height);
  // Bands of output rows; a band that scales vertically also scales the source rows it reads.
  const int rows_per_item = height != image.height ? std::max(64, ceil_div(height, 8 * worker_count())) : kTileRows * 4;
  run_parallel(ceil_div(height, rows_per_item), [&](int item) {
    const int y0 = item * rows_per_item;
    scaler.scale_rows(y0, std::min(height, y0 + rows_per_item), out.rgb.data() + y0 * row, row);
  });
  return out;
}

}  // namespace kestova
