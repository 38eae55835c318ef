// Deflate for the PNG writer: pieces compressed apart that join into one zlib stream, and the
// checksums the stream and its chunks need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestova {

// The deflate levels a piece may ask for: libdeflate's 1 to 12; zlib stops at 9 and takes 9 for any
// level above.
inline constexpr int MIN_DEFLATE_LEVEL = 1, MAX_DEFLATE_LEVEL = 12;

// Compresses one piece of a larger stream as raw deflate at the given level (clamped to the range
// above). A piece that is not last ends on a byte boundary without the final-block mark, so
// pieces compressed on different threads concatenate into one valid stream; the last piece
// closes it.
std::string deflate_piece(const std::uint8_t* data, std::size_t size, bool last, int level = 6);

// Returns the size of data as raw deflate at the fastest level: a cheap measure to compare ways of
// filtering the same rows, which ranks them as the thorough level would in nearly every case.
std::size_t deflated_size(const std::uint8_t* data, std::size_t size);

// Updates an Adler-32 checksum (start value 1) with data.
std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size);

// Updates a CRC-32 (start value 0) with data.
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// Returns the Adler-32 of A followed by B from the checksums of A and B and the length of B.
std::uint32_t adler32_combine(std::uint32_t adler_a, std::uint32_t adler_b, std::size_t size_b);

// Rewrites a complete raw deflate stream so that its last block is no longer final and the
// stream ends byte-aligned after an empty stored block, ready for more blocks to follow; throws
// std::runtime_error when the data is not a complete deflate stream.
void unfinish_deflate(std::string& stream);

}  // namespace kestova
