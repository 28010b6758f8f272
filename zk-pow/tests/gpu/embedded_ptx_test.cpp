// The PTX text carried in the program: the ISA version and target drivers of
// the CUDA 12.3 generation load, and an entry for every kernel the module
// defines (the host build's table lists the same kernels).

#include <zk_pow/gpu/device/host_kernel_module.hpp>
#include <zk_pow/gpu/embedded_ptx.hpp>
#include <zk_pow/gpu/kernel_names.hpp>

#include <quarn_cuda/emu/runtime.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zk_pow::gpu {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

TEST(EmbeddedPtx, DeclaresIsa83ForSm86) {
  std::string_view ptx = embedded_all_kernels_ptx();
  EXPECT_THAT(std::string(ptx), HasSubstr("\n.version 8.3\n"));
  EXPECT_THAT(std::string(ptx), HasSubstr("\n.target sm_86\n"));
  EXPECT_EQ(ptx.data()[ptx.size()], '\0');  // loadable as a C string
}

TEST(EmbeddedPtx, HasAnEntryForEveryKernelOfTheModule) {
  std::vector<std::string> entries = ptx_entry_names(embedded_all_kernels_ptx());
  device::HostKernelTable host = device::all_kernels_host_table();
  std::vector<std::string> host_names;
  for (std::size_t i = 0; i < host.count; ++i) host_names.emplace_back(host.entries[i].name);
  ASSERT_FALSE(host_names.empty());
  EXPECT_THAT(entries, UnorderedElementsAreArray(host_names));
  for (const std::string& name : entries) {
    EXPECT_NE(std::find(kAllKernelNames.begin(), kAllKernelNames.end(), name), kAllKernelNames.end())
        << name << " is not one of the module's kernels";
  }
}

TEST(PtxEntryNames, ReadsEntryDirectivesOnly) {
  constexpr std::string_view ptx =
      "// .entry commented_kernel(\n"
      ".version 8.3\n"
      ".visible .entry first_kernel(\n\t.param .u64 first_kernel_param_0\n)\n{\n}\n"
      ".entry second_kernel()\n"
      ".func not_an_entry()\n"
      "\t// a line that mentions .entry text\n"
      ".visible .entryx not_a_directive()\n";
  EXPECT_EQ(ptx_entry_names(ptx), (std::vector<std::string>{"first_kernel", "second_kernel"}));
}

}  // namespace
}  // namespace zk_pow::gpu
