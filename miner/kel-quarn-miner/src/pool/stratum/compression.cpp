/*
 * Compresses encoded proof bytes according to a Compression setting: a single zstd frame, a single
 * gzip member, or a plain copy. compress dispatches on the kind, and compression_label gives the
 * matching short name for logs. Library failures come back as quarn errors carrying the library's
 * message rather than as exceptions.
 */
#include "kel_quarn_miner/pool/stratum/compression.hpp"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <limits>
#include <memory>

namespace kel_quarn_miner::pool::stratum {
namespace {

quarn::Result<std::vector<std::uint8_t>> zstd_frame(std::span<const std::uint8_t> bytes, int level) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) return quarn::Error("zstd compression failed: cannot allocate a compression context");
  if (size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level); ZSTD_isError(rc)) {
    return quarn::Error::format("zstd compression failed: {}", ZSTD_getErrorName(rc));
  }
  // Starts at ZSTD_compressBound, which normally fits the whole frame in one pass. The loop grows
  // the buffer only when ZSTD_e_end reports bytes still to flush.
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  ZSTD_outBuffer sink{out.data(), out.size(), 0};
  for (;;) {
    size_t remaining = ZSTD_compressStream2(cctx.get(), &sink, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return quarn::Error::format("zstd compression failed: {}", ZSTD_getErrorName(remaining));
    if (remaining == 0) break;
    // remaining is the count of bytes still to flush, so the buffer grows by that much. The output
    // pointer is re-taken because resize may move the data; sink.pos keeps the bytes already
    // written.
    out.resize(out.size() + remaining);
    sink.dst = out.data();
    sink.size = out.size();
  }
  out.resize(sink.pos);
  return out;
}

quarn::Result<std::vector<std::uint8_t>> gzip_member(std::span<const std::uint8_t> bytes, int level) {
  // avail_in is a uInt, so inputs beyond its range are refused rather than truncated by the cast
  // below.
  if (bytes.size() > std::numeric_limits<uInt>::max()) return quarn::Error("gzip compression failed: input too large");
  z_stream zs{};
  // windowBits 15 + 16 asks zlib for the gzip wrapper; with no header set it
  // writes mtime 0 and no name, comment or extra field.
  int rc = deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return quarn::Error::format("gzip compression failed: {}", zs.msg ? zs.msg : zError(rc));
  // deflateEnd is registered only after a successful init, so every later return releases the zlib
  // state.
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&zs, &deflateEnd);
  // deflateBound sizes the output for a single Z_FINISH call. Any result other than Z_STREAM_END
  // is therefore an error, not a request for more room.
  std::vector<std::uint8_t> out(deflateBound(&zs, static_cast<uLong>(bytes.size())));
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) return quarn::Error::format("gzip compression failed: {}", zs.msg ? zs.msg : zError(rc));
  out.resize(zs.total_out);
  return out;
}

}  // namespace

quarn::Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> bytes, const Compression& compression) {
  switch (compression.kind) {
    case Compression::Kind::Zstd: return zstd_frame(bytes, compression.level);
    case Compression::Kind::Gzip: return gzip_member(bytes, compression.level);
    case Compression::Kind::None: break;
  }
  // None, and any unlisted kind, returns an unchanged copy of the input.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::string_view compression_label(const Compression& compression) {
  switch (compression.kind) {
    case Compression::Kind::Zstd: return "zstd";
    case Compression::Kind::Gzip: return "gzip";
    case Compression::Kind::None: break;
  }
  return "plain";
}

}  // namespace kel_quarn_miner::pool::stratum
