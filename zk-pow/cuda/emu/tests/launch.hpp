#pragma once
// Runs a kernel of a test over a grid and turns a failure into a readable
// GoogleTest message.

#include <quarn_cuda/platform.cuh>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

namespace quarn_cuda::emu::testing {

template <class... Params, class... Args>
quarn::Result<void> launch(const char* name, dim3 grid, dim3 block, std::size_t smem, void (*kernel)(Params...),
                           Args&&... args) {
  return run_grid(name, grid, block, smem, [&] { kernel(args...); });
}

inline ::testing::AssertionResult succeeded(const quarn::Result<void>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().joined();
}

}  // namespace quarn_cuda::emu::testing
