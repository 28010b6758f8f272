/*
 * Emulates a CUDA device in host memory, so the miner's driver-side and runtime-side calls can run
 * without a GPU. Device pointers are host addresses. blocks_ maps each live pointer to its size
 * and to whether it came from mmap, and every allocation, copy and free goes through it under
 * mutex_, with a running byte total held to memory_limit_ and an event log. Kernels come from
 * registered host modules: load_module hands out a heap-held shared_ptr to a module's kernel list,
 * get_function points into that list, and a launch runs the host kernel after checking CUDA's
 * launch limits. Device count and compute capability come from the environment.
 */
#include <zk_pow/gpu/device/cpu_device.hpp>

#include <quarn/log.hpp>
#include <zk_pow/gpu/device/native_entry_points.hpp>

#include "../driver_errors.hpp"
#include "../native_stand_ins.hpp"
#include "cpu_environment.hpp"
#include "host_module.hpp"

#if ZK_POW_GPU_NATIVE_HOST
#include <zk_pow/gpu/native_host.hpp>
#endif

#include <fmt/format.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace zk_pow::gpu::device {
namespace {

namespace de = driver_errors;
namespace rs = runtime_status;

constexpr int kInvalidClusterSize = 912;  // cudaErrorInvalidClusterSize
// Dynamic shared memory a kernel may use without a raised attribute; driver-style launches are
// always held to it.
constexpr std::size_t kDefaultSharedLimit = 48 * 1024;
// Highest dynamic shared memory value that set_function_attribute accepts.
constexpr std::size_t kMaxSharedLimit = 227 * 1024;
// Allocations of this size or more are mmapped; smaller ones come from aligned_alloc.
constexpr std::size_t kMappedThreshold = 64 * 1024;
// aligned_alloc requires the size to be a multiple of the alignment, hence the rounding in
// allocate_host.
constexpr std::size_t kSmallAlignment = 256;

// Per-thread error for the runtime-side calls, in the manner of the CUDA runtime;
// last_runtime_error reads it and resets it.
thread_local int t_last_runtime_error = rs::success;

// The launch limits every CUDA device of the supported generations enforces.
bool valid_geometry(Dim3 grid, Dim3 block) {
  // Any zero dimension is rejected; grid.x has no cap, while grid y and z stop at 65535.
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) return false;
  if (grid.y > 65535 || grid.z > 65535) return false;
  if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
  // Widened to 64 bits so the thread product cannot wrap; e.g. 32x32x1 = 1024 passes and 32x32x2
  // fails.
  return std::uint64_t{block.x} * block.y * block.z <= 1024;
}

const HostKernel* as_host_kernel(RuntimeKernel kernel) { return static_cast<const HostKernel*>(kernel); }

void* allocate_host(std::size_t bytes, bool& mapped) {
  // mapped tells release_host which call undoes the allocation.
  mapped = bytes >= kMappedThreshold;
  if (mapped) {
    // Anonymous pages arrive zeroed and are only touched when used, so large
    // emulated buffers cost what the kernels actually write.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // E.g. 1000 bytes round up to 1024, and the whole rounded block is zeroed to match zeroed device
  // memory.
  std::size_t rounded = (bytes + kSmallAlignment - 1) / kSmallAlignment * kSmallAlignment;
  void* p = std::aligned_alloc(kSmallAlignment, rounded);
  if (p != nullptr) std::memset(p, 0, rounded);
  return p;
}

void release_host(void* p, std::size_t bytes, bool mapped) {
  if (mapped) {
    ::munmap(p, bytes);
  } else {
    std::free(p);
  }
}

}  // namespace

// Starts with no memory limit and with the module "all" registered, so load_module("all") works at
// once.
CpuDevice::CpuDevice() : memory_limit_(std::numeric_limits<std::size_t>::max()) {
  register_module("all", cpu::all_kernels_host_module());
}

CpuDevice::~CpuDevice() {
  // Buffers a caller never freed go with the device, as with a destroyed context.
  for (auto& [ptr, block] : blocks_) release_host(reinterpret_cast<void*>(ptr), block.bytes, block.mapped);
}

void CpuDevice::register_module(const std::string& name, std::vector<HostKernel> kernels) {
  std::lock_guard lock(mutex_);
  // Replacing a name installs a new list. Modules loaded earlier keep the old list alive through
  // their own shared_ptr, so their Function pointers stay valid.
  modules_[name] = std::make_shared<const KernelList>(std::move(kernels));
}

void CpuDevice::unregister_module(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Modules that are already loaded are unaffected, for the same reason.
  modules_.erase(name);
}

void CpuDevice::set_memory_limit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Only later allocations are checked against the new limit.
  memory_limit_ = bytes;
}

std::size_t CpuDevice::live_allocations() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

