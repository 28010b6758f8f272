/*
 * Checks the startup helpers that turn environment text and options into settings: env_bool, the
 * pool address resolved and then given protocol defaults, GPU selection by device list and ordinal
 * check, each GPU's planned and checked matrix shape, and the builders for compression, proof wire
 * format and stratum login. Most tests are tables of inputs with an expected result or error
 * message, so the message texts are part of what is checked. The last test carries its own bech32m
 * checksum routine and uses it on the built-in developer wallet.
 */
#include "kel_quarn_miner/config/device_plan.hpp"
#include "kel_quarn_miner/config/endpoint.hpp"
#include "kel_quarn_miner/config/env_bool.hpp"
#include "kel_quarn_miner/config/pool_login.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kel_quarn_miner::config {
namespace {

// Whitespace around the value and letter case are ignored. Any other text, including an empty
// value or "2", gives the fallback, which is true here. An unset variable also gives the fallback.
TEST(EnvBool, ReadsTheFourWordsOfEachKindAndFallsBackOtherwise) {
  const std::pair<const char*, bool> table[] = {
      {"1", true},  {" On ", true},  {"YES", true},  {"true", true},  {"0", false}, {"no", false},
      {"Off", false}, {"\tfalse\n", false}, {"maybe", true}, {"", true},  {"2", true},
  };
  for (const auto& [value, expected] : table) {
    setenv("KEL_TEST_SWITCH", value, 1);
    EXPECT_EQ(env_bool("KEL_TEST_SWITCH", true), expected) << '"' << value << '"';
  }
  unsetenv("KEL_TEST_SWITCH");
  EXPECT_FALSE(env_bool("KEL_TEST_SWITCH", false));
}

// The pool string is split at its last colon, so a bracketed IPv6 host or "a:b:65535" keeps its
// inner colons. An empty host is accepted. The port must be digits with an optional leading plus
// and no larger than 65535; a leading space or a bare plus is refused.
TEST(PoolEndpoint, PoolSplitsAtTheLastColonAndWins) {
  struct Case {
    const char* pool;
    const char* host;
    int port;  // -1: error
    const char* error;
  };
  const Case table[] = {
      {"pool.example:+3333", "pool.example", 3333, nullptr},
      {"[::1]:3333", "[::1]", 3333, nullptr},
      {":3334", "", 3334, nullptr},
      {"a:b:65535", "a:b", 65535, nullptr},
      {"host:", nullptr, -1, "invalid port in --pool: 'host:'"},
      {"host:-1", nullptr, -1, "invalid port in --pool: 'host:-1'"},
      {"host:+", nullptr, -1, "invalid port in --pool: 'host:+'"},
      {"host:70000", nullptr, -1, "invalid port in --pool: 'host:70000'"},
      {"host: 1", nullptr, -1, "invalid port in --pool: 'host: 1'"},
      {"host", nullptr, -1, "--pool must be host:port (e.g. pool.example.org:3365), got 'host'"},
  };
  for (const auto& c : table) {
    // When a pool string is given, the separate host and port arguments ("ignored", 1) play no
    // part.
    const auto got = resolve_pool_endpoint(std::string(c.pool), "ignored", 1);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.pool;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.pool;
      EXPECT_EQ(*got, (PoolEndpoint{c.host, static_cast<std::uint16_t>(c.port)}));
    }
  }
  // With no pool string, the host and port arguments are returned unchanged.
  EXPECT_EQ(*resolve_pool_endpoint(std::nullopt, "h", 7), (PoolEndpoint{"h", 7}));
}

TEST(PoolEndpoint, FortuneReplacesOnlyTheDefaultHostAndPort) {
  const std::tuple<const char*, PoolEndpoint, PoolEndpoint> table[] = {
      {"fortune", {"127.0.0.1", 3333}, {std::string(kFortuneDefaultHost), 3360}},
      {"fortune", {"127.0.0.1", 4000}, {std::string(kFortuneDefaultHost), 4000}},
      {"fortune", {"pool.example", 3333}, {"pool.example", 3360}},
      {"lucky", {"127.0.0.1", 3333}, {"127.0.0.1", 3333}},
  };
  for (const auto& [protocol, in, out] : table) EXPECT_EQ(apply_protocol_defaults(in, protocol), out);
}

