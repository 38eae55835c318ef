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
constexpr int PRECISION = 14;
constexpr int ROUND = 1 << (PRECISION - 1);
// The horizontal pass works on bands of this many rows, laid out column by column.
constexpr int TILE_ROWS = 32;
constexpr std::size_t TILE_BYTES = TILE_ROWS * 3;
// Four spare bytes per column let the transposes move pixels as 4-byte words and 16-byte vectors
// whose spill stays in the column's own slot.
constexpr std::size_t TILE_STRIDE = TILE_BYTES + 4;
constexpr int BLOCK = 64;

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
      dst[k] = static_cast<std::int16_t>(std::lround((sum != 0.0 ? w[k] / sum : w[k]) * (1 << PRECISION)));
    }
  }
  return taps;
}

std::uint8_t clamp_pixel(int sum) { return static_cast<std::uint8_t>(std::clamp(sum >> PRECISION, 0, 255)); }

// The kernels below write len bytes: out[i] = the weighted sum over t < count of
// rows[t * stride + i], rounded and clamped to 0..255. The vector ones take two taps at a time:
// their bytes interleaved and widened feed one 16-bit multiply-add. A len that does not fill whole
// vectors ends with one vector overlapping the one before (the sums are exact integers, so the
// bytes written twice come out the same); a len shorter than a vector goes to a narrower kernel.

using Kernel = void (*)(const std::uint8_t* rows, std::size_t stride, const std::int16_t* weights, int count,
                        std::uint8_t* out, std::size_t len);

void convolve_scalar(const std::uint8_t* rows, std::size_t stride, const std::int16_t* weights, int count,
                     std::uint8_t* out, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    int sum = ROUND;
    for (int t = 0; t < count; ++t) sum += weights[t] * rows[t * stride + i];
    out[i] = clamp_pixel(sum);
  }
}

// Moves pixels [x0, x1), pixel x from src + x * src_step to dst + x * dst_step, as 4-byte words
// except the row's last one (x == width - 1), so that nothing past a row is read or written.
void move_pixels(const std::uint8_t* src, std::size_t src_step, std::uint8_t* dst, std::size_t dst_step, int x0, int x1,
                 int width) {
  int x = x0;
  for (const int words = std::min(x1, width - 1); x < words; ++x) {
    std::memcpy(dst + x * dst_step, src + x * src_step, 4);
  }
  for (; x < x1; ++x) std::memcpy(dst + x * dst_step, src + x * src_step, 3);
}

// The transposes between packed rows and the horizontal pass's column slots: pixel (r, x) of n
// rows of width pixels moves from from + r * from_row + x * from_px to to + r * to_row + x * to_px,
// one side packing a row's pixels (from_px or to_px 3), the other a column's (row step 3).
using MoveBand = void (*)(const std::uint8_t* from, std::size_t from_row, std::size_t from_px, std::uint8_t* to,
                          std::size_t to_row, std::size_t to_px, int width, int n);

// Moves a band pixel by pixel, in blocks of BLOCK columns so that reads and writes stay in the L1
// cache; each 4-byte move spills one byte into the pixel or row written next, or a slot's spare.
void move_band_scalar(const std::uint8_t* from, std::size_t from_row, std::size_t from_px, std::uint8_t* to,
                      std::size_t to_row, std::size_t to_px, int width, int n) {
  for (int x0 = 0; x0 < width; x0 += BLOCK) {
    const int x1 = std::min(x0 + BLOCK, width);
    for (int r = 0; r < n; ++r) move_pixels(from + r * from_row, from_px, to + r * to_row, to_px, x0, x1, width);
  }
}

#if KESTOVA_LANCZOS_SSE2 || KESTOVA_LANCZOS_AVX2
// The vector kernels broadcast the weights of up to this many taps once per call; wider filters
// go in groups of this many, broadcast again for each chunk.
constexpr int MAX_TAPS = 32;

// Returns the weights of taps t and t + 1 (0 past the last of n taps) as the pair a multiply-add
// takes; on x86, little-endian, a whole pair is simply the two weights read as one word.
int weight_pair(const std::int16_t* weights, int t, int n) {
  if (t + 1 == n) return static_cast<std::uint16_t>(weights[t]);
  std::int32_t pair;
  std::memcpy(&pair, weights + t, sizeof pair);
  return pair;
}
#endif

#if KESTOVA_LANCZOS_SSE2
// Adds the products of one pair of rows' 16 bytes (b the zero vector for a lone last tap) to acc.
inline void add_pair_sse2(__m128i a, __m128i b, __m128i w, __m128i* acc) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(a, b);
  const __m128i hi = _mm_unpackhi_epi8(a, b);
  acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w));
  acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w));
  acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w));
  acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w));
}

