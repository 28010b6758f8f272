// kel-quarn-pool's session: lines in, replies out, as a connection feeds
// them (the input is split at line feeds, and each line goes through
// Session::handle_line as the server hands it over). The pool serves the small
// 32x64 shape; the seeds authorize and submit genuine proofs for the login's
// job, and one of the 32x256 fragment shape, which the pool does not serve.
// The pool must answer every line that is not JSON with one error, every
// request that has an id exactly once with that id, and must never accept a
// share that is not a genuine proof of the served shape or another attempt at
// its tile (A is the miner's to choose), nor the same share twice.

#include "support.hpp"

#include <kel_quarn_pool/codec/base64.hpp>
#include <kel_quarn_pool/codec/proof_payload.hpp>
#include <kel_quarn_pool/serve/job_book.hpp>
#include <kel_quarn_pool/serve/json_line.hpp>
#include <kel_quarn_pool/serve/session.hpp>
#include <kel_quarn_pool/serve/share_log.hpp>
#include <kel_quarn_pool/serve/tally.hpp>

#include <zstd.h>

#include <cstddef>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace serve = kel_quarn_pool::serve;
namespace codec = kel_quarn_pool::codec;
using Json = serve::Json;
using zk_pow::ffi::ProofWireFormat;

namespace {

const char* const kWallet = "fuzz-wallet";
const char* const kWorker = "rig";
// A fixed instant: the job never ages, so every input sees the same first job.
const serve::Clock::time_point kNow = serve::Clock::time_point{} + std::chrono::hours(1);

serve::JobPlan plan() {
  serve::JobPlan p;
  p.seed = "fuzz";
  return p;
}

serve::TargetPolicy policy() {
  serve::TargetPolicy p;
  const auto shape = kel_fuzz::served_shape();
  p.shape = {shape.m, shape.n, shape.k, shape.rank, shape.h, shape.w};
  p.share_nbits = kel_fuzz::easy_nbits();
  return p;
}

struct Fixture {
  serve::Job job;
  std::vector<kel_fuzz::GenuineProof> genuine;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    serve::JobBook book(plan(), policy());
    Fixture out;
    out.job = book.current(std::string(kWallet) + "." + kWorker, kNow).value()->job();
    kel_fuzz::Header header;
    std::copy(out.job.header.begin(), out.job.header.end(), header.begin());
    out.genuine = kel_fuzz::genuine_proofs(header);
    return out;
  }();
  return f;
}

std::string zstd_base64(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return codec::encode_base64(out);
}

std::string line(const Json& value) { return value.dump() + "\n"; }

// What makes a share that share: its attempt (A's root) and its tile's rows.
using ShareKey = std::tuple<std::array<std::uint8_t, 32>, std::vector<std::uint64_t>, std::vector<std::uint64_t>>;

struct Carried {
  std::size_t genuine = 0;  // the genuine proof it is, or another attempt at whose tile
  ShareKey share;
};

// The share a submitted text carries, if it is a genuine proof or another
// attempt at one of their tiles.
std::optional<Carried> carried_share(const std::string& text) {
  for (const auto format : {ProofWireFormat::LegacyDense, ProofWireFormat::Official}) {
    auto decoded = codec::decode_submitted_proof(text, format, std::size_t{1} << 20);
    if (!decoded.ok()) continue;
    const auto& p = decoded->proof;
    if (const auto which = kel_fuzz::attempt_of(fixture().genuine, p)) {
      return Carried{*which, ShareKey{p.a.merkle.root, p.a.row_indices, p.bt.row_indices}};
    }
  }
  return std::nullopt;
}

}  // namespace