TEST(DeviceList, KeepsOrderAndDuplicatesAndNamesBadPieces) {
  // never fails whenever it is called, so each success below shows that an explicit list does not
  // ask for the device count.
  const auto never = []() -> quarn::Result<unsigned> { return quarn::Error("driver not asked"); };
  // Pieces are trimmed and empty ones between commas are skipped, while order and repeats are
  // kept.
  EXPECT_EQ(*resolve_device_list(" 0, 2 ,,1 ", never), (std::vector<std::size_t>{0, 2, 1}));
  EXPECT_EQ(*resolve_device_list("+3,3", never), (std::vector<std::size_t>{3, 3}));
  EXPECT_EQ(resolve_device_list(",", never).error().message(), "empty device list");
  EXPECT_EQ(resolve_device_list("0,x", never).error().message(), "invalid device id: 'x'");
  EXPECT_EQ(resolve_device_list("0, -1 ", never).error().message(), "invalid device id: '-1'");

  // A blank list asks the counter and yields 0 to count-1. A count of 0 is an error, and the
  // counter's own error is passed through.
  EXPECT_EQ(*resolve_device_list("  ", [] { return quarn::Result<unsigned>(3u); }),
            (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(resolve_device_list("", [] { return quarn::Result<unsigned>(0u); }).error().message(),
            "no CUDA devices found");
  EXPECT_EQ(resolve_device_list("", never).error().message(), "driver not asked");
  EXPECT_EQ(format_device_list({0, 1}), "[0, 1]");
  // Duplicates pass; every ordinal only has to be below the count the platform reports.
  EXPECT_TRUE(check_ordinals({0, 1, 1}, 2).ok());
  EXPECT_EQ(check_ordinals({0, 2}, 2).error().message(), "GPU 2: no such device; the platform reports 2 device(s)");
}

// At compute capability 9.0 with no k or noise rank given, the plan picks the 2×64 tile and fills
// in k 16384 and noise rank 1024. With 8.6, or with no capability known, it uses 16×16 and keeps
// the given k and noise rank. cc_major is 0 when the capability is unknown.
TEST(DevicePlan, TileFollowsTheComputeCapability) {
  const ShapeArgs args{2560, 131072, std::nullopt, std::nullopt};
  const auto hopper = plan_device(1, ComputeCapability{9, 0}, args);
  EXPECT_EQ(hopper.device, 1u);
  EXPECT_EQ(std::make_pair(hopper.shape.h, hopper.shape.w), std::make_pair(std::size_t{2}, std::size_t{64}));
  EXPECT_STREQ(pattern_name(hopper.shape), "h100-wgmma-2x64");
  EXPECT_EQ(hopper.shape.k, 16384u);
  EXPECT_EQ(hopper.shape.noise_rank, 1024);

  for (const auto& cc : {std::optional<ComputeCapability>{{8, 6}}, std::optional<ComputeCapability>{}}) {
    const auto p = plan_device(0, cc, ShapeArgs{256, 512, 2048, 64});
    EXPECT_EQ(std::make_pair(p.shape.h, p.shape.w), std::make_pair(std::size_t{16}, std::size_t{16}));
    EXPECT_STREQ(pattern_name(p.shape), "contiguous-16x16");
    EXPECT_EQ(p.shape.cc_major, cc ? 8 : 0);
    EXPECT_EQ(p.shape.k, 2048u);
    EXPECT_EQ(p.shape.noise_rank, 64);
  }
}

// The noise rank must be at least 1 and a power of two from 32 to 32768. m and n must be multiples
// of the tile side, and k a multiple of the noise rank. At 9.0 the noise rank is limited to 256,
// 512 or 1024, and m and n must be multiples of 256, so 131200 fails. At 8.9, m=2512 (157 × 16)
// passes.
TEST(DevicePlan, ShapesThatCanNeverYieldAValidProofAreRefused) {
  struct Case {
    std::optional<ComputeCapability> cc;
    ShapeArgs shape;
    const char* error_fragment;  // null: accepted
  };
  const Case table[] = {
      {std::nullopt, {2560, 131072, std::nullopt, std::nullopt}, nullptr},
      {std::nullopt, {2560, 131072, std::nullopt, 0}, "noise rank must be at least 1"},
      {std::nullopt, {64, 4096, 16, 16}, "too small"},
      {std::nullopt, {4096, 64, 16, 16}, "too small"},
      {std::nullopt, {48, 4096, 32, 32}, nullptr},
      {std::nullopt, {2560, 131072, 1536, 48}, "GPU 0: noise rank 48 is not supported: it must be a power of two from 32 "
                                               "to 32768 (--noise-rank)"},
      {std::nullopt, {2560, 131072, 1024, 16}, "GPU 0: noise rank 16 is not supported"},
      {std::nullopt, {2560, 131072, 32768, 32768}, nullptr},
      {std::nullopt, {2500, 131072, std::nullopt, std::nullopt}, "GPU 0: m=2500 is not a multiple of the tile height 16"},
      {std::nullopt, {2560, 1000, std::nullopt, std::nullopt}, "GPU 0: n=1000 is not a multiple of the tile width 16"},
      {std::nullopt, {2560, 131072, 1000, 64}, "GPU 0: k=1000 is not a multiple of the noise rank 64"},
      {std::nullopt, {std::size_t{1} << 40, std::size_t{1} << 40, 16, 16}, "is too large"},
      {ComputeCapability{9, 0}, {2560, 131072, std::nullopt, 512}, nullptr},
      {ComputeCapability{9, 0}, {2560, 131072, std::nullopt, 128}, "noise rank one of 256, 512, 1024"},
      {ComputeCapability{9, 0}, {1000, 1024, std::nullopt, std::nullopt}, "m and n must be multiples of 256"},
      {ComputeCapability{9, 0}, {2560, 131200, std::nullopt, std::nullopt}, "GPU 0 (compute capability 9.0"},
      {ComputeCapability{8, 9}, {2512, 131072, std::nullopt, 128}, nullptr},
  };
  for (const auto& c : table) {
    const auto checked = check_plan(plan_device(0, c.cc, c.shape));
    if (!c.error_fragment) {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
    } else {
      // m is printed with a failure so the table row can be found.
      ASSERT_FALSE(checked.ok()) << c.shape.m;
      EXPECT_NE(checked.error().message().find(c.error_fragment), std::string::npos) << checked.error().message();
    }
  }
}

TEST(PoolLogin, CompressionAndWireFormatFollowTheirNamesAndTheProtocol) {
  // auto takes zstd at the zstd level, gzip uses the second level, and none ignores both.
  EXPECT_EQ(*compression_from("auto", 9, 4), pool::Compression::zstd(9));
  EXPECT_EQ(*compression_from("zstd", -3, 4), pool::Compression::zstd(-3));
  EXPECT_EQ(*compression_from("gzip", 9, 4), pool::Compression::gzip(4));
  EXPECT_EQ(*compression_from("none", 9, 4), pool::Compression::none());
  EXPECT_EQ(compression_from("lz4", 9, 4).error().message(), "unknown proof compression: lz4");
  // Only the chosen compressor's level has to be one it accepts.
  EXPECT_EQ(*compression_from("zstd", 22, 12), pool::Compression::zstd(22));
  EXPECT_EQ(*compression_from("zstd", -131072, 12), pool::Compression::zstd(-131072));
  EXPECT_EQ(*compression_from("gzip", 99, 0), pool::Compression::gzip(0));
  // Only the level of the chosen compressor is checked: 0 to 9 for gzip, and -131072 to 22 for
  // zstd, including when auto picks zstd.
  EXPECT_EQ(compression_from("gzip", 6, 10).error().message(),
            "gzip level 10 is out of range: it must be 0 to 9 (--gzip-level)");
  EXPECT_EQ(compression_from("auto", 23, 6).error().message(),
            "zstd level 23 is out of range: it must be -131072 to 22 (--zstd-level)");
  EXPECT_EQ(compression_from("zstd", -131073, 6).error().message(),
            "zstd level -131073 is out of range: it must be -131072 to 22 (--zstd-level)");

  using W = pool::ProofWireFormat;
  // auto gives Official for fortune and LegacyDense for any other protocol; an explicit format
  // name is used whatever the protocol.
  EXPECT_EQ(*wire_format_from("auto", "fortune"), W::Official);
  EXPECT_EQ(*wire_format_from("auto", "lucky"), W::LegacyDense);
  EXPECT_EQ(*wire_format_from("auto", "stratum"), W::LegacyDense);
  EXPECT_EQ(*wire_format_from("official", "lucky"), W::Official);
  EXPECT_EQ(*wire_format_from("legacy-dense", "fortune"), W::LegacyDense);
  EXPECT_EQ(wire_format_from("dense", "lucky").error().message(), "unknown proof wire format: dense");
  EXPECT_EQ(check_protocol("solo").error().message(), "unknown protocol: solo");
}

// The fortune login gets login type "v2" and a 35000 ms keepalive. The devfee copy changes only
// the wallet (to kDeveloperWallet), the worker ("devfee") and log_events (false). lucky gets
// neither login type nor keepalive.
TEST(PoolLogin, TheDevfeeLoginDiffersOnlyInWalletWorkerAndEventLogging) {
  UserLogin login{"fortune", {"pool", 3360}, true, false, "quarn1user", std::nullopt, "agent/1",
                  pool::Compression::zstd(6), pool::ProofWireFormat::Official, "plain_proof", true, true};
  const auto user = user_stratum_config(login);
  EXPECT_EQ(user.login_type, std::optional<std::string>("v2"));
  EXPECT_EQ(user.keepalive_interval, std::optional<std::chrono::milliseconds>(35000));
  EXPECT_TRUE(user.log_events);
  EXPECT_EQ(debug_login_type(user.login_type), "Some(\"v2\")");

  auto expected = user;
  expected.wallet = std::string(kDeveloperWallet);
  expected.worker = "devfee";
  expected.log_events = false;
  EXPECT_EQ(devfee_stratum_config(user, false), expected);

  login.protocol = "lucky";
  const auto lucky = user_stratum_config(login);
  EXPECT_EQ(lucky.login_type, std::nullopt);
  EXPECT_EQ(lucky.keepalive_interval, std::nullopt);
  EXPECT_EQ(debug_login_type(lucky.login_type), "None");
}

// BIP-350: the checksum of a bech32m string, over its human-readable part and data.
bool bech32m_checksum_ok(std::string_view address) {
  static constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  const auto sep = address.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || address.size() - sep < 7) return false;
  std::vector<std::uint8_t> values;
  for (const char c : address.substr(0, sep)) values.push_back(static_cast<std::uint8_t>(c) >> 5);
  values.push_back(0);
  for (const char c : address.substr(0, sep)) values.push_back(static_cast<std::uint8_t>(c) & 31);
  for (const char c : address.substr(sep + 1)) {
    const auto v = kCharset.find(c);
    if (v == std::string_view::npos) return false;
    values.push_back(static_cast<std::uint8_t>(v));
  }
  std::uint32_t chk = 1;
  constexpr std::uint32_t gen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  // Each value shifts five bits into the running checksum. The five bits pushed out at the top
  // choose which generator words are XORed back in.
  for (const auto v : values) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) chk ^= ((top >> i) & 1) ? gen[i] : 0;
  }
  return chk == 0x2bc830a3;
}

TEST(PoolLogin, TheDeveloperWalletIsAWellFormedBech32mAddress) {
  // The third call changes only the last character of the first string, and that change must make
  // the check fail.
  EXPECT_TRUE(bech32m_checksum_ok("a1lqfn3a"));  // BIP-350 test vectors
  EXPECT_TRUE(bech32m_checksum_ok("abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx"));
  EXPECT_FALSE(bech32m_checksum_ok("a1lqfn3q"));
  EXPECT_TRUE(bech32m_checksum_ok(kDeveloperWallet));
}

}  // namespace
}  // namespace kel_quarn_miner::config