// Broadcasts the weight pairs of n taps into w[0 .. (n + 1) / 2).
void broadcast_sse2(const std::int16_t* weights, int n, __m128i* w) {
  for (int p = 0; 2 * p < n; ++p) w[p] = _mm_set1_epi32(weight_pair(weights, 2 * p, n));
}

// Adds the products of n taps' 16 bytes from a on, rows stride apart, to acc.
inline void accumulate_sse2(const std::uint8_t* a, std::size_t stride, const __m128i* w, int n, __m128i* acc) {
  // A lone last tap goes first, so the pair loop's sums run straight into the caller's packing.
  if (n & 1) {
    add_pair_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + (n - 1) * stride)), _mm_setzero_si128(),
                  w[n / 2], acc);
  }
  for (int p = 0; p < n / 2; ++p, a += 2 * stride) {
    add_pair_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + stride)), w[p], acc);
  }
}

// Convolves len >= 16 bytes; a wide filter (more than MAX_TAPS taps) goes in groups of MAX_TAPS
// whose weights are broadcast again for each chunk.
template <bool WIDE>
void convolve_sse2_with(const std::uint8_t* rows, std::size_t stride, const std::int16_t* weights, int count,
                        std::uint8_t* out, std::size_t len) {
  __m128i w[MAX_TAPS / 2];
  if constexpr (!WIDE) broadcast_sse2(weights, count, w);
  for (std::size_t i = 0;; i = std::min(i + 16, len - 16)) {
    const __m128i round = _mm_set1_epi32(ROUND);
    __m128i acc[4] = {round, round, round, round};
    if constexpr (WIDE) {
      for (int t0 = 0; t0 < count; t0 += MAX_TAPS) {
        const int n = std::min(MAX_TAPS, count - t0);
        broadcast_sse2(weights + t0, n, w);
        accumulate_sse2(rows + t0 * stride + i, stride, w, n, acc);
      }
    } else {
      accumulate_sse2(rows + i, stride, w, count, acc);
    }
    const __m128i lo16 = _mm_packs_epi32(_mm_srai_epi32(acc[0], PRECISION), _mm_srai_epi32(acc[1], PRECISION));
    const __m128i hi16 = _mm_packs_epi32(_mm_srai_epi32(acc[2], PRECISION), _mm_srai_epi32(acc[3], PRECISION));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo16, hi16));
    if (i + 16 == len) return;
  }
}

void convolve_sse2(const std::uint8_t* rows, std::size_t stride, const std::int16_t* weights, int count,
                   std::uint8_t* out, std::size_t len) {
  if (len < 16) return convolve_scalar(rows, stride, weights, count, out, len);
  if (count > MAX_TAPS) return convolve_sse2_with<true>(rows, stride, weights, count, out, len);
  convolve_sse2_with<false>(rows, stride, weights, count, out, len);
}
#endif

#if KESTOVA_LANCZOS_AVX2
// The same with 32 bytes at a time. Unpacking and packing both work within 128-bit lanes, so the
// bytes come out in their order.
__attribute__((target("avx2"))) inline void add_pair_avx2(__m256i a, __m256i b, __m256i w, __m256i* acc) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_unpacklo_epi8(a, b);
  const __m256i hi = _mm256_unpackhi_epi8(a, b);
  acc[0] = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), w), acc[0]);
  acc[1] = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), w), acc[1]);
  acc[2] = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), w), acc[2]);
  acc[3] = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), w), acc[3]);
}

__attribute__((target("avx2"))) void broadcast_avx2(const std::int16_t* weights, int n, __m256i* w) {
  for (int p = 0; 2 * p < n; ++p) w[p] = _mm256_set1_epi32(weight_pair(weights, 2 * p, n));
}

// Adds the products of n taps' CHUNKS * 32 bytes from a on, rows stride apart, to acc; a pair of
// chunks shares each weight load and the loop's bookkeeping.
template <int CHUNKS>
__attribute__((target("avx2"))) inline void accumulate_avx2(const std::uint8_t* a, std::size_t stride, const __m256i* w,
                                                            int n, __m256i* acc) {
  // A lone last tap goes first, so the pair loop's sums run straight into the caller's packing.
  if (n & 1) {
    for (int c = 0; c < CHUNKS; ++c) {
      add_pair_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + (n - 1) * stride + 32 * c)),
                    _mm256_setzero_si256(), w[n / 2], acc + 4 * c);
    }
  }
  for (int p = 0; p < n / 2; ++p, a += 2 * stride) {
    for (int c = 0; c < CHUNKS; ++c) {
      add_pair_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32 * c)),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + stride + 32 * c)), w[p], acc + 4 * c);
    }
  }
}

