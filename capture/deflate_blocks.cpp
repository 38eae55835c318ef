// The library-independent half of the joinable deflate: the block walk that reopens a closed
// stream, and the Adler-32 combination of pieces.
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "capture/deflate.h"

namespace kestova {

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("deflate stream: ") + what); }

// Reads a deflate stream bit by bit, least significant bit first, through a 64-bit buffer.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t position() const { return pos_; }

  // Returns the next count (<= 32) bits without consuming them; bits past the end read as zero.
  std::uint32_t peek(int count) {
    if (avail_ < count) refill();
    return static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << count) - 1));
  }

  void skip(std::size_t count) {
    if (pos_ + count > size_ * 8) fail("cut short");
    pos_ += count;
    if (count < static_cast<std::size_t>(avail_)) {
      buffer_ >>= count;
      avail_ -= static_cast<int>(count);
    } else {
      avail_ = 0;  // the next peek loads from the new position
    }
  }

  std::uint32_t bits(int count) {
    const std::uint32_t v = peek(count);
    skip(count);
    return v;
  }

  void align() { skip((8 - (pos_ & 7)) & 7); }

 private:
  // Loads the buffer from the current position: 57 to 64 bits, fewer at the end.
  void refill() {
    const std::size_t byte = pos_ >> 3;
    std::uint64_t v = 0;
    if (byte + 8 <= size_) {
      static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");
      std::memcpy(&v, data_ + byte, 8);
      avail_ = 64 - static_cast<int>(pos_ & 7);
    } else {
      for (std::size_t i = 0; byte + i < size_; ++i) v |= std::uint64_t{data_[byte + i]} << (8 * i);
      avail_ = 64;  // zeros past the end; skip() still refuses to go there
    }
    buffer_ = v >> (pos_ & 7);
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint64_t buffer_ = 0;
  int avail_ = 0;
};

constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> DISTANCE_EXTRA = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The alphabet a Huffman code is for, which tells the extra bits that follow its symbols.
enum class Alphabet { code_lengths, literals, distances };

// Returns the number of extra bits that follow symbol s of the alphabet in the stream (the code
// lengths' repeat counts are read, not skipped: none here).
int extra_bits(Alphabet alphabet, int s) {
  if (alphabet == Alphabet::literals && s >= 257 && s < 286) return LENGTH_EXTRA[s - 257];
  if (alphabet == Alphabet::distances && s < 30) return DISTANCE_EXTRA[s];
  return 0;
}

// A canonical Huffman code: codes of up to FAST_BITS bits decode through one table lookup,
// longer (rare) ones bit by bit. The walk needs no length's or distance's value, only where it
// ends, so one step takes a symbol's code and the extra bits after it.
class Huffman {
 public:
  Huffman(const std::uint8_t* lengths, int count, Alphabet alphabet) : alphabet_(alphabet) {
    for (int s = 0; s < count; ++s) {
      if (lengths[s] > 15) fail("code length out of range");
      ++per_length_[lengths[s]];
    }
    per_length_[0] = 0;
    std::array<int, 16> next{};
    std::array<int, 16> offset{};
    int code = 0;
    for (int len = 1; len <= 15; ++len) {
      code = (code + per_length_[len - 1]) << 1;
      next[len] = code;
      if (per_length_[len] > (1 << len) - code) fail("over-subscribed code");
      if (len < 15) offset[len + 1] = offset[len] + per_length_[len];
    }
    symbols_.resize(offset[15] + per_length_[15]);
    for (int s = 0; s < count; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      symbols_[offset[len]++] = static_cast<std::uint16_t>(s);
      if (len > FAST_BITS) continue;
      int c = next[len]++;
      int reversed = 0;
      for (int i = 0; i < len; ++i, c >>= 1) reversed = (reversed << 1) | (c & 1);
      const auto entry = static_cast<std::uint16_t>((s << 5) | (len + extra_bits(alphabet, s)));
      for (int i = reversed; i < (1 << FAST_BITS); i += 1 << len) fast_[i] = entry;
    }
  }

