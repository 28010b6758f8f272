/*
 * Turns command-line choices into pool connection settings. Compression name and level, proof wire
 * format and protocol name are checked and converted to typed values. user_stratum_config
 * assembles them with the login into one StratumConfig. devfee_stratum_config copies that config
 * and changes only wallet, worker and event logging, so both lanes share endpoint, TLS,
 * compression and wire format.
 */
#include "kel_quarn_miner/config/pool_login.hpp"

#include <fmt/format.h>
#include <zstd.h>

namespace kel_quarn_miner::config {

quarn::Result<pool::Compression> compression_from(std::string_view name, std::int32_t zstd_level,
                                                  std::uint32_t gzip_level) {
  // A level the compressor refuses would fail every share of the run, so it
  // is refused here, before anything starts.
  if (name == "auto" || name == "zstd") {
    if (zstd_level < ZSTD_minCLevel() || zstd_level > ZSTD_maxCLevel()) {
      return quarn::Error::format("zstd level {} is out of range: it must be {} to {} (--zstd-level)", zstd_level,
                                  ZSTD_minCLevel(), ZSTD_maxCLevel());
    }
    return pool::Compression::zstd(zstd_level);
  }
  if (name == "gzip") {
    // The level is unsigned, so only the upper bound needs a check, and any value from 0 to 9 fits
    // the signed argument.
    if (gzip_level > 9) {
      return quarn::Error::format("gzip level {} is out of range: it must be 0 to 9 (--gzip-level)", gzip_level);
    }
    return pool::Compression::gzip(static_cast<std::int32_t>(gzip_level));
  }
  if (name == "none") return pool::Compression::none();
  return quarn::Error::format("unknown proof compression: {}", name);
}

quarn::Result<pool::ProofWireFormat> wire_format_from(std::string_view name, std::string_view protocol) {
  if (name == "legacy-dense") return pool::ProofWireFormat::LegacyDense;
  if (name == "official") return pool::ProofWireFormat::Official;
  // With "auto", the fortune protocol gets the official format and every other protocol gets
  // legacy-dense.
  if (name == "auto") return protocol == "fortune" ? pool::ProofWireFormat::Official : pool::ProofWireFormat::LegacyDense;
  return quarn::Error::format("unknown proof wire format: {}", name);
}

quarn::Result<void> check_protocol(std::string_view protocol) {
  if (protocol == "stratum" || protocol == "lucky" || protocol == "fortune") return quarn::ok();
  return quarn::Error::format("unknown protocol: {}", protocol);
}

pool::StratumConfig user_stratum_config(const UserLogin& login) {
  pool::StratumConfig c;
  c.host = login.endpoint.host;
  c.port = login.endpoint.port;
  c.tls = login.tls;
  c.tls_verify = login.tls_verify;
  c.wallet = login.wallet;
  c.worker = login.worker;
  c.agent = login.agent;
  // Only fortune sets a login type and keepalive; stratum and lucky keep whatever StratumConfig
  // defaults to.
  if (login.protocol == "fortune") {
    c.login_type = "v2";
    c.keepalive_interval = std::chrono::duration_cast<std::chrono::milliseconds>(kFortuneKeepalive);
  }
  c.compression = login.compression;
  c.wire_format = login.wire_format;
  c.proof_field = login.proof_field;
  c.report_hashrate = login.report_hashrate;
  // User-lane events are always logged; the devfee copy replaces this with its own switch.
  c.log_events = true;
  c.log_shares = login.log_shares;
  return c;
}

pool::StratumConfig devfee_stratum_config(const pool::StratumConfig& user, bool log_devfee) {
  pool::StratumConfig c = user;
  c.wallet = kDeveloperWallet;
  c.worker = std::string(kDevfeeWorker);
  c.log_events = log_devfee;
  return c;
}

// Renders the optional in a Some("...")/None form for debug output.
std::string debug_login_type(const std::optional<std::string>& login_type) {
  return login_type ? fmt::format("Some(\"{}\")", *login_type) : std::string("None");
}

}  // namespace kel_quarn_miner::config