// Writes the CHUNKS * 32 bytes from out + i on; w holds the broadcast weights unless the filter is
// wide, whose groups of MAX_TAPS taps are broadcast here.
template <bool WIDE, int CHUNKS>
__attribute__((target("avx2"))) inline void chunks_avx2(const std::uint8_t* rows, std::size_t stride,
                                                        const std::int16_t* weights, int count, __m256i* w,
                                                        std::uint8_t* out, std::size_t i) {
  __m256i acc[4 * CHUNKS];
  for (__m256i& a : acc) a = _mm256_set1_epi32(ROUND);
  if constexpr (WIDE) {
    for (int t0 = 0; t0 < count; t0 += MAX_TAPS) {
      const int n = std::min(MAX_TAPS, count - t0);
      broadcast_avx2(weights + t0, n, w);
      accumulate_avx2<CHUNKS>(rows + t0 * stride + i, stride, w, n, acc);
    }
  } else {
    accumulate_avx2<CHUNKS>(rows + i, stride, w, count, acc);
  }
  for (int c = 0; c < CHUNKS; ++c) {
    const __m256i* q = acc + 4 * c;
    const __m256i lo16 = _mm256_packs_epi32(_mm256_srai_epi32(q[0], PRECISION), _mm256_srai_epi32(q[1], PRECISION));
    const __m256i hi16 = _mm256_packs_epi32(_mm256_srai_epi32(q[2], PRECISION), _mm256_srai_epi32(q[3], PRECISION));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32 * c), _mm256_packus_epi16(lo16, hi16));
  }
}

template <bool WIDE>
__attribute__((target("avx2"))) void convolve_avx2_with(const std::uint8_t* rows, std::size_t stride,
                                                        const std::int16_t* weights, int count, std::uint8_t* out,
                                                        std::size_t len) {
  __m256i w[MAX_TAPS / 2];
  if constexpr (!WIDE) broadcast_avx2(weights, count, w);
  std::size_t i = 0;
  for (; i + 64 <= len; i += 64) chunks_avx2<WIDE, 2>(rows, stride, weights, count, w, out, i);
  if (i + 32 < len) {
    chunks_avx2<WIDE, 1>(rows, stride, weights, count, w, out, i);
    i += 32;
  }
  if (i < len) chunks_avx2<WIDE, 1>(rows, stride, weights, count, w, out, len - 32);
}

__attribute__((target("avx2"))) void convolve_avx2(const std::uint8_t* rows, std::size_t stride,
                                                   const std::int16_t* weights, int count, std::uint8_t* out,
                                                   std::size_t len) {
  if (len < 32) return convolve_sse2(rows, stride, weights, count, out, len);
  if (count > MAX_TAPS) return convolve_avx2_with<true>(rows, stride, weights, count, out, len);
  convolve_avx2_with<false>(rows, stride, weights, count, out, len);
}

// Transposes a 4x4 block of pixels: the 12 bytes at src + i * src_step (4 pixels, read as 16)
// become pixel i of the 12 bytes stored at dst + j * dst_step, each store spilling 4 bytes past
// them. Widening pixels to 4-byte words turns it into a transpose of 32-bit lanes.
__attribute__((target("ssse3"))) inline void transpose_pixels(const std::uint8_t* src, std::size_t src_step,
                                                              std::uint8_t* dst, std::size_t dst_step) {
  const __m128i widen = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i narrow = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  __m128i v[4];
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * src_step)), widen);
  }
  const __m128i ab_lo = _mm_unpacklo_epi32(v[0], v[1]), cd_lo = _mm_unpacklo_epi32(v[2], v[3]);
  const __m128i ab_hi = _mm_unpackhi_epi32(v[0], v[1]), cd_hi = _mm_unpackhi_epi32(v[2], v[3]);
  v[0] = _mm_unpacklo_epi64(ab_lo, cd_lo);
  v[1] = _mm_unpackhi_epi64(ab_lo, cd_lo);
  v[2] = _mm_unpacklo_epi64(ab_hi, cd_hi);
  v[3] = _mm_unpackhi_epi64(ab_hi, cd_hi);
  for (int j = 0; j < 4; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * dst_step), _mm_shuffle_epi8(v[j], narrow));
  }
}

// Returns where the 4x4 blocks of columns [x0, x1) end: a block at x touches 16 bytes from pixel x
// on, which must stay inside a row of width pixels.
int block_end(int x0, int x1, int width) { return x0 + std::max(0, std::min(x1, width - 2) - x0) / 4 * 4; }

