// The launch ABI: the argument pack of every kernel the pipeline launches
// against the .param list of that entry in the PTX the program carries.

#include <zk_pow/gpu/embedded_ptx.hpp>
#include <zk_pow/gpu/kernel_signatures.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace zk_pow::gpu {
namespace {

// Each layout prints as "(size, alignment) " with a trailing space, which gives the spacing before
// "vs pack" in the message.
std::string describe(const std::vector<ParamLayout>& params) {
  std::string out;
  for (const auto& p : params) out += fmt::format("({}, {}) ", p.size, p.alignment);
  return out;
}

// Empty when the pack matches the entry parameter for parameter.
template <std::size_t N>
std::string abi_mismatch(std::string_view ptx, std::string_view entry, const std::array<ParamLayout, N>& pack) {
  // Empty when the entry is absent or a parameter has a type the reader does not know.
  auto params = ptx_entry_params(ptx, entry);
  if (!params) return fmt::format("{}: no readable .entry in the PTX", entry);
  const std::vector<ParamLayout> expected(pack.begin(), pack.end());
  // Vector equality checks count, order, size and alignment at once.
  if (*params == expected) return "";
  return fmt::format("{}: PTX (size, alignment) {}vs pack {}", entry, describe(*params), describe(expected));
}

TEST(KernelAbi, EveryLaunchedKernelsPackMatchesItsPtxEntry) {
  const std::string_view ptx = embedded_all_kernels_ptx();
  std::size_t checked = 0;
  std::vector<std::string> mismatches;
  // Each kernel signature arrives as a default-constructed value; only its static name and
  // parameter layout are used.
  auto check = [&](auto kernel) {
    using Kernel = decltype(kernel);
    std::string mismatch = abi_mismatch(ptx, Kernel::name, Kernel::Params::layout);
    if (!mismatch.empty()) mismatches.push_back(std::move(mismatch));
    ++checked;
  };
  // Folds check over every type in the Launched tuple.
  std::apply([&](auto... kernel) { (check(kernel), ...); }, kernel_signatures::Launched{});
  EXPECT_EQ(mismatches, std::vector<std::string>{});
  // Equal to the tuple size only if each launched kernel was visited once.
  EXPECT_EQ(checked, std::tuple_size_v<kernel_signatures::Launched>);
}

constexpr std::string_view kSample =
    ".visible .entry sample_kernel(\n"
    "\t.param .u64 .ptr .global .align 1 sample_kernel_param_0,\n"
    "\t.param .u32 sample_kernel_param_1,\n"
    "\t.param .u8 sample_kernel_param_2,\n"
    "\t.param .align 16 .b8 sample_kernel_param_3[48]\n"
    ")\n{\n}\n"
    ".visible .entry sample_kernel_two()\n{\n}\n";

TEST(KernelAbi, ReadsTheParamListOfOneEntry) {
  // The .u64 pointer gives (8, 8) despite its ".align 1", which applies to the pointee; ".align 16
  // .b8 [48]" gives (48, 16).
  EXPECT_EQ(ptx_entry_params(kSample, "sample_kernel"),
            (std::vector<ParamLayout>{{8, 8}, {4, 4}, {1, 1}, {48, 16}}));
  EXPECT_EQ(ptx_entry_params(kSample, "sample_kernel_two"), std::vector<ParamLayout>{});
  // "sample" is only a prefix of the entry names, so no entry is found.
  EXPECT_FALSE(ptx_entry_params(kSample, "sample"));
  // ".wide" is not a type the reader knows, so the whole list is unreadable.
  EXPECT_FALSE(ptx_entry_params(".entry broken_kernel(\n\t.param .wide x\n)\n", "broken_kernel"));
}

TEST(KernelAbi, AMismatchOfOrderSizeOrCountIsReported) {
  using kernel_signatures::Ptr;
  using kernel_signatures::U32;
  using kernel_signatures::U8;
  struct Big {
    // 16-byte alignment and 48 bytes match the fourth parameter's (48, 16).
    alignas(16) unsigned char bytes[48];
  };
  EXPECT_EQ(abi_mismatch(kSample, "sample_kernel", ParamList<Ptr, U32, U8, Big>::layout), "");
  EXPECT_NE(abi_mismatch(kSample, "sample_kernel", ParamList<Ptr, U8, U32, Big>::layout), "");   // order
  EXPECT_NE(abi_mismatch(kSample, "sample_kernel", ParamList<U32, U32, U8, Big>::layout), "");   // size
  EXPECT_NE(abi_mismatch(kSample, "sample_kernel", ParamList<Ptr, U32, U8>::layout), "");        // count
  struct Loose {
    // The same 48 bytes with alignment 1 differ from the entry only in alignment.
    unsigned char bytes[48];
  };
  EXPECT_NE(abi_mismatch(kSample, "sample_kernel", ParamList<Ptr, U32, U8, Loose>::layout), "");  // alignment
}

TEST(ArgumentPack, PointsAtItsOwnCopiesInOrder) {
  ArgumentPack<std::uint64_t, std::uint32_t, std::uint8_t> pack(0x1122334455667788ULL, 7u, std::uint8_t{0xC0});
  // The pointers point at the pack's own stored copies, in argument order, as launches expect.
  void** p = pack.pointers();
  EXPECT_EQ(*static_cast<std::uint64_t*>(p[0]), 0x1122334455667788ULL);
  EXPECT_EQ(*static_cast<std::uint32_t*>(p[1]), 7u);
  EXPECT_EQ(*static_cast<std::uint8_t*>(p[2]), 0xC0);
}

}  // namespace
}  // namespace zk_pow::gpu