  // Returns the next symbol and consumes its code and the extra bits that follow it.
  int skip(BitReader& in) const {
    const std::uint32_t bits = in.peek(15);
    if (const std::uint16_t entry = fast_[bits & ((1u << FAST_BITS) - 1)]) {
      in.skip(entry & 31);
      return entry >> 5;
    }
    // Walk the code one bit at a time, first bit the code's most significant.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
      code |= (bits >> (len - 1)) & 1;
      const int n = per_length_[len];
      if (code - first < n) {
        const int sym = symbols_[index + code - first];
        in.skip(len + extra_bits(alphabet_, sym));
        return sym;
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    fail("invalid code");
  }

 private:
  static constexpr int FAST_BITS = 10;
  Alphabet alphabet_;
  std::array<std::uint16_t, 1 << FAST_BITS> fast_{};  // symbol << 5 | its code's and extra bits
  std::array<int, 16> per_length_{};
  std::vector<std::uint16_t> symbols_;  // in code order
};

// Walks the symbols of one Huffman-coded block up to its end-of-block code.
void skip_symbols(BitReader& in, const Huffman& literals, const Huffman& distances) {
  for (;;) {
    const int sym = literals.skip(in);
    if (sym < 256) continue;
    if (sym == 256) return;
    if (sym > 285) fail("invalid length code");
    if (distances.skip(in) >= 30) fail("invalid distance code");
  }
}

const Huffman& fixed_literals() {
  static const Huffman code = [] {
    std::array<std::uint8_t, 288> len{};
    for (int s = 0; s < 288; ++s) len[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return Huffman(len.data(), 288, Alphabet::literals);
  }();
  return code;
}

const Huffman& fixed_distances() {
  static const Huffman code = [] {
    std::array<std::uint8_t, 32> len{};
    len.fill(5);
    return Huffman(len.data(), 32, Alphabet::distances);
  }();
  return code;
}

// Reads the code tables at the start of a dynamic block and walks its symbols.
void skip_dynamic_block(BitReader& in) {
  static constexpr std::array<int, 19> ORDER = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  const int hlit = static_cast<int>(in.bits(5)) + 257;
  const int hdist = static_cast<int>(in.bits(5)) + 1;
  const int hclen = static_cast<int>(in.bits(4)) + 4;
  std::array<std::uint8_t, 19> cl_len{};
  for (int i = 0; i < hclen; ++i) cl_len[ORDER[i]] = static_cast<std::uint8_t>(in.bits(3));
  const Huffman lengths_code(cl_len.data(), 19, Alphabet::code_lengths);
  std::array<std::uint8_t, 320> len{};
  for (int i = 0; i < hlit + hdist;) {
    const int sym = lengths_code.skip(in);
    int repeat = 1;
    std::uint8_t value = 0;
    if (sym < 16) {
      value = static_cast<std::uint8_t>(sym);
    } else if (sym == 16) {
      if (i == 0) fail("repeat without a previous length");
      value = len[i - 1];
      repeat = 3 + static_cast<int>(in.bits(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(in.bits(3));
    } else {
      repeat = 11 + static_cast<int>(in.bits(7));
    }
    if (i + repeat > hlit + hdist) fail("code lengths overrun");
    while (repeat-- > 0) len[i++] = value;
  }
  skip_symbols(in, Huffman(len.data(), hlit, Alphabet::literals),
               Huffman(len.data() + hlit, hdist, Alphabet::distances));
}

}  // namespace

void unfinish_deflate(std::string& stream) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(stream.data());
  BitReader in(bytes, stream.size());
  std::size_t header = 0;
  for (bool final = false; !final;) {
    header = in.position();
    final = in.bits(1) != 0;
    switch (in.bits(2)) {
      case 0: {
        in.align();
        const std::uint32_t len = in.bits(16);
        if ((in.bits(16) ^ 0xFFFF) != len) fail("stored block length mismatch");
        in.skip(std::size_t{len} * 8);
        break;
      }
      case 1: skip_symbols(in, fixed_literals(), fixed_distances()); break;
      case 2: skip_dynamic_block(in); break;
      default: fail("invalid block type");
    }
  }
  const std::size_t end = in.position();
  bytes[header >> 3] &= static_cast<std::uint8_t>(~(1u << (header & 7)));
  // Clear the padding after the last block; the empty stored block's 3 header bits are zeros.
  stream.resize((end + 7) / 8);
  if (end & 7) stream.back() = static_cast<char>(stream.back() & ((1u << (end & 7)) - 1));
  stream.resize((end + 3 + 7) / 8, '\0');
  stream.append("\x00\x00\xFF\xFF", 4);
}

std::uint32_t adler32_combine(std::uint32_t adler_a, std::uint32_t adler_b, std::size_t size_b) {
  constexpr std::uint64_t BASE = 65521;
  const std::uint64_t rem = size_b % BASE;
  std::uint64_t sum1 = adler_a & 0xFFFF;
  std::uint64_t sum2 = (rem * sum1) % BASE;
  sum1 += (adler_b & 0xFFFF) + BASE - 1;
  sum2 += ((adler_a >> 16) & 0xFFFF) + ((adler_b >> 16) & 0xFFFF) + BASE - rem;
  sum1 %= BASE;
  sum2 %= BASE;
  return static_cast<std::uint32_t>(sum1 | (sum2 << 16));
}

}  // namespace kestova