// Does move_band_scalar's work 4x4 pixels at a time; the stores' spill lands in pixels or rows
// written later or a slot's spare bytes, never past a row.
__attribute__((target("ssse3"))) void move_band_ssse3(const std::uint8_t* from, std::size_t from_row,
                                                      std::size_t from_px, std::uint8_t* to, std::size_t to_row,
                                                      std::size_t to_px, int width, int n) {
  // A block is read as four runs of contiguous pixels and written as four: along the rows on the
  // packed side, along the columns on the other.
  const std::size_t from_run = from_px == 3 ? from_row : from_px;
  const std::size_t to_run = to_px == 3 ? to_row : to_px;
  for (int x0 = 0; x0 < width; x0 += BLOCK) {
    const int x1 = std::min(x0 + BLOCK, width);
    const int xe = block_end(x0, x1, width);
    int r = 0;
    for (; r + 4 <= n; r += 4) {
      for (int x = x0; x < xe; x += 4) {
        transpose_pixels(from + r * from_row + x * from_px, from_run, to + r * to_row + x * to_px, to_run);
      }
      for (int i = r; i < r + 4; ++i) move_pixels(from + i * from_row, from_px, to + i * to_row, to_px, xe, x1, width);
    }
    for (; r < n; ++r) move_pixels(from + r * from_row, from_px, to + r * to_row, to_px, x0, x1, width);
  }
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

bool has_ssse3() {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  return ssse3;
}
#endif

// Returns the widest convolution kernel the processor runs.
Kernel convolve_kernel() {
#if KESTOVA_LANCZOS_AVX2
  if (has_avx2()) return convolve_avx2;
#endif
#if KESTOVA_LANCZOS_SSE2
  return convolve_sse2;
#else
  return convolve_scalar;
#endif
}

// Scales rows [row0, row0 + rows) of src horizontally into dst (dst_width wide, rows from row0 on,
// dst_stride bytes apart). Each band of TILE_ROWS rows is turned column-major first, so the filter
// runs over contiguous bytes exactly like the vertical one.
void horizontal_pass(const std::uint8_t* src, int src_width, int row0, int rows, std::uint8_t* dst, int dst_width,
                     std::size_t dst_stride, const Taps& taps) {
  thread_local ScratchBytes in_tile, out_tile;
  std::uint8_t* const in = in_tile.get(src_width * TILE_STRIDE);
  std::uint8_t* const out = out_tile.get(dst_width * TILE_STRIDE);
  const std::size_t src_row = static_cast<std::size_t>(src_width) * 3;
  MoveBand move_band = move_band_scalar;
#if KESTOVA_LANCZOS_AVX2
  if (has_ssse3()) move_band = move_band_ssse3;
#endif
  const Kernel convolve = convolve_kernel();
  for (int band = 0; band < rows; band += TILE_ROWS) {
    const int n = std::min(TILE_ROWS, rows - band);
    // Row r of the band goes to r * 3 in the slot of each column, slots TILE_STRIDE apart.
    move_band(src + (row0 + band) * src_row, src_row, 3, in, 3, TILE_STRIDE, src_width, n);
    // A short last band filters only the rows it has.
    for (int x = 0; x < dst_width; ++x) {
      convolve(in + taps.first[x] * TILE_STRIDE, TILE_STRIDE, &taps.weights[static_cast<std::size_t>(x) * taps.count],
               taps.count, out + x * TILE_STRIDE, static_cast<std::size_t>(n) * 3);
    }
    move_band(out, 3, TILE_STRIDE, dst + band * dst_stride, dst_stride, 3, dst_width, n);
  }
}

int ceil_div(int a, int b) { return (a + b - 1) / b; }

}  // namespace

LanczosScaler::LanczosScaler(const platform::RgbImage& image, int width, int height) : image_(image), width_(width) {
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
  const Kernel convolve = convolve_kernel();
  for (int y = y0; y < y1; ++y) {
    convolve(mid + (vertical_.first[y] - src0) * mid_row, mid_row,
             &vertical_.weights[static_cast<std::size_t>(y) * vertical_.count], vertical_.count,
             out + (y - y0) * stride, row);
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
  const int rows_per_item = height != image.height ? std::max(64, ceil_div(height, 8 * worker_count())) : TILE_ROWS * 4;
  run_parallel(ceil_div(height, rows_per_item), [&](int item) {
    const int y0 = item * rows_per_item;
    scaler.scale_rows(y0, std::min(height, y0 + rows_per_item), out.rgb.data() + y0 * row, row);
  });
  return out;
}

}  // namespace kestova
