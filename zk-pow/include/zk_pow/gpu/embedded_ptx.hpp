#pragma once
// The PTX text of the puzzle kernels (all_kernels.cu) carried in the program:
// ISA version 8.3, target sm_86, compiled by the driver at load time.

#include <zk_pow/gpu/kernel_signatures.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk_pow::gpu {

std::string_view embedded_all_kernels_ptx();

// The names of the kernels (".entry" directives) a PTX text defines, in order.
std::vector<std::string> ptx_entry_names(std::string_view ptx);

// The .param list of an entry, in order: a scalar .param .uN/.sN/.bN/.fN is
// N/8 bytes aligned to its size (a pointer's ".ptr ... .align A" describes
// the memory it points to, not the parameter); ".param .align A .b8 x[S]" is
// S bytes aligned to A. Nothing when the text has no such entry or a
// declaration cannot be read.
std::optional<std::vector<ParamLayout>> ptx_entry_params(std::string_view ptx, std::string_view entry);

}  // namespace zk_pow::gpu