std::size_t CpuDevice::live_bytes() const {
  std::lock_guard lock(mutex_);
  return live_bytes_;
}

std::vector<MemoryEvent> CpuDevice::memory_log() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock.
  return log_;
}

// ---- driver side ----

quarn::Result<unsigned> CpuDevice::device_count() { return cpu::device_count_from_environment(); }

// A context is just the ordinal; nothing is retained, so release_primary_context has nothing to
// do.
quarn::Result<ContextHandle> CpuDevice::open_primary_context(unsigned ordinal) {
  QUARN_TRY(unsigned count, device_count());
  if (count == 0) return de::error(de::no_device);
  if (ordinal >= count) return de::error(de::invalid_device);
  return ContextHandle{ordinal, nullptr, nullptr};
}

void CpuDevice::release_primary_context(const ContextHandle&) {}

quarn::Result<bool> CpuDevice::supports_memory_pools(unsigned ordinal) {
  QUARN_TRY(unsigned count, device_count());
  if (ordinal >= count) return de::error(de::invalid_device);
  // True for any existing ordinal.
  return true;
}

// The allocation kind and the stream are ignored; the memory is ready when the call returns.
quarn::Result<DevicePtr> CpuDevice::allocate_zeroed(std::size_t bytes, Allocation, Stream) {
  if (bytes == 0) return de::error(de::invalid_value);
  std::lock_guard lock(mutex_);
  // Written as live_bytes_ > limit - bytes so the sum cannot overflow; e.g. limit 1000, live 900
  // and bytes 200 fail because 900 > 800.
  if (bytes > memory_limit_ || live_bytes_ > memory_limit_ - bytes) return de::error(de::out_of_memory);
  bool mapped = false;
  void* p = allocate_host(bytes, mapped);
  if (p == nullptr) return de::error(de::out_of_memory);
  auto ptr = reinterpret_cast<DevicePtr>(p);
  // Keyed by address in an ordered map, so check_range can find the block that contains any
  // pointer.
  blocks_.emplace(ptr, Block{bytes, mapped});
  live_bytes_ += bytes;
  log_.push_back({MemoryEvent::allocate, ptr, bytes});
  return ptr;
}

// Only a block's exact start address is accepted; an interior or unknown pointer returns
// invalid_value and changes nothing.
quarn::Result<void> CpuDevice::free(DevicePtr ptr, Allocation, Stream) {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(ptr);
  if (it == blocks_.end()) return de::error(de::invalid_value);
  release_host(reinterpret_cast<void*>(ptr), it->second.bytes, it->second.mapped);
  live_bytes_ -= it->second.bytes;
  log_.push_back({MemoryEvent::free, ptr, it->second.bytes});
  blocks_.erase(it);
  return {};
}

// Callers hold mutex_. upper_bound finds the first block that starts after ptr, so the block
// before it is the only one that could contain ptr.
quarn::Result<void> CpuDevice::check_range(DevicePtr ptr, std::size_t bytes) const {
  auto it = blocks_.upper_bound(ptr);
  if (it == blocks_.begin()) return de::error(de::invalid_value);
  --it;
  std::size_t offset = ptr - it->first;
  // The range must lie wholly inside one block; e.g. a 100-byte block with ptr at base+90 and 20
  // bytes fails because 20 > 10. The subtraction form cannot overflow.
  if (offset >= it->second.bytes || bytes > it->second.bytes - offset) return de::error(de::invalid_value);
  return {};
}

quarn::Result<void> CpuDevice::copy_to_device(DevicePtr dst, const void* src, std::size_t bytes) {
  // A zero-byte copy succeeds without checking the pointer.
  if (bytes == 0) return {};
  std::lock_guard lock(mutex_);
  QUARN_TRY_VOID(check_range(dst, bytes));
  std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
  return {};
}

quarn::Result<void> CpuDevice::copy_to_host(void* dst, DevicePtr src, std::size_t bytes) {
  if (bytes == 0) return {};
  std::lock_guard lock(mutex_);
  QUARN_TRY_VOID(check_range(src, bytes));
  std::memcpy(dst, reinterpret_cast<const void*>(src), bytes);
  return {};
}

// The PTX text is ignored; the name alone picks a registered module.
quarn::Result<Module> CpuDevice::load_module(std::string_view name, const std::string&) {
  std::lock_guard lock(mutex_);
  auto it = modules_.find(std::string(name));
  // The closest driver answer to an image the device cannot load.
  if (it == modules_.end()) return de::error(de::invalid_image);
  // The Module owns a heap-held shared_ptr copy, which keeps the kernel list alive until
  // unload_module deletes it.
  return Module{new std::shared_ptr<const KernelList>(it->second)};
}

