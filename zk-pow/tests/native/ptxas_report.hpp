#pragma once
// ptxas's resource report (-Xptxas -v), as the native units' compiles keep it.

#include <string>
#include <string_view>
#include <vector>

namespace zk_pow::native_test {

struct KernelResources {
  std::string name;  // mangled entry name
  std::string arch;  // sm_XX
  int registers = -1;
  int stack_frame = -1;  // bytes
  int spill_stores = -1;
  int spill_loads = -1;
  int static_shared = 0;  // bytes
};

struct UnitReport {
  std::vector<KernelResources> kernels;
  double nvcc_seconds = -1;
};

// Entries only ("Compiling entry function"), in report order; fields the
// report does not give stay -1.
UnitReport parse_ptxas_report(std::string_view text);

std::string demangle(const std::string& name);

}  // namespace zk_pow::native_test
