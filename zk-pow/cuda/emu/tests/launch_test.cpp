// A module's table of kernels: names bound to launchers that take their
// arguments as cuLaunchKernel does (an array of pointers to the values).

#include "launch.hpp"
#include "probe_kernels.hpp"

#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

namespace {

using quarn_cuda::emu::KernelEntry;
using quarn_cuda::emu::testing::succeeded;

// Exercises the probe module's kernel table through KernelEntry::launch, whose args array holds
// one pointer per kernel parameter, as cuLaunchKernel takes them. find_kernel scans
// probe_kernel_table linearly and returns nullptr when no entry has the name.
const KernelEntry* find_kernel(std::string_view name) {
  for (const KernelEntry& e : probe_kernel_table()) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

TEST(KernelTable, NamesTheModuleKernels) {
  std::vector<std::string_view> names;
  for (const KernelEntry& e : probe_kernel_table()) names.emplace_back(e.name);
  // Vector equality also fixes the order of the entries.
  EXPECT_EQ(names, (std::vector<std::string_view>{"probe_mma_kernel", "probe_ldmatrix_kernel", "probe_sum_kernel",
                                                  "probe_params_kernel"}));
  EXPECT_EQ(find_kernel("absent_kernel"), nullptr);
}

TEST(KernelTable, ThunkPassesEveryParameterByValue) {
  const KernelEntry* k = find_kernel("probe_params_kernel");
  ASSERT_NE(k, nullptr);
  std::uint64_t out[5] = {};
  std::uint64_t* out_ptr = out;
  int a = -5;
  unsigned char b = 200;
  unsigned long long c = 0x123456789abcdef0ull;
  const int d_value = 77;
  const int* d = &d_value;
  ProbeRecord e{1, 20, 300, 4000};
  // Each element addresses the argument's own storage, so pointer parameters such as out and d are
  // given as addresses of pointer variables.
  void* args[] = {&out_ptr, &a, &b, &c, &d, &e};
  ASSERT_TRUE(succeeded(k->launch(dim3(2), dim3(8), 0, args)));
  EXPECT_EQ(out[0], static_cast<std::uint64_t>(-5));
  EXPECT_EQ(out[1], 200u);
  EXPECT_EQ(out[2], 0x123456789abcdef0ull);
  EXPECT_EQ(out[3], 77u);
  // 4321 is the sum of e's four fields, 1 + 20 + 300 + 4000.
  EXPECT_EQ(out[4], 4321u);
}

TEST(KernelTable, ThunkLaunchesWithDynamicSharedMemory) {
  const KernelEntry* k = find_kernel("probe_sum_kernel");
  ASSERT_NE(k, nullptr);
  const int n = 10000;
  std::vector<unsigned> in(n);
  std::iota(in.begin(), in.end(), 1u);
  unsigned total = 0;
  const unsigned* in_ptr = in.data();
  unsigned* total_ptr = &total;
  int count = n;
  void* args[] = {&in_ptr, &total_ptr, &count};
  const unsigned threads = 256;
  // 10000 elements at 256 threads per block need 40 blocks; the shared size is 4 bytes for each of
  // a block's 8 warps, 32 bytes.
  ASSERT_TRUE(succeeded(k->launch(dim3((n + threads - 1) / threads), dim3(threads), threads / 32 * 4, args)));
  // 10000 * 10001 / 2 = 50005000 fits in 32-bit unsigned.
  EXPECT_EQ(total, static_cast<unsigned>(n) * (n + 1) / 2);
}

TEST(KernelTable, MissingArgumentsAreAnError) {
  const KernelEntry* k = find_kernel("probe_sum_kernel");
  ASSERT_NE(k, nullptr);
  // A null args array must come back as an error naming the kernel.
  const quarn::Result<void> r = k->launch(dim3(1), dim3(32), 0, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "probe_sum_kernel: no kernel arguments given");
}

template <int Scale, int Offset>
__global__ void scaled_kernel(int* out) {
  out[threadIdx.x] = Scale * static_cast<int>(threadIdx.x) + Offset;
}

TEST(KernelTable, TemplateInstancesTakeTheGivenName) {
  const KernelEntry entry = QUARN_EMU_KERNEL_NAMED("scaled_3_4", scaled_kernel<3, 4>);
  EXPECT_STREQ(entry.name, "scaled_3_4");
  int out[8] = {};
  int* out_ptr = out;
  void* args[] = {&out_ptr};
  ASSERT_TRUE(succeeded(entry.launch(dim3(1), dim3(8), 0, args)));
  // Thread 7 stores 3 * 7 + 4 = 25.
  EXPECT_EQ(out[7], 25);
  const quarn::Result<void> r = entry.launch(dim3(1), dim3(2000), 0, args);
  ASSERT_FALSE(r.ok());
  // rfind from position 0 matches only at the start, so this checks the message's prefix; 2000
  // threads in one block must be rejected.
  EXPECT_EQ(r.error().message().rfind("scaled_3_4: invalid block dimensions", 0), 0u) << r.error().message();
}

}  // namespace
