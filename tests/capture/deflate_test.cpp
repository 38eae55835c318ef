// Deflate pieces compressed apart must join into one stream that zlib inflates to the whole; the
// block walk must reopen any complete stream and refuse broken ones.
#include "capture/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>

namespace kestova {
namespace {

std::string sample(std::size_t size, int kind) {
  std::mt19937 random(static_cast<unsigned>(size + kind));
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    switch (kind) {
      case 0: s[i] = "the quick brown fox jumps over "[i % 31]; break;  // long matches
      case 1: s[i] = static_cast<char>(random()); break;                // incompressible
      default: s[i] = i % 5000 < 4000 ? '\0' : static_cast<char>(random() % 7); break;
    }
  }
  return s;
}

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Inflates a raw deflate stream with zlib; fails the test on any error or leftover input.
std::string inflate_raw(const std::string& stream, std::size_t expected_size) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(expected_size + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Compresses data with zlib itself as a complete raw stream.
std::string zlib_raw(const std::string& data, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

TEST(JoinedDeflate, PiecesCompressedApartInflateToTheWhole) {
  for (const int kind : {0, 1, 2}) {
    for (const int pieces : {1, 2, 5}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", " + std::to_string(pieces) + " pieces");
      const std::string data = sample(300000 + kind * 7, kind);
      std::string zlib_stream = "\x78\x9c";
      std::uint32_t adler = 1;
      for (int p = 0; p < pieces; ++p) {
        const std::size_t begin = data.size() * p / pieces, end = data.size() * (p + 1) / pieces;
        // Levels differ from piece to piece, as the efforts of two captures may.
        const int level = p % 3 == 0 ? 6 : p % 3 == 1 ? 2 : 12;
        zlib_stream += deflate_piece(bytes(data) + begin, end - begin, p == pieces - 1, level);
        adler = adler32_combine(adler, adler32(1, bytes(data) + begin, end - begin), end - begin);
      }
      for (int shift = 24; shift >= 0; shift -= 8) zlib_stream += static_cast<char>(adler >> shift);
      std::string out(data.size(), '\0');
      uLongf out_size = static_cast<uLongf>(out.size());
      ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &out_size, bytes(zlib_stream),
                           static_cast<uLong>(zlib_stream.size())),
                Z_OK);  // zlib checks the Adler-32 too
      EXPECT_EQ(out_size, data.size());
      EXPECT_TRUE(out == data);
    }
  }
}

TEST(JoinedDeflate, BlockWalkReopensStoredFixedAndDynamicStreams) {
  const std::string head = sample(70000, 0) + sample(3000, 1);  // stored output spans several blocks
  const std::string tail = sample(5000, 2);
  const struct {
    const char* name;
    int level, strategy;
  } kinds[] = {{"stored", 0, Z_DEFAULT_STRATEGY},
               {"fixed", 6, Z_FIXED},
               {"dynamic", 9, Z_DEFAULT_STRATEGY},
               {"empty dynamic", 6, Z_DEFAULT_STRATEGY}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string first = std::string(k.name) == "empty dynamic" ? std::string() : head;
    std::string stream = zlib_raw(first, k.level, k.strategy);
    unfinish_deflate(stream);
    EXPECT_EQ(stream.substr(stream.size() - 4), std::string("\x00\x00\xff\xff", 4));
    stream += zlib_raw(tail, 6, Z_DEFAULT_STRATEGY);
    EXPECT_TRUE(inflate_raw(stream, first.size() + tail.size()) == first + tail);
  }
}

TEST(JoinedDeflate, BlockWalkRefusesBrokenStreams) {
  const std::string good = zlib_raw(sample(20000, 0) + sample(2000, 1), 6, Z_DEFAULT_STRATEGY);
  const struct {
    const char* name;
    std::string stream;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"reserved block type", std::string("\x07", 1)},
      {"stored length mismatch", std::string("\x01\x05\x00\x00\x00", 5) + "hello"},
      {"never final", std::string("\x00\x00\x00\xff\xff", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = c.stream;
    EXPECT_THROW(unfinish_deflate(stream), std::runtime_error);
  }
}

TEST(Adler32, CombinationEqualsTheChecksumOfTheWhole) {
  const std::string data = sample(200000, 1);
  for (const std::size_t split :
       {std::size_t{0}, std::size_t{1}, std::size_t{65521}, std::size_t{131042}, data.size()}) {
    SCOPED_TRACE(split);
    const std::uint32_t a = adler32(1, bytes(data), split);
    const std::uint32_t b = adler32(1, bytes(data) + split, data.size() - split);
    EXPECT_EQ(adler32_combine(a, b, data.size() - split), adler32(1, bytes(data), data.size()));
    EXPECT_EQ(adler32(1, bytes(data), data.size()), ::adler32(1, bytes(data), static_cast<uInt>(data.size())));
  }
}

TEST(Crc32, MatchesZlib) {
  const std::string data = sample(100000, 1);
  EXPECT_EQ(crc32(0, bytes(data), data.size()), ::crc32(0, bytes(data), static_cast<uInt>(data.size())));
  EXPECT_EQ(crc32(0, bytes("IEND"), 4), 0xAE426082u);
}

}  // namespace
}  // namespace kestova