// The pool as every input meets it: a fresh job book and tally, the served
// shape's limits.
struct Pool {
  serve::JobBook jobs{plan(), policy()};
  serve::Tally tally;
  serve::ShareLog share_log = serve::ShareLog::open(std::nullopt).value();
  serve::PoolCore core{jobs, tally, share_log, "plain_proof", serve::limits_for(kel_fuzz::served_shape())};
};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::quiet_logs({"kel_quarn_pool::serve::session"});
  const auto& f = fixture();
  {
    // The pool accepts the genuine proofs of its shape and refuses the other
    // one: otherwise every finding below is void.
    Pool pool;
    serve::Session session(pool.core, "check");
    const Json authorize{{"id", 1}, {"method", "mining.authorize"}, {"params", {{"wallet", kWallet}, {"worker", kWorker}}}};
    KEL_FUZZ_CHECK(session.handle_line(authorize.dump()).at(0)["result"] == Json(true));
    KEL_FUZZ_CHECK(session.announce(kNow).ok());
    for (const auto& g : f.genuine) {
      const auto layout = zk_pow::ffi::serialize(g.proof, ProofWireFormat::LegacyDense).value();
      const Json submit{{"id", 2}, {"method", "mining.submit"},
                        {"params", {{"job_id", f.job.job_id}, {"plain_proof", codec::encode_base64(layout)}}}};
      KEL_FUZZ_CHECK((session.handle_line(submit.dump()).at(0)["result"] == Json(true)) == g.served);
    }
  }
  if (kel_fuzz::writing_seeds()) {
    std::vector<kel_fuzz::Seed> seeds;
    for (const bool fortune : {false, true}) {
      Json authorize{{"id", 1}, {"method", "mining.authorize"},
                     {"params", {{"agent", "fuzz/1"}, {"wallet", kWallet}, {"worker", kWorker}}}};
      if (fortune) authorize["params"]["type"] = "v2";
      const auto format = fortune ? ProofWireFormat::Official : ProofWireFormat::LegacyDense;
      std::string text = line(authorize);
      int id = 2;
      for (const auto& g : f.genuine) {
        const auto layout = zk_pow::ffi::serialize(g.proof, format).value();
        const std::string proof = (id % 2 == 0) ? zstd_base64(layout) : codec::encode_base64(layout);
        text += line(Json{{"id", id++}, {"method", "mining.submit"},
                          {"params", {{"hs", 1234.5}, {"job_id", f.job.job_id}, {"plain_proof", proof}}}});
      }
      if (fortune) text += line(Json{{"id", id++}, {"method", "mining.ping"}, {"params", Json::object()}});
      seeds.emplace_back(fortune ? "fortune-shares" : "lucky-shares", kel_fuzz::bytes_of(text));
    }
    seeds.emplace_back("unauthorized-submit",
                       kel_fuzz::bytes_of(line(Json{{"id", 7}, {"method", "mining.submit"}, {"params", {{"job_id", "x"}}}})));
    seeds.emplace_back("garbage", kel_fuzz::bytes_of("{\"id\":1,\"method\":\n[1,2\n\"x\"\nnull\n{}\n"));
    kel_fuzz::write_seeds_and_exit(seeds);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& f = fixture();
  Pool pool;
  serve::Session session(pool.core, "fuzz:1");

  std::set<ShareKey> accepted;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int lines = 0; !input.empty() && lines < 64; ++lines) {
    const std::size_t nl = input.find('\n');
    std::string_view text = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);

    auto notify = session.announce(kNow);
    KEL_FUZZ_CHECK(notify.ok());
    if (notify->has_value()) {
      KEL_FUZZ_CHECK((**notify)["params"]["job_id"].is_string());
      (void)(**notify).dump(-1, ' ', false, Json::error_handler_t::replace);
    }

    const std::vector<Json> replies = session.handle_line(text);
    KEL_FUZZ_CHECK(replies.size() <= 1);
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) {
      KEL_FUZZ_CHECK(replies.empty());
      continue;
    }
    // What the line says, for the checks below; the session read it itself.
    const auto parsed = serve::parse_json_line(text);
    // Whatever the lenient parser refuses, the line reader refuses too.
    if (Json::parse(text, nullptr, false).is_discarded()) KEL_FUZZ_CHECK(!parsed.ok());
    if (!parsed.ok()) {
      KEL_FUZZ_CHECK(replies.size() == 1 && replies.front()["id"].is_null() && replies.front()["error"].is_object());
    }
    const Json message = parsed.ok() ? *parsed : Json();
    const bool has_id = message.is_object() && message.contains("id") && !message["id"].is_null();
    if (has_id) KEL_FUZZ_CHECK(replies.size() == 1);
    for (const auto& reply : replies) {
      KEL_FUZZ_CHECK(reply.is_object() && reply.contains("id") && reply.contains("result") && reply.contains("error"));
      KEL_FUZZ_CHECK(reply["result"].is_null() != reply["error"].is_null());
      if (has_id) KEL_FUZZ_CHECK(reply["id"] == message["id"]);
      (void)reply.dump(-1, ' ', false, Json::error_handler_t::replace);
      const bool accepted_submit = reply["result"] == Json(true) && message.is_object() &&
                                   message.value("method", Json()) == Json("mining.submit");
      if (!accepted_submit) continue;
      // An accepted share is a genuine proof of the served shape for the
      // seeded login's job, or another attempt at its tile, accepted once.
      KEL_FUZZ_CHECK(session.login().has_value() && session.login()->label() == std::string(kWallet) + "." + kWorker);
      const Json& params = message["params"];
      KEL_FUZZ_CHECK(params.is_object() && params.contains("plain_proof") && params["plain_proof"].is_string());
      KEL_FUZZ_CHECK(params["job_id"] == Json(f.job.job_id));
      const auto carried = carried_share(params["plain_proof"].get<std::string>());
      KEL_FUZZ_CHECK(carried.has_value());
      KEL_FUZZ_CHECK(f.genuine[carried->genuine].served);
      KEL_FUZZ_CHECK(accepted.insert(carried->share).second);
    }
  }
  return 0;
}