void CpuDevice::unload_module(Module module) { delete static_cast<std::shared_ptr<const KernelList>*>(module.raw); }

quarn::Result<Function> CpuDevice::get_function(Module module, const std::string& name) {
  if (module.raw == nullptr) return de::error(de::invalid_handle);
  // The Function returned points into this list, so it is usable only while the Module stays
  // loaded.
  const auto& kernels = **static_cast<std::shared_ptr<const KernelList>*>(module.raw);
  for (const HostKernel& k : kernels) {
    if (k.name == name) return Function{const_cast<HostKernel*>(&k)};
  }
  return de::error(de::not_found);
}

// Driver-style launch: a null handle, bad geometry or shared memory over the default limit fails
// before the kernel runs. Limits raised through set_function_attribute do not apply on this path.
quarn::Result<void> CpuDevice::launch(Function function, Dim3 grid, Dim3 block, unsigned shared_bytes, Stream,
                                      void** args) {
  if (function.raw == nullptr) return de::error(de::invalid_handle);
  if (!valid_geometry(grid, block) || shared_bytes > kDefaultSharedLimit) return de::error(de::invalid_value);
  const HostKernel& kernel = *static_cast<const HostKernel*>(function.raw);
  auto done = kernel.launch(grid, block, shared_bytes, args);
  if (!done.ok()) {
    quarn::log::get("zk_pow::gpu::device::cpu")
        ->error("launch of {} failed: {}", kernel.name, done.error().joined());
    // The kernel's own error is kept and wrapped with the driver's launch-failed name.
    return std::move(done).error().context(de::name(de::launch_failed));
  }
  return {};
}

std::string CpuDevice::error_name(int driver_code) { return de::name(driver_code); }

// Reports exactly the required version, so driver version checks pass on the emulation.
quarn::Result<int> CpuDevice::driver_version() { return kRequiredDriverVersion; }

quarn::Result<std::string> CpuDevice::device_name(unsigned ordinal) {
  QUARN_TRY(unsigned count, device_count());
  if (ordinal >= count) return de::error(de::invalid_device);
  return fmt::format("cpu device {}", ordinal);
}

quarn::Result<ComputeCapability> CpuDevice::query_compute_capability(unsigned ordinal) {
  QUARN_TRY(unsigned count, device_count());
  if (ordinal >= count) return de::error(de::invalid_device);
  auto cc = cpu::compute_capability_from_environment();
  // Unlike the runtime-side compute_capability, which returns false, this reports an error when
  // the variable is unset or malformed.
  if (!cc) return quarn::Error("QUARN_CPU_CC is not set to a compute capability (\"major.minor\")");
  return ComputeCapability{cc->major, cc->minor};
}

quarn::Result<MemoryInfo> CpuDevice::memory_info(unsigned ordinal) {
  QUARN_TRY(unsigned count, device_count());
  if (ordinal >= count) return de::error(de::invalid_device);
  std::lock_guard lock(mutex_);
  // Free memory is the room left under the limit; with no limit set it is close to the size_t
  // maximum.
  return MemoryInfo{memory_limit_ - live_bytes_, memory_limit_};
}

// ---- runtime side ----

bool CpuDevice::compute_capability(int ordinal, int* major, int* minor) {
  auto count = device_count();
  // A bad QUARN_CPU_DEVICES, an invalid ordinal or an unset capability all return false without
  // touching the outputs.
  if (!count.ok() || ordinal < 0 || static_cast<unsigned>(ordinal) >= *count) return false;
  auto cc = cpu::compute_capability_from_environment();
  if (!cc) return false;
  if (major != nullptr) *major = cc->major;
  if (minor != nullptr) *minor = cc->minor;
  return true;
}

int CpuDevice::device_attribute(int* value, DeviceAttribute attribute, int ordinal) {
  auto count = device_count();
  // Checked in the runtime's order: no device first, then the ordinal, then the attribute.
  if (!count.ok() || *count == 0) return record_runtime_status(rs::no_device);
  if (ordinal < 0 || static_cast<unsigned>(ordinal) >= *count) return record_runtime_status(rs::invalid_device);
  switch (attribute) {
    case DeviceAttribute::multiprocessor_count:
      *value = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
      return rs::success;
    case DeviceAttribute::compute_capability_major:
    case DeviceAttribute::compute_capability_minor: {
      auto cc = cpu::compute_capability_from_environment();
      if (!cc) return record_runtime_status(rs::invalid_value);
      *value = attribute == DeviceAttribute::compute_capability_major ? cc->major : cc->minor;
      return rs::success;
    }
  }
  return record_runtime_status(rs::invalid_value);
}

