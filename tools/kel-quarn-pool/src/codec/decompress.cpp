/*
 * Recognizes zstd and gzip input by its leading bytes and either decompresses it under an output
 * limit or decodes only a fixed-length prefix. The full decoders grow their output through grow,
 * in 64 KiB steps, up to one byte past the limit; filling that extra byte is how a too-large
 * result is detected. The prefix decoders fill a buffer of the requested size and stop early,
 * without an error, when the data ends. Uncompressed input is copied under the same limit.
 */
#include "kel_quarn_pool/codec/decompress.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

namespace kel_quarn_pool::codec {
namespace {

// Growth step of the output buffer, 64 KiB.
constexpr std::size_t kStep = std::size_t{1} << 16;
// Zstd windows up to 32 MiB; a frame asking for more is refused before the
// decoder allocates it.
constexpr int kZstdWindowLogMax = 25;

quarn::Error too_large(std::size_t max_output) {
  return quarn::Error::format("decompressed proof exceeds {} bytes", max_output);
}

// Room for the next piece of output: grows the buffer by one step, never past
// one byte beyond the limit (that byte is how an overflow is noticed).
bool grow(std::vector<std::uint8_t>& out, std::size_t used, std::size_t max_output) {
  if (used < out.size()) return true;
  // The buffer already holds max_output + 1 bytes and is full, so the output is over the limit.
  // Example: with a limit of 100000, size 65536 grows to 100001, and once that is full this
  // returns false.
  if (out.size() > max_output) return false;
  out.resize(std::min(out.size() + kStep, max_output + 1));
  return true;
}

quarn::Result<std::vector<std::uint8_t>> unzstd(std::span<const std::uint8_t> bytes, std::size_t max_output) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return quarn::Error("cannot create a zstd decoder");
  ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax);
  std::vector<std::uint8_t> out;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::size_t used = 0;
  // Holds ZSTD_decompressStream's result, which is nonzero while the frame is unfinished, so the
  // loop keeps flushing output even after all input is consumed.
  std::size_t last = 0;
  while (in.pos < in.size || last != 0) {
    if (!grow(out, used, max_output)) return too_large(max_output);
    ZSTD_outBuffer o{out.data(), out.size(), used};
    const std::size_t before_in = in.pos;
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return quarn::Error::format("invalid zstd data: {}", ZSTD_getErrorName(last));
    // Only possible once the byte past the limit has been written.
    if (o.pos > max_output) return too_large(max_output);
    const bool progressed = o.pos != used || in.pos != before_in;
    used = o.pos;
    // No progress, all input consumed and free room left means the frame stops short of its end.
    if (!progressed && in.pos == in.size && o.pos < o.size) return quarn::Error("truncated zstd frame");
  }
  out.resize(used);
  return out;
}

quarn::Result<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> bytes, std::size_t max_output) {
  z_stream s{};
  // 16 + MAX_WBITS makes zlib accept only a gzip wrapper around the deflate stream.
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return quarn::Error("cannot create a gzip decoder");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&s, inflateEnd);
  s.next_in = const_cast<Bytef*>(bytes.data());
  s.avail_in = static_cast<uInt>(bytes.size());
  std::vector<std::uint8_t> out;
  std::size_t used = 0;
  for (;;) {
    if (!grow(out, used, max_output)) return too_large(max_output);
    s.next_out = out.data() + used;
    s.avail_out = static_cast<uInt>(out.size() - used);
    const int rc = inflate(&s, Z_NO_FLUSH);
    // Output so far, computed from the space inflate left unused.
    used = out.size() - s.avail_out;
    if (used > max_output) return too_large(max_output);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR with input still left only means the output was full, and grow adds room on the
    // next pass; with no input left, the member ends early.
    if (rc == Z_BUF_ERROR && s.avail_in == 0) return quarn::Error("truncated gzip member");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return quarn::Error::format("invalid gzip data: {}", s.msg != nullptr ? s.msg : "inflate failed");
    }
  }
  // Bytes after the member's end, including a second concatenated member, are refused.
  if (s.avail_in != 0) return quarn::Error::format("{} bytes after the end of the gzip member", s.avail_in);
  out.resize(used);
  return out;
}

// Decodes at most `count` bytes. A complete frame (rc 0), or a pass with no progress on either
// side, ends the loop, so short or truncated data yields a shorter vector instead of an error.
quarn::Result<std::vector<std::uint8_t>> unzstd_prefix(std::span<const std::uint8_t> bytes, std::size_t count) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return quarn::Error("cannot create a zstd decoder");
  ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax);
  std::vector<std::uint8_t> out(count);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  while (o.pos < o.size) {
    const std::size_t before_in = in.pos, before_out = o.pos;
    const std::size_t rc = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(rc)) return quarn::Error::format("invalid zstd data: {}", ZSTD_getErrorName(rc));
    if (rc == 0 || (in.pos == before_in && o.pos == before_out)) break;
  }
  out.resize(o.pos);
  return out;
}

quarn::Result<std::vector<std::uint8_t>> gunzip_prefix(std::span<const std::uint8_t> bytes, std::size_t count) {
  z_stream s{};
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return quarn::Error("cannot create a gzip decoder");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&s, inflateEnd);
  std::vector<std::uint8_t> out(count);
  s.next_in = const_cast<Bytef*>(bytes.data());
  // The input length is clamped to what zlib's 32-bit counter holds.
  s.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  while (s.avail_out > 0) {
    const uInt before_in = s.avail_in, before_out = s.avail_out;
    const int rc = inflate(&s, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return quarn::Error::format("invalid gzip data: {}", s.msg != nullptr ? s.msg : "inflate failed");
    }
    // Stream end or Z_BUF_ERROR stops the loop without an error, leaving whatever prefix was
    // produced.
    if (rc != Z_OK || (s.avail_in == before_in && s.avail_out == before_out)) break;
  }
  out.resize(out.size() - s.avail_out);
  return out;
}

}  // namespace

quarn::Result<std::vector<std::uint8_t>> decompress_prefix(std::span<const std::uint8_t> bytes,
                                                           Compression compression, std::size_t count) {
  switch (compression) {
    case Compression::Zstd: return unzstd_prefix(bytes, count);
    case Compression::Gzip: return gunzip_prefix(bytes, count);
    case Compression::None: break;
  }
  // Uncompressed input: the first `count` bytes, or all of them if there are fewer.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(count, bytes.size())));
}

std::string_view compression_name(Compression compression) {
  switch (compression) {
    case Compression::Zstd: return "zstd";
    case Compression::Gzip: return "gzip";
    case Compression::None: break;
  }
  return "none";
}

// Zstd needs its four-byte frame magic; gzip needs its two ID bytes followed by the deflate method
// byte. Anything else, including input shorter than these, counts as uncompressed.
Compression detect_compression(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 4 && bytes[0] == 0x28 && bytes[1] == 0xB5 && bytes[2] == 0x2F && bytes[3] == 0xFD) {
    return Compression::Zstd;
  }
  if (bytes.size() >= 3 && bytes[0] == 0x1F && bytes[1] == 0x8B && bytes[2] == 0x08) return Compression::Gzip;
  return Compression::None;
}

quarn::Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> bytes, Compression compression,
                                                    std::size_t max_output) {
  switch (compression) {
    case Compression::Zstd: return unzstd(bytes, max_output);
    case Compression::Gzip: return gunzip(bytes, max_output);
    case Compression::None: break;
  }
  // The limit applies to uncompressed input as well.
  if (bytes.size() > max_output) return too_large(max_output);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace kel_quarn_pool::codec
