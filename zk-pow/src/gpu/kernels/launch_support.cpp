/*
 * Implements the helpers that every launcher shares: environment presence tests, short-lived
 * device copies of host bytes, errors for failed native calls, secure random seeds, and the
 * publishing of A's root together with the attempt key derived from it.
 */
#include "launch_support.hpp"

#include <quarn_blake3/hasher.hpp>

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zk_pow::gpu::kernels::support {

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

quarn::Result<TemporaryCopy> TemporaryCopy::upload(GpuMinerContext& ctx, std::span<const std::uint8_t> bytes) {
  // The copy owns the allocation before the upload starts, so a failed copy still frees it through
  // the destructor.
  QUARN_TRY(device::DevicePtr p, ctx.device().allocate_zeroed(bytes.size()));
  TemporaryCopy copy(ctx, p);
  QUARN_TRY_VOID(ctx.device().copy_to_device(p, bytes.data(), bytes.size()));
  return copy;
}

TemporaryCopy::~TemporaryCopy() {
  // A failed free leaves 32 bytes behind; the launch it served has been enqueued.
  if (ptr_ != 0) (void)ctx_->device().free(ptr_);
}

quarn::Error native_failure(GpuMinerContext& ctx, std::string message) {
  // Synchronizing surfaces any earlier device error; when there is one, it becomes the error and
  // the message is added as its context.
  auto synced = ctx.device().synchronize();
  if (!synced.ok()) return std::move(synced).error().context(std::move(message));
  return quarn::Error(std::move(message));
}

std::uint32_t random_u32() {
  std::uint32_t value = 0;
  // RAND_bytes returns 1 only on success. Any other result throws rather than handing out a
  // predictable seed.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    throw std::runtime_error("the system's secure random generator failed");
  }
  return value;
}

quarn::Result<void> commit_a_root(GpuMinerContext& ctx, const Bytes32& root) {
  const auto& buffers = ctx.buffers();
  // The root is uploaded first. The attempt key is hashed on the host from b_seed followed by the
  // root and uploaded after it.
  QUARN_TRY_VOID(ctx.device().copy_to_device(buffers.a_root.ptr, root.data(), root.size()));
  std::array<std::uint8_t, 64> message{};
  std::memcpy(message.data(), ctx.job().b_seed.data(), 32);
  std::memcpy(message.data() + 32, root.data(), 32);
  const Bytes32 attempt_key = quarn_blake3::blake3_digest(message);
  return ctx.device().copy_to_device(buffers.attempt_key.ptr, attempt_key.data(), attempt_key.size());
}

}  // namespace zk_pow::gpu::kernels::support
