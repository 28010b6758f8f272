/*
 * Binds to the GPU management library at run time with dlopen, so the miner builds and runs
 * without it. load resolves each needed function into an Api table and calls the library's init. A
 * failure at any step fills why_not, closes the handle and returns null. An Nvml instance owns the
 * handle and calls the library's shutdown and closes it when the last shared owner goes. sample
 * finds a device and fills each Telemetry field only when its function was resolved and returned
 * success.
 */
#include "kel_quarn_miner/monitor/nvml.hpp"

#include <dlfcn.h>

#include <cstring>

namespace kel_quarn_miner::monitor {
namespace {

// The few management-library declarations used here, as the library's C ABI
// defines them (return code 0 is success; handles are opaque pointers).
using nvmlReturn_t = int;
using nvmlDevice_t = struct nvmlDevice_st*;
constexpr nvmlReturn_t kSuccess = 0;
constexpr int kTemperatureGpu = 0;  // NVML_TEMPERATURE_GPU
constexpr int kClockSm = 1;         // NVML_CLOCK_SM
constexpr int kClockMem = 2;        // NVML_CLOCK_MEM

// Passed by pointer to the library's memory query, so its field order and widths must match the
// library's own struct.
struct NvmlMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

// Filled by the library's PCI query; the layout must match the library's struct byte for byte or
// bus_id would be read from the wrong offset.
struct NvmlPciInfo {  // nvmlPciInfo_t
  char bus_id_legacy[16];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  unsigned int pci_device_id;
  unsigned int pci_subsystem_id;
  char bus_id[32];
};

}  // namespace

// Each pointer stays null when its symbol is missing; only init and by_index are required, and
// every other call is guarded by a null check in sample.
struct Nvml::Api {
  void* library = nullptr;
  nvmlReturn_t (*init)() = nullptr;
  nvmlReturn_t (*shutdown)() = nullptr;
  nvmlReturn_t (*by_index)(unsigned, nvmlDevice_t*) = nullptr;
  nvmlReturn_t (*by_pci)(const char*, nvmlDevice_t*) = nullptr;
  nvmlReturn_t (*temperature)(nvmlDevice_t, int, unsigned*) = nullptr;
  nvmlReturn_t (*power)(nvmlDevice_t, unsigned*) = nullptr;
  nvmlReturn_t (*power_limit)(nvmlDevice_t, unsigned*) = nullptr;
  nvmlReturn_t (*fan)(nvmlDevice_t, unsigned*) = nullptr;
  nvmlReturn_t (*clock)(nvmlDevice_t, int, unsigned*) = nullptr;
  nvmlReturn_t (*memory)(nvmlDevice_t, NvmlMemory*) = nullptr;
  nvmlReturn_t (*pci)(nvmlDevice_t, NvmlPciInfo*) = nullptr;
};

std::shared_ptr<Nvml> Nvml::load(std::string& why_not, const std::string& library) {
  auto api = std::make_unique<Api>();
  // RTLD_NOW resolves the library's symbols at load so a broken library fails here; RTLD_LOCAL
  // keeps its symbols out of the global namespace.
  api->library = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (api->library == nullptr) {
    const char* e = ::dlerror();
    why_not = std::string(library) + " not loadable: " + (e != nullptr ? e : "not found");
    return nullptr;
  }
  // The target pointer type is deduced from the field passed in, so one lambda serves every
  // signature; a missing symbol stores nullptr.
  auto get = [&](const char* symbol, auto& out) {
    out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(::dlsym(api->library, symbol));
  };
  get("nvmlInit_v2", api->init);
  get("nvmlShutdown", api->shutdown);
  get("nvmlDeviceGetHandleByIndex_v2", api->by_index);
  get("nvmlDeviceGetHandleByPciBusId_v2", api->by_pci);
  get("nvmlDeviceGetTemperature", api->temperature);
  get("nvmlDeviceGetPowerUsage", api->power);
  get("nvmlDeviceGetEnforcedPowerLimit", api->power_limit);
  get("nvmlDeviceGetFanSpeed", api->fan);
  get("nvmlDeviceGetClockInfo", api->clock);
  get("nvmlDeviceGetMemoryInfo", api->memory);
  get("nvmlDeviceGetPciInfo_v3", api->pci);
  if (api->init == nullptr || api->by_index == nullptr) {
    why_not = library + " lacks nvmlInit_v2 or nvmlDeviceGetHandleByIndex_v2";
    ::dlclose(api->library);
    return nullptr;
  }
  if (const nvmlReturn_t rc = api->init(); rc != kSuccess) {
    why_not = library + ": nvmlInit_v2 returned " + std::to_string(rc);
    ::dlclose(api->library);
    return nullptr;
  }
  // Returned as shared ownership so the sampler and any temperature reader keep the library
  // loaded; the destructor runs when the last holder releases it.
  return std::shared_ptr<Nvml>(new Nvml(std::move(api)));
}

Nvml::Nvml(std::unique_ptr<Api> api) : api_(std::move(api)) {}

Nvml::~Nvml() {
  if (api_->shutdown != nullptr) api_->shutdown();
  ::dlclose(api_->library);
}

Telemetry Nvml::sample(const std::optional<std::string>& pci_bus_id, unsigned index) const {
  Telemetry t;
  const Api& a = *api_;
  nvmlDevice_t device = nullptr;
  // The bus-id lookup is preferred when a bus id is given and the function exists; if that lookup
  // fails there is no retry by index.
  const bool found = pci_bus_id && a.by_pci != nullptr ? a.by_pci(pci_bus_id->c_str(), &device) == kSuccess
                                                       : a.by_index(index, &device) == kSuccess;
  // available stays false and every field stays empty when no handle is found.
  if (!found) return t;
  t.available = true;
  // value is reused across queries; each field is assigned only when its own query succeeds, so a
  // failed query never leaves a stale value in the result.
  unsigned value = 0;
  if (a.temperature != nullptr && a.temperature(device, kTemperatureGpu, &value) == kSuccess) t.temperature_c = value;
  // The library reports milliwatts, e.g. 215000 → 215.0 W; the power limit uses the same unit.
  if (a.power != nullptr && a.power(device, &value) == kSuccess) t.power_w = value / 1000.0;
  if (a.power_limit != nullptr && a.power_limit(device, &value) == kSuccess) t.power_limit_w = value / 1000.0;
  if (a.fan != nullptr && a.fan(device, &value) == kSuccess) t.fan_percent = value;
  if (a.clock != nullptr && a.clock(device, kClockSm, &value) == kSuccess) t.sm_clock_mhz = value;
  if (a.clock != nullptr && a.clock(device, kClockMem, &value) == kSuccess) t.memory_clock_mhz = value;
  NvmlMemory memory{};
  if (a.memory != nullptr && a.memory(device, &memory) == kSuccess) {
    t.memory_used_bytes = memory.used;
    t.memory_total_bytes = memory.total;
  }
  NvmlPciInfo pci{};
  if (a.pci != nullptr && a.pci(device, &pci) == kSuccess) {
    // strnlen bounds the length to the 32-byte field, so a bus id without a terminating NUL still
    // yields at most 32 characters.
    t.pci_bus_id = std::string(pci.bus_id, strnlen(pci.bus_id, sizeof pci.bus_id));
  }
  return t;
}

}  // namespace kel_quarn_miner::monitor
