#pragma once
// The PTX text of the puzzle kernels (all_kernels.cu) carried in the program:
// ISA version 8.3, target sm_86, compiled by the driver at load time.

#include <string>
#include <string_view>
#include <vector>

namespace zk_pow::gpu {

std::string_view embedded_all_kernels_ptx();

// The names of the kernels (".entry" directives) a PTX text defines, in order.
std::vector<std::string> ptx_entry_names(std::string_view ptx);

}  // namespace zk_pow::gpu
