/*
 * Packs a vector's serialized floats into a zstd frame and unpacks them again. Compression is a
 * single call into a buffer of worst-case size, while decompression streams through a fixed chunk
 * and appends to a growing result. Failures reported by zstd come back as database errors that
 * carry its reason.
 */
#include "base/compression.h"

#include <algorithm>
#include <memory>
#include <string>

#include <zstd.h>

#include "base/vector_bytes.h"

namespace korvane {
namespace {

// Lets the unique_ptr free the context on each early error return in the decoder.
struct DctxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Error corrupt(std::string_view reason) {
  return Error::database("stored vector does not decompress: zstd: " + std::string(reason));
}

}  // namespace

bool has_zstd_magic(ByteView bytes) {
  return bytes.size() >= kZstdMagic.size() &&
         std::equal(kZstdMagic.begin(), kZstdMagic.end(), bytes.begin());
}

Result<Bytes> compress_embedding(std::span<const float> values) {
  Bytes raw = serialize_f32(values);
  // The bound covers incompressible input, so one call is enough; the buffer is cut to the real
  // length afterwards.
  Bytes out(ZSTD_compressBound(raw.size()));
  std::size_t n =
      ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), kEmbeddingZstdLevel);
  if (ZSTD_isError(n)) {
    return Error::database("vector compression failed: zstd: " + std::string(ZSTD_getErrorName(n)));
  }
  out.resize(n);
  return out;
}

Result<std::vector<float>> decompress_embedding(ByteView bytes) {
  // Streaming decode: the output grows only with what the frames really
  // hold, whatever size a damaged header claims.
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) return corrupt("out of memory");
  Bytes raw;
  std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::size_t last = 1;  // nonzero: a frame is unfinished
  if (bytes.empty()) return corrupt("empty input");
  while (in.pos < in.size) {
    ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
    // Zero means a frame was completed and fully flushed. If input remains, the next call starts
    // another frame, so concatenated frames add up to one vector.
    last = ZSTD_decompressStream(ctx.get(), &out, &in);
    if (ZSTD_isError(last)) return corrupt(ZSTD_getErrorName(last));
    raw.insert(raw.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(out.pos));
  }
  // Input is used up; flush what the decoder still holds of the last frame.
  while (last != 0) {
    ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &out, &in);
    if (ZSTD_isError(last)) return corrupt(ZSTD_getErrorName(last));
    // With no input left, a call that yields nothing cannot make progress. Leaving here with a
    // nonzero `last` ends the loop and reports a truncated frame.
    if (out.pos == 0) break;
    raw.insert(raw.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(out.pos));
  }
  if (last != 0) return corrupt("truncated frame");
  return deserialize_f32(raw);
}

}  // namespace korvane
