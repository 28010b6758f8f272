/*
 * Provides fixed values for the session and submission tests: a loopback client configuration,
 * shortened timeouts, the exact notify and accept lines a scripted server sends, and a share
 * carrying a small proof.
 */
#include "pool_fixtures.hpp"

#include <fmt/format.h>

namespace kel_quarn_miner::pool::stratum::testing {

StratumConfig loopback_config(std::uint16_t port) {
  StratumConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  c.wallet = "kel1wallet";
  c.agent = "kel-quarn-miner/0.1.1";
  c.compression = Compression::zstd(6);
  c.wire_format = ProofWireFormat::Official;
  c.proof_field = "plain_proof";
  c.log_events = true;
  c.log_shares = true;
  return c;
}

StratumTimeouts quick_timeouts() {
  StratumTimeouts t;
  // Only the reply wait is shortened; every other timeout keeps its default.
  t.reply_wait = std::chrono::milliseconds(500);
  return t;
}

std::string header_hex(std::uint8_t fill) {
  std::string hex;
  // Two lower-case hex digits per byte, 152 in all.
  for (int i = 0; i < 76; ++i) hex += fmt::format("{:02x}", fill);
  return hex;
}

std::string notify_line(const std::string& job_id, std::uint8_t fill) {
  // Doubled braces are literal braces in fmt. The height is always 7, and the target is the same
  // 32-byte value used in the message tests.
  return fmt::format(R"({{"method":"mining.notify","params":{{"job_id":"{}","header":"{}","target":"{}","height":7}}}})",
                     job_id, header_hex(fill), "00000000ffff" + std::string(52, '0'));
}

std::string accept_line(std::uint64_t id) { return fmt::format(R"({{"id":{},"result":true,"error":null}})", id); }

PlainProof sample_proof() {
  PlainProof p;
  p.m = 64;
  p.n = 128;
  p.k = 2048;
  p.noise_rank = 16;
  auto& a = p.a.merkle;
  a.leaves.resize(2);
  // The first leaf's bytes are i * 7, truncated to a byte. In the second leaf only byte 10 is set.
  for (std::size_t i = 0; i < a.leaves[0].size(); ++i) a.leaves[0][i] = static_cast<std::uint8_t>(i * 7);
  a.leaves[1][10] = 0x5a;
  a.leaf_indices = {4, 5};
  a.leaf_count = 128;
  a.root.fill(0x11);
  a.siblings.resize(3);
  // Of the three siblings, only the middle one is filled.
  a.siblings[1].fill(0x22);
  p.a.row_indices = {2};
  auto& b = p.bt.merkle;
  b.leaves.resize(1);
  b.leaf_indices = {9};
  b.leaf_count = 256;
  b.root.fill(0x33);
  b.siblings.resize(2);
  p.bt.row_indices = {4, 5};
  return p;
}

Share sample_share(std::optional<double> hashrate) {
  Share s;
  s.job.job_id = "job-7";
  // Filling the header with 1 matches the default fill of notify_line.
  s.job.header.fill(1);
  s.job.share_nbits = 0x1d00ffff;
  s.hashrate = hashrate;
  s.proof = sample_proof();
  return s;
}

}  // namespace kel_quarn_miner::pool::stratum::testing
