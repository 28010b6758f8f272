/*
 * Converts mining.notify parameters into a Job. job_id, header and target must be string members;
 * the header must decode to kHeaderLen bytes and the target to 32 big-endian bytes, which are
 * reduced to compact nbits form for the share difficulty. height is optional and kept only when it
 * is a non-negative integer. Any failure returns an error naming the bad field, and the debug log
 * shows the value derived back from nbits for comparison with the pool's target.
 */
#include "kel_quarn_miner/pool/stratum/parse_notify.hpp"

#include "kel_quarn_miner/pool/target.hpp"
#include "stratum_logger.hpp"

#include <zk_pow/api/proof_utils.hpp>
#include <zk_pow/api/u256.hpp>

#include <boost/algorithm/hex.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace kel_quarn_miner::pool::stratum {
namespace {

quarn::Result<std::string> text_member(const Json& params, const char* name, const char* missing) {
  // A non-object params fails with the same missing-field message.
  if (!params.is_object()) return quarn::Error(missing);
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return quarn::Error(missing);
  return it->get<std::string>();
}

std::optional<std::uint64_t> height_member(const Json& params) {
  auto it = params.find("height");
  if (it == params.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Negative or non-integer heights, floats included, are dropped rather than failing the job.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string debug_height(const std::optional<std::uint64_t>& height) {
  return height ? fmt::format("Some({})", *height) : std::string("None");
}

}  // namespace

quarn::Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  try {
    // unhex accepts upper- and lower-case digits and throws on odd length or a non-hex character;
    // both cases become errors.
    boost::algorithm::unhex(text.begin(), text.end(), std::back_inserter(bytes));
  } catch (const boost::algorithm::not_enough_input&) {
    return quarn::Error("odd number of hex digits");
  } catch (const boost::algorithm::non_hex_input&) {
    return quarn::Error("invalid hex digit");
  }
  return bytes;
}

quarn::Result<Job> parse_notify(const Json& params) {
  QUARN_TRY(std::string job_id, text_member(params, "job_id", "mining.notify missing job_id"));
  QUARN_TRY(std::string header_hex, text_member(params, "header", "mining.notify missing header"));
  QUARN_TRY(std::string target_hex, text_member(params, "target", "mining.notify missing target"));

  QUARN_TRY(auto header, std::move(decode_hex(header_hex)).context("header is not valid hex"));
  if (header.size() != kHeaderLen) {
    return quarn::Error::format("header must be 76 bytes (152 hex chars), got {}", header.size());
  }
  QUARN_TRY(auto target, std::move(decode_hex(target_hex)).context("target is not valid hex"));
  if (target.size() != 32) return quarn::Error::format("target must be 32 bytes (64 hex chars), got {}", target.size());

  // An error here ends the parse before any Job is built.
  QUARN_TRY(std::uint32_t share_nbits, target_be_to_nbits(target));
  Job job;
  job.height = height_member(params);
  job.job_id = std::move(job_id);
  std::copy(header.begin(), header.end(), job.header.begin());
  job.share_nbits = share_nbits;

  auto& log = stratum_logger();
  // Guarded so the hex and difficulty conversions run only when debug logging is enabled.
  if (log.should_log(spdlog::level::debug)) {
    log.debug("notify: job_id={} height={} header={}\u2026 target={} -> nbits={:#010x} (derived target=0x{})", job.job_id,
              debug_height(job.height), header_hex.substr(0, 16), target_hex, share_nbits,
              zk_pow::api::u256_to_hex(zk_pow::api::proof_utils::nbits_to_difficulty(share_nbits)));
  }
  return job;
}

}  // namespace kel_quarn_miner::pool::stratum
