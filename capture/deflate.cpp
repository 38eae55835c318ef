// The deflate library behind the PNG writer: libdeflate where the build found it (fast, and it
// packs tighter), zlib where it did not (the Windows cross-build).
#include "capture/deflate.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#if KESTOVA_USE_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace kestova {

namespace {

int clamp_level(int level) { return std::clamp(level, MIN_DEFLATE_LEVEL, MAX_DEFLATE_LEVEL); }

}  // namespace

#if KESTOVA_USE_LIBDEFLATE

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

std::string deflate_piece(const std::uint8_t* data, std::size_t size, bool last, int level) {
  // Compressors (one per level asked for) and an output buffer per thread, reused for every
  // piece that thread takes.
  thread_local Compressor compressors[MAX_DEFLATE_LEVEL + 1];
  thread_local std::unique_ptr<char[]> buffer;
  thread_local std::size_t buffer_size = 0;
  level = clamp_level(level);
  Compressor& compressor = compressors[level];
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(level));
  if (!compressor) throw std::bad_alloc();
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), size);
  if (bound > buffer_size) {
    buffer = std::make_unique_for_overwrite<char[]>(bound);
    buffer_size = bound;
  }
  const std::size_t written = libdeflate_deflate_compress(compressor.get(), data, size, buffer.get(), bound);
  if (written == 0) throw std::runtime_error("deflate: the compressed data does not fit its buffer");
  std::string out(buffer.get(), written);
  // NOTE: libdeflate always closes its stream; the block walk turns the close into a joint.
  if (!last) unfinish_deflate(out);
  return out;
}

std::size_t deflated_size(const std::uint8_t* data, std::size_t size) {
  thread_local Compressor fastest;
  thread_local std::unique_ptr<char[]> buffer;
  thread_local std::size_t buffer_size = 0;
  if (!fastest) fastest.reset(libdeflate_alloc_compressor(1));
  if (!fastest) throw std::bad_alloc();
  const std::size_t bound = libdeflate_deflate_compress_bound(fastest.get(), size);
  if (bound > buffer_size) {
    buffer = std::make_unique_for_overwrite<char[]>(bound);
    buffer_size = bound;
  }
  return libdeflate_deflate_compress(fastest.get(), data, size, buffer.get(), bound);
}

std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  return libdeflate_adler32(adler, data, size);
}

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return libdeflate_crc32(crc, data, size);
}

#else

std::string deflate_piece(const std::uint8_t* data, std::size_t size, bool last, int level) {
  z_stream z{};
  if (deflateInit2(&z, std::min(clamp_level(level), 9), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, &deflateEnd);
  // The sync flush adds an empty stored block of five bytes after the bound.
  std::string out(deflateBound(&z, static_cast<uLong>(size)) + 16, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // A sync flush ends the piece byte-aligned with a non-final empty block: exactly a joint.
  const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  if (status != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) {
    throw std::runtime_error(std::string("deflate: ") +
                             (z.msg ? z.msg : "the compressed data does not fit its buffer"));
  }
  out.resize(out.size() - z.avail_out);
  return out;
}

std::size_t deflated_size(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, &deflateEnd);
  // Only the size counts: the output goes round one small buffer.
  unsigned char sink[64 * 1024];
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::size_t total = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    status = deflate(&z, Z_FINISH);
    total += sizeof sink - z.avail_out;
  }
  if (status != Z_STREAM_END) throw std::runtime_error(std::string("deflate: ") + (z.msg ? z.msg : "no end of stream"));
  return total;
}

std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint32_t>(::adler32_z(adler, data, size));
}

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint32_t>(::crc32_z(crc, data, size));
}

#endif

}  // namespace kestova
