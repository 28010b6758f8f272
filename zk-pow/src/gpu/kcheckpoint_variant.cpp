/*
 * Chooses which native K-checkpoint back-end runs an attempt, and explains why the fused path
 * would refuse a plan. The switch QUARN_GPU_KCHECKPOINT_VARIANT is read again on every call
 * through forced_variant. Without a usable value, auto_variant picks a variant by compute
 * capability and tile. launch_variant corrects the selection in three steps: the 2x64 fragment
 * tiling forces torvex_native, demote falls back to hopper when the shape does not fit a
 * Hopper-specific variant, and a forced variant that cannot run on the GPU gives way to the GPU's
 * own demoted choice. fused_path_refusal checks the shape first and then the variant that would
 * really launch; warnings are limited through function-local statics guarded by mutexes.
 */
#include <zk_pow/gpu/kcheckpoint_variant.hpp>

#include <quarn/log.hpp>

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <tuple>
#include <string>

namespace zk_pow::gpu::kcheckpoint_variant {
namespace {

// Accepts only well-formed UTF-8. It rejects stray continuation bytes, lead bytes of five or more
// bytes, truncated sequences, overlong forms, surrogates and code points above 0x10FFFF.
// forced_variant treats invalid text as if the switch were unset.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra and must exist: a lone "\xC3" has size 1, i 0
    // and extra 1, so 1 >= 1 rejects it.
    if (i + extra >= text.size()) return false;
    for (std::size_t j = 1; j <= extra; ++j) {
      const auto d = static_cast<unsigned char>(text[i + j]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    // Indexed by extra, this gives the smallest code point each length may encode. The bytes C0 80
    // decode to 0, which is below 0x80, so that overlong form is refused.
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Trims whitespace at both ends and lowercases only ASCII A-Z, so " Hopper\n" becomes "hopper".
// Other bytes pass through unchanged and then fail in parse.
std::string trimmed_lower(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects text that is already trimmed and lowercase; each alias maps to one variant, and any
// other text gives nullopt.
std::optional<std::uint32_t> parse(const std::string& t) {
  if (t == "ampere") return kAmpere;
  if (t == "ada" || t == "v2" || t == "ada_v2") return kAdaV2;
  if (t == "hopper" || t == "h100" || t == "h200" || t == "sm90") return kHopper;
  if (t == "wgmma" || t == "sm90a" || t == "hopper_wgmma") return kHopperWgmma;
  if (t == "persistent" || t == "hopper_persistent") return kHopperPersistent;
  if (t == "torvex" || t == "hopper_torvex") return kHopperTorvex;
  if (t == "native" || t == "torvex_native") return kTorvexNative;
  return std::nullopt;
}

// The switch is read at every attempt; one warning per distinct bad text is enough.
void warn_unrecognised(const std::string& text) {
  // Only the latest bad text is remembered, so alternating between two bad values warns every
  // time. The mutex guards this pair when several miners read the switch at once.
  static std::mutex mutex;
  static std::string last_warned;
  static bool warned = false;
  {
    std::lock_guard lock(mutex);
    if (warned && last_warned == text) return;
    warned = true;
    last_warned = text;
  }
  quarn::log::get("zk_pow::gpu::kcheckpoint_variant")
      ->warn("QUARN_GPU_KCHECKPOINT_VARIANT='{}' not recognised; using auto", text);
}

// Once per GPU, variant and capability: the switch is read at every attempt.
void warn_wrong_architecture(const PlanShape& plan, std::uint32_t variant, std::uint32_t replacement) {
  static std::mutex mutex;
  static std::set<std::tuple<unsigned, std::uint32_t, std::uint32_t, std::uint32_t>> warned;
  {
    std::lock_guard lock(mutex);
    // emplace reports false for a key already in the set, which suppresses the repeat. The key
    // holds the GPU, the variant and the capability.
    if (!warned.emplace(plan.gpu, variant, plan.cc_major, plan.cc_minor).second) return;
  }
  quarn::log::get("zk_pow::gpu::kcheckpoint_variant")
      ->warn("GPU {}: QUARN_GPU_KCHECKPOINT_VARIANT selects {}, whose code is for {} GPUs only; this GPU has "
             "compute capability {}.{}; using {}",
             plan.gpu, kVariantNames[variant], architecture(variant), plan.cc_major, plan.cc_minor,
             kVariantNames[replacement]);
}

bool in(std::uint64_t v, std::initializer_list<std::uint64_t> set) {
  for (auto x : set) {
    if (v == x) return true;
  }
  return false;
}

// These are the tiles the fused launcher accepts at all: 2x64, 16x16, or both sides multiples of
// 64. So 64x128 passes and 32x64 does not.
bool fused_tile(std::uint64_t h, std::uint64_t w) {
  return (h == 2 && w == 64) || (h == 16 && w == 16) || (h % 64 == 0 && w % 64 == 0);
}

// The shape conditions the K-checkpoint launcher checks before choosing a variant.
std::optional<std::string> shape_refusal(const PlanShape& p) {
  // The first failing condition is returned. Divisibility by the tile is checked after fused_tile:
  // tile 192x64 passes fused_tile but fails m % h when m is 256.
  const std::uint64_t m = p.m, n = p.n, k = p.k, rank = p.rank, h = p.h, w = p.w;
  if (!fused_tile(h, w) || m % 256 != 0 || n % 128 != 0) {
    return fmt::format("the tile must be 2x64, 16x16 or multiples of 64 and m % 256 = 0, n % 128 = 0 "
                       "(tile {}x{}, m {}, n {})",
                       h, w, m, n);
  }
  if (m % h != 0 || n % w != 0) return fmt::format("m and n must be multiples of the tile {}x{}", h, w);
  if (rank % 64 != 0) return fmt::format("rank {} is not a multiple of 64", rank);
  if (k % rank != 0) return fmt::format("k {} is not a multiple of rank {}", k, rank);
  return std::nullopt;
}

// The variant's own checks, on a shape that passed shape_refusal.
std::optional<std::string> variant_refusal(std::uint32_t variant, const PlanShape& p) {
  const std::uint64_t n = p.n, k = p.k, rank = p.rank, h = p.h, w = p.w;
  const std::string_view name = kVariantNames[variant];
  const bool tile_64 = h % 64 == 0 && w % 64 == 0;
  const bool tile_64_128 = in(h, {64, 128}) && in(w, {64, 128});
  // rank/64 counts the 64-wide K steps in a checkpoint. Rank 192 gives 3 and is refused; rank 1024
  // gives 16 and passes.
  const bool pow2_iters = in(rank / 64, {1, 2, 4, 8, 16});
  const bool fragment = p.fragment;
  if (fragment && variant != kTorvexNative) {
    return fmt::format("variant {} cannot compute the 2x64 fragment tiling", name);
  }
  switch (variant) {
    case kAmpere:
    case kAdaV2:
    case kHopper:
      // hopper needs both sides to be multiples of 64, while ampere and ada_v2 also take 16x16.
      if (variant == kHopper ? !tile_64 : !(tile_64 || (h == 16 && w == 16))) {
        return fmt::format("variant {} does not take the tile {}x{}", name, h, w);
      }
      if (!pow2_iters) return fmt::format("variant {} does not take rank {} (rank/64 must be 1, 2, 4, 8 or 16)", name, rank);
      return std::nullopt;
    case kHopperWgmma:
      if (h != 128 || w != 128) return fmt::format("variant {} needs the tile 128x128 (tile {}x{})", name, h, w);
      // n is already a multiple of 128 here, so this test is the same as n % 256 = 0; n 384 gives
      // 3 and is refused.
      if ((n / 128) % 2 != 0) return fmt::format("variant {} needs n % 256 = 0 (n {})", name, n);
      return std::nullopt;
    case kHopperPersistent:
    case kHopperTorvex:
      if (!tile_64_128) return fmt::format("variant {} needs h, w in {{64, 128}} (tile {}x{})", name, h, w);
      if ((n / 128) % 2 != 0) return fmt::format("variant {} needs n % 256 = 0 (n {})", name, n);
      // rank must divide 128 or be a multiple of it, and k must be a multiple of 128. Rank 64
      // passes because 128 % 64 = 0; rank 192 fails both tests.
      if (variant == kHopperTorvex && ((128 % rank != 0 && rank % 128 != 0) || k % 128 != 0)) {
        return fmt::format("variant {} needs rank and k commensurate with 128 (rank {}, k {})", name, rank, k);
      }
      return std::nullopt;
    case kTorvexNative:
      if (!in(rank, {256, 512, 1024})) return fmt::format("variant {} needs rank 256, 512 or 1024 (rank {})", name, rank);
      if (h == 2 && w == 64 && !fragment) {
        return fmt::format("variant {} computes the 2x64 tile only in the fragment tiling of compute capability 9",
                           name);
      }
      if (!fragment && !((h == 16 && w == 16) || tile_64_128)) {
        return fmt::format("variant {} does not take the tile {}x{}", name, h, w);
      }
      return std::nullopt;
    default:
      return fmt::format("unknown K-checkpoint variant {}", variant);
  }
}

}  // namespace

// Returns nullopt when the switch is unset, is invalid UTF-8, is empty after trimming, or is
// "auto". Unrecognised text logs a warning and also falls back to auto. Because the environment is
// read on each call, a change takes effect at the next attempt.
std::optional<std::uint32_t> forced_variant() {
  const char* raw = std::getenv("QUARN_GPU_KCHECKPOINT_VARIANT");
  if (raw == nullptr || !valid_utf8(raw)) return std::nullopt;
  const std::string text = trimmed_lower(raw);
  if (text.empty() || text == "auto") return std::nullopt;
  if (auto choice = parse(text)) return choice;
  warn_unrecognised(text);
  return std::nullopt;
}

// On capability 9, the tiles 16x16, 2x64 and 128x128 get torvex_native and any other tile gets
// hopper. Capability 8.9 gets ada_v2. Every other capability, including 0, 8.0 and majors above 9,
// gets ampere.
std::uint32_t auto_variant(std::uint32_t cc_major, std::uint32_t cc_minor, std::uint64_t h, std::uint64_t w) {
  if (cc_major == 9) {
    const bool native_tile = (h == 16 && w == 16) || (h == 2 && w == 64) || (h == 128 && w == 128);
    return native_tile ? kTorvexNative : kHopper;
  }
  if (cc_major == 8) return cc_minor == 9 ? kAdaV2 : kAmpere;
  return kAmpere;
}

// fragment is true whenever the context's hopper_2x64 value is nonzero.
PlanShape plan_shape(const GpuMinerContext& ctx) {
  return PlanShape{ctx.m(),        ctx.n(),        ctx.k(),
                   ctx.rank(),     ctx.h(),        ctx.w(),
                   ctx.cc_major(), ctx.cc_minor(), ctx.hopper_2x64() != 0,
                   ctx.device().ordinal()};
}

// ampere runs on 8.6 and on any later major; ada_v2 runs only on 8.9; hopper runs on any 9.x. The
// four sm_90a variants run only on exactly 9.0, and an unknown index runs nowhere.
bool runs_on(std::uint32_t variant, std::uint32_t cc_major, std::uint32_t cc_minor) {
  switch (variant) {
    case kAmpere:
      return cc_major > 8 || (cc_major == 8 && cc_minor >= 6);
    case kAdaV2:
      return cc_major == 8 && cc_minor == 9;
    case kHopper:
      return cc_major == 9;
    case kHopperWgmma:
    case kHopperPersistent:
    case kHopperTorvex:
    case kTorvexNative:
      return cc_major == 9 && cc_minor == 0;
    default:
      return false;
  }
}

// The default label covers the four sm_90a variants and any unknown index.
std::string_view architecture(std::uint32_t variant) {
  switch (variant) {
    case kAmpere: return "sm_86 or newer";
    case kAdaV2: return "sm_89";
    case kHopper: return "sm_90";
    default: return "sm_90a";
  }
}

// A forced variant wins here whatever the shape or capability; launch_variant makes the
// corrections.
std::uint32_t select_variant(const PlanShape& plan) {
  if (auto forced = forced_variant()) return *forced;
  return auto_variant(plan.cc_major, plan.cc_minor, plan.h, plan.w);
}

std::uint32_t select_variant(const GpuMinerContext& ctx) { return select_variant(plan_shape(ctx)); }

// Variants other than the four Hopper-specific ones come back unchanged. A Hopper-specific variant
// whose limits fail becomes kHopper: for example, torvex_native with rank 128 becomes hopper. The
// result is not checked against the GPU's capability here.
std::uint32_t demote(std::uint32_t variant, std::uint64_t h, std::uint64_t w, std::uint64_t n, std::uint64_t rank) {
  bool keep = true;
  switch (variant) {
    case kHopperWgmma:
      keep = h == 128 && w == 128;
      break;
    case kHopperPersistent:
    case kHopperTorvex:
      keep = in(h, {64, 128}) && in(w, {64, 128}) && n % 256 == 0;
      break;
    case kTorvexNative:
      keep = in(h, {2, 16, 64, 128}) && in(w, {16, 64, 128}) && n % 256 == 0 && in(rank, {256, 512, 1024});
      break;
    default:
      break;
  }
  return keep ? variant : kHopper;
}

std::uint32_t launch_variant(const PlanShape& plan) {
  std::uint32_t variant = select_variant(plan);
  if (plan.fragment && variant != kTorvexNative) {
    // Only the native back-end folds the 2x64 accumulator fragments.
    if (auto forced = forced_variant()) {
      // This warns once per process, not once per GPU, although the override happens on every
      // call.
      static std::once_flag once;
      std::call_once(once, [&] {
        quarn::log::get("zk_pow::gpu::kcheckpoint_variant")
            ->warn("GPU {}: QUARN_GPU_KCHECKPOINT_VARIANT selects {}, which cannot compute the 2x64 fragment "
                   "tiling; using torvex_native",
                   plan.gpu, kVariantNames[*forced]);
      });
    }
    variant = kTorvexNative;
  }
  // Demotion runs after the fragment override. A fragment plan whose rank is outside 256, 512 and
  // 1024, or whose n % 256 is not 0, ends up on hopper, and variant_refusal then refuses it for
  // the fragment tiling.
  variant = demote(variant, plan.h, plan.w, plan.n, plan.rank);
  // A forced variant built for another GPU generation would fail every
  // attempt at launch; the GPU's own choice mines instead. (A capability of 0
  // is unknown, and auto never picks code the GPU lacks.)
  if (plan.cc_major != 0 && !runs_on(variant, plan.cc_major, plan.cc_minor)) {
    // Only a forced selection is replaced; an auto selection that fails runs_on is kept as it is.
    if (auto forced = forced_variant()) {
      const std::uint32_t own =
          demote(auto_variant(plan.cc_major, plan.cc_minor, plan.h, plan.w), plan.h, plan.w, plan.n, plan.rank);
      warn_wrong_architecture(plan, variant, own);
      variant = own;
    }
  }
  return variant;
}

std::uint32_t launch_variant(const GpuMinerContext& ctx) { return launch_variant(plan_shape(ctx)); }

// nullopt means the fused path can run. The variant is resolved through launch_variant, so this
// call reads the switch again and may log its warnings.
std::optional<std::string> fused_path_refusal(const PlanShape& plan) {
  if (auto reason = shape_refusal(plan)) return reason;
  return variant_refusal(launch_variant(plan), plan);
}

std::optional<std::string> fused_path_refusal(const GpuMinerContext& ctx) {
  return fused_path_refusal(plan_shape(ctx));
}

// Succeeds only for rank 256, 512 or 1024 with m and n multiples of 256. Those are the native
// variant's rank limits together with the n % 256 that demote needs to keep it.
quarn::Result<void> check_fragment_plan(unsigned gpu, std::uint64_t m, std::uint64_t n, std::uint64_t rank) {
  if (in(rank, {256, 512, 1024}) && m % 256 == 0 && n % 256 == 0) return {};
  return quarn::Error::format(
      "GPU {}: the 2x64 fragment tiling of compute capability 9 runs only on the torvex_native K-checkpoint "
      "variant, which supports rank 256, 512 or 1024 with m and n multiples of 256 (got m {}, n {}, rank {})",
      gpu, m, n, rank);
}

}  // namespace zk_pow::gpu::kcheckpoint_variant
