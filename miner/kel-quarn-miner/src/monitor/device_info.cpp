#include "kel_quarn_miner/monitor/device_info.hpp"

#include <zk_pow/gpu/device/device.hpp>
#include <zk_pow/gpu/kcheckpoint_variant.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>

namespace kel_quarn_miner::monitor {
namespace {

namespace kv = zk_pow::gpu::kcheckpoint_variant;

// The driver calls a listing needs, resolved on their own so that nothing
// here depends on how the mining pipeline loads the driver.
struct DriverQueries {
  int (*init)(unsigned) = nullptr;
  int (*get)(int*, int) = nullptr;
  int (*name)(char*, int, int) = nullptr;
  int (*total_mem)(std::size_t*, int) = nullptr;
  int (*bus_id)(char*, int, int) = nullptr;
  bool ok = false;
};

const DriverQueries& driver_queries() {
  static const DriverQueries q = [] {
    DriverQueries d;
    void* lib = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return d;
    d.init = reinterpret_cast<decltype(d.init)>(::dlsym(lib, "cuInit"));
    d.get = reinterpret_cast<decltype(d.get)>(::dlsym(lib, "cuDeviceGet"));
    d.name = reinterpret_cast<decltype(d.name)>(::dlsym(lib, "cuDeviceGetName"));
    d.total_mem = reinterpret_cast<decltype(d.total_mem)>(::dlsym(lib, "cuDeviceTotalMem_v2"));
    d.bus_id = reinterpret_cast<decltype(d.bus_id)>(::dlsym(lib, "cuDeviceGetPCIBusId"));
    d.ok = d.init != nullptr && d.get != nullptr && d.init(0) == 0;
    return d;
  }();
  return q;
}

std::uint64_t host_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

}  // namespace

DeviceIdentity identify(zk_pow::gpu::device::Device& device, unsigned ordinal) {
  DeviceIdentity id;
  if (device.backend() != "cuda") {
    id.name = "cpu (emulated CUDA device)";
    if (const auto bytes = host_memory_bytes()) id.memory_bytes = bytes;
    return id;
  }
  id.name = fmt::format("CUDA device {}", ordinal);
  const DriverQueries& q = driver_queries();
  int handle = 0;
  if (!q.ok || q.get(&handle, static_cast<int>(ordinal)) != 0) return id;
  char text[256] = {};
  if (q.name != nullptr && q.name(text, sizeof text - 1, handle) == 0) id.name = text;
  std::size_t bytes = 0;
  if (q.total_mem != nullptr && q.total_mem(&bytes, handle) == 0) id.memory_bytes = bytes;
  char bus[64] = {};
  if (q.bus_id != nullptr && q.bus_id(bus, sizeof bus - 1, handle) == 0) id.pci_bus_id = bus;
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
  const std::uint32_t v = kv::launch_variant(plan);
  const std::uint32_t first = plan.fragment ? kv::kTorvexNative : forced.value_or(kv::select_variant(plan));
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
    } else if (forced) {
      path.variant_reason = "forced by QUARN_GPU_KCHECKPOINT_VARIANT";
    } else {
      path.variant_reason = fmt::format("chosen for compute capability {}.{} and the {} tile", plan.cc_major,
                                        plan.cc_minor, path.tile);
    }
  }
  return path;
}

}  // namespace kel_quarn_miner::monitor
