// The QR encoder and its console rendering: any bytes up to the capacity of version 40 give a
// well-formed code of the smallest version that holds them, with the finder and timing patterns
// and the format information where a reader looks for them; longer inputs are refused.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "app/qr.h"

namespace {

using kestova::QrCode;
using kestova::QrEcc;
using kestova::fuzz::check;

// Checks the 7x7 finder pattern whose top-left module is at (x0, y0).
void check_finder(const QrCode& code, int x0, int y0) {
  for (int dy = 0; dy < 7; ++dy) {
    for (int dx = 0; dx < 7; ++dx) {
      const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
      check(code.dark(x0 + dx, y0 + dy) == (ring != 2), "a finder pattern is wrong");
    }
  }
}

// Reads the 15 format bits next to the top-left finder, most significant first.
int format_bits(const QrCode& code) {
  int bits = 0;
  const auto take = [&](int x, int y) { bits = (bits << 1) | (code.dark(x, y) ? 1 : 0); };
  for (int x = 0; x <= 5; ++x) take(x, 8);
  take(7, 8);
  take(8, 8);
  take(8, 7);
  for (int y = 5; y >= 0; --y) take(8, y);
  return bits;
}

// The format bits a code of this level and mask carries: BCH(15,5) with its fixed mask.
int expected_format(QrEcc ecc, int mask) {
  static constexpr int LEVEL_BITS[] = {1, 0, 3, 2};  // L, M, Q, H
  const int data = (LEVEL_BITS[static_cast<int>(ecc)] << 3) | mask;
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ (((rem >> 9) & 1) * 0x537);
  return ((data << 10) | (rem & 0x3FF)) ^ 0x5412;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto ecc = static_cast<QrEcc>(data[0] % 4);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  QrCode code;
  try {
    code = kestova::qr_encode(bytes, ecc);
  } catch (const std::length_error&) {
    check(static_cast<int>(bytes.size()) > kestova::qr_capacity(40, ecc), "refused bytes that fit version 40");
    return 0;
  }
  check(code.version >= 1 && code.version <= 40, "version out of range");
  check(code.size == 17 + 4 * code.version, "size does not follow the version");
  check(code.modules.size() == static_cast<std::size_t>(code.size) * code.size, "module count");
  check(code.ecc == ecc, "the level changed");
  check(code.mask >= 0 && code.mask <= 7, "mask out of range");
  check(kestova::qr_capacity(code.version, ecc) >= static_cast<int>(bytes.size()), "the version is too small");
  check(code.version == 1 || kestova::qr_capacity(code.version - 1, ecc) < static_cast<int>(bytes.size()),
        "a smaller version would hold the bytes");
  for (const std::uint8_t m : code.modules) check(m <= 1, "a module is neither dark nor light");

  check_finder(code, 0, 0);
  check_finder(code, code.size - 7, 0);
  check_finder(code, 0, code.size - 7);
  for (int i = 8; i < code.size - 8; ++i) {
    check(code.dark(i, 6) == (i % 2 == 0), "the horizontal timing pattern is wrong");
    check(code.dark(6, i) == (i % 2 == 0), "the vertical timing pattern is wrong");
  }
  check(code.dark(8, code.size - 8), "the dark module is missing");
  check(format_bits(code) == expected_format(ecc, code.mask), "the format information is wrong");

  // Two module rows per line, one module of border on every side.
  const auto lines = kestova::qr_render(code);
  check(lines.size() == static_cast<std::size_t>((code.size + 2 + 1) / 2), "rendered line count");
  for (const auto& line : lines) {
    check(kestova::fuzz::valid_utf8(line), "a rendered line is not valid UTF-8", line);
    check(kestova::utf8_length(line) == static_cast<std::size_t>(code.size + 2), "a rendered line's width", line);
  }
  return 0;
}