int CpuDevice::set_function_attribute(RuntimeKernel kernel, FunctionAttribute attribute, int value) {
  if (kernel == nullptr) return record_runtime_status(rs::invalid_device_function);
  std::lock_guard lock(mutex_);
  // Creates an entry for the kernel on first use; later calls update that same entry.
  FunctionLimits& limits = function_limits_[kernel];
  switch (attribute) {
    case FunctionAttribute::max_dynamic_shared_memory:
      // Values from 0 up to 227 KiB are accepted.
      if (value < 0 || static_cast<std::size_t>(value) > kMaxSharedLimit) return record_runtime_status(rs::invalid_value);
      limits.max_dynamic_shared = value;
      return rs::success;
    case FunctionAttribute::non_portable_cluster_size_allowed:
      limits.non_portable_clusters = value != 0;
      return rs::success;
  }
  return record_runtime_status(rs::invalid_value);
}

int CpuDevice::max_active_blocks_per_multiprocessor(int* blocks, RuntimeKernel kernel, int block_size,
                                                    std::size_t shared_bytes) {
  if (kernel == nullptr) return record_runtime_status(rs::invalid_device_function);
  if (block_size <= 0 || block_size > 1024 || shared_bytes > kMaxSharedLimit) {
    return record_runtime_status(rs::invalid_value);
  }
  // The emulation runs one block per worker at a time.
  *blocks = 1;
  return rs::success;
}

int CpuDevice::launch_kernel(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes, Stream stream,
                             void** args) {
  // Forwards with a default cluster, so both launch paths share the same checks.
  return launch_kernel_with_cluster(kernel, grid, block, shared_bytes, stream, Dim3{}, args);
}

int CpuDevice::launch_kernel_with_cluster(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes,
                                          Stream, Dim3 cluster, void** args) {
  if (kernel == nullptr) return record_runtime_status(rs::invalid_device_function);
  if (!valid_geometry(grid, block)) return record_runtime_status(rs::invalid_configuration);
  // Without a set attribute a kernel gets the 48 KiB default; once one is set, that value replaces
  // the default, even when it is lower.
  std::size_t shared_limit = kDefaultSharedLimit;
  {
    std::lock_guard lock(mutex_);
    auto it = function_limits_.find(kernel);
    if (it != function_limits_.end()) shared_limit = static_cast<std::size_t>(it->second.max_dynamic_shared);
  }
  if (shared_bytes > shared_limit) return record_runtime_status(rs::invalid_value);
  // Each grid dimension must be a whole number of clusters; e.g. grid.x 6 with cluster.x 4 fails.
  // Clusters are only checked here, not emulated.
  if (cluster.x == 0 || cluster.y == 0 || cluster.z == 0 || grid.x % cluster.x != 0 || grid.y % cluster.y != 0 ||
      grid.z % cluster.z != 0) {
    return record_runtime_status(kInvalidClusterSize);
  }
  const HostKernel& host = *as_host_kernel(kernel);
  // The kernel has finished when this returns, so the stream is ignored.
  auto done = host.launch(grid, block, shared_bytes, args);
  if (!done.ok()) {
    quarn::log::get("zk_pow::gpu::device::cpu")
        ->error("launch of {} failed: {}", host.name, done.error().joined());
    return record_runtime_status(rs::launch_failure);
  }
  return rs::success;
}

int CpuDevice::record_runtime_status(int status) {
  // Success never clears the stored error; only last_runtime_error does.
  if (status != rs::success) t_last_runtime_error = status;
  return status;
}

// Returns the stored error and resets it to success, like cudaGetLastError.
int CpuDevice::last_runtime_error() { return std::exchange(t_last_runtime_error, rs::success); }

// The texts mirror the CUDA runtime's messages for the codes this emulation returns.
std::string CpuDevice::runtime_error_string(int status) {
  switch (status) {
    case rs::success: return "no error";
    case rs::invalid_value: return "invalid argument";
    case rs::memory_allocation: return "out of memory";
    case rs::invalid_configuration: return "invalid configuration argument";
    case rs::insufficient_driver: return "CUDA driver version is insufficient for CUDA runtime version";
    case rs::invalid_device_function: return "invalid device function";
    case rs::no_device: return "no CUDA-capable device is detected";
    case rs::invalid_device: return "invalid device ordinal";
    case rs::launch_failure: return "unspecified launch failure";
    case kInvalidClusterSize: return "invalid cluster size";
    default: return "unrecognized error code";
  }
}

// Native entry points run on the host only in builds with ZK_POW_GPU_NATIVE_HOST; otherwise the
// entry points that report natives unavailable on the cpu device are returned.
const NativeEntryPoints& CpuDevice::natives() const {
#if ZK_POW_GPU_NATIVE_HOST
  return native_host::entry_points();
#else
  return natives_unavailable_on_cpu();
#endif
}

}  // namespace zk_pow::gpu::device
