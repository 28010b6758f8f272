#include "kel_quarn_miner/monitor/device_info.hpp"

#include <zk_pow/gpu/device/device.hpp>
#include <zk_pow/gpu/kcheckpoint_variant.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace kel_quarn_miner::monitor {
namespace {

namespace kv = zk_pow::gpu::kcheckpoint_variant;

// The PCI bus id, which the device interface does not carry, straight from the
// driver: it is how a CUDA ordinal is found in the management library, whose
// numbering can differ.
// Only a driver the device interface has already loaded is asked.
std::optional<std::string> pci_bus_id(unsigned ordinal) {
  using GetDevice = int (*)(int*, int);
  using GetBusId = int (*)(char*, int, int);
  static const std::pair<GetDevice, GetBusId> calls = []() -> std::pair<GetDevice, GetBusId> {
    void* lib = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (lib == nullptr) return {nullptr, nullptr};
    return {reinterpret_cast<GetDevice>(::dlsym(lib, "cuDeviceGet")),
            reinterpret_cast<GetBusId>(::dlsym(lib, "cuDeviceGetPCIBusId"))};
  }();
  int device = 0;
  char bus[64] = {};
  if (calls.first == nullptr || calls.second == nullptr || calls.first(&device, static_cast<int>(ordinal)) != 0 ||
      calls.second(bus, sizeof bus - 1, device) != 0) {
    return std::nullopt;
  }
  return std::string(bus);
}

std::uint64_t host_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

}  // namespace

DeviceIdentity identify(zk_pow::gpu::device::Device& device, unsigned ordinal) {
  DeviceIdentity id;
  auto name = device.device_name(ordinal);
  id.name = name ? *name : fmt::format("device {}", ordinal);
  if (const auto memory = device.memory_info(ordinal)) {
    // An emulated device without a memory limit reports no size of its own: it has the host's.
    if (memory->total != std::numeric_limits<std::size_t>::max()) {
      id.memory_bytes = memory->total;
    } else if (const auto host = host_memory_bytes()) {
      id.memory_bytes = host;
    }
  }
  if (device.backend() == "cuda") id.pci_bus_id = pci_bus_id(ordinal);
  return id;
}

KernelPath kernel_path(const config::MatmulShape& s, bool switch_on) {
  KernelPath path;
  path.tile = fmt::format("{}x{}", s.h, s.w);
  kv::PlanShape plan;
  plan.m = s.m;
  plan.n = s.n;
  plan.k = s.k;
  plan.rank = s.noise_rank;
  plan.h = s.h;
  plan.w = s.w;
  plan.cc_major = s.cc_major > 0 ? static_cast<std::uint32_t>(s.cc_major) : 0;
  plan.cc_minor = s.cc_minor > 0 ? static_cast<std::uint32_t>(s.cc_minor) : 0;
  plan.fragment = s.cc_major == 9 && s.h == 2 && s.w == 64;
  auto name = [](std::uint32_t i) {
    return i < kv::kVariantNames.size() ? std::string(kv::kVariantNames[i]) : std::to_string(i);
  };
  const auto forced = kv::forced_variant();
  const bool known_cc = plan.cc_major != 0;
  // A forced choice whose code is not for this architecture gives way to the GPU's own.
  const bool forced_foreign = forced && known_cc && !kv::runs_on(*forced, plan.cc_major, plan.cc_minor);
  const std::uint32_t first = plan.fragment ? kv::kTorvexNative
                              : forced && !forced_foreign
                                  ? *forced
                                  : kv::auto_variant(plan.cc_major, plan.cc_minor, plan.h, plan.w);
  const std::uint32_t v = kv::launch_variant(plan);
  const std::string demoted = first != v ? fmt::format("{} demoted to {}", name(first), name(v)) : "";
  // The fragment tiling has no per-checkpoint product: the fused one always runs.
  if (!plan.fragment && !switch_on) {
    path.per_checkpoint_reason = "QUARN_GPU_KCHECKPOINT is not set";
  } else if (const auto refusal = kv::fused_path_refusal(plan)) {
    path.per_checkpoint_reason = demoted.empty() ? *refusal : demoted + "; " + *refusal;
  } else {
    path.variant = name(v);
    if (plan.fragment) {
      path.variant_reason = "only torvex_native computes the 2x64 fragment tiling";
    } else if (!demoted.empty()) {
      path.variant_reason = demoted + ": it cannot run this tile and shape";
    } else if (forced_foreign) {
      path.variant_reason = fmt::format("QUARN_GPU_KCHECKPOINT_VARIANT={} carries {} code only; the GPU's own choice",
                                        name(*forced), kv::architecture(*forced));
    } else if (forced) {
      path.variant_reason = "forced by QUARN_GPU_KCHECKPOINT_VARIANT";
    } else {
      const std::string cc = plan.cc_major == 0 ? std::string("an unknown compute capability")
                                                : fmt::format("compute capability {}.{}", plan.cc_major, plan.cc_minor);
      path.variant_reason = fmt::format("chosen for {} and the {} tile", cc, path.tile);
    }
  }
  return path;
}

}  // namespace kel_quarn_miner::monitor
