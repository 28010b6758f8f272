/*
 * Reads ptxas's verbose resource report line by line into one KernelResources per compiled entry
 * function, and turns mangled names back into readable ones. parse_ptxas_report keeps a pointer to
 * the latest entry and fills its stack and spill figures only from the "Function properties" block
 * that names that same entry, so the figures of called functions in between are dropped. demangle
 * falls back to the given name when the ABI demangler fails.
 */
#include "ptxas_report.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>

namespace zk_pow::native_test {

UnitReport parse_ptxas_report(std::string_view text) {
  static const std::regex entry(R"(Compiling entry function '([^']+)' for '(sm_[0-9a-z]+)')");
  static const std::regex properties(R"(Function properties for (\S+))");
  static const std::regex frame(R"((\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads)");
  static const std::regex used(R"(Used (\d+) registers)");
  static const std::regex smem(R"((\d+) bytes smem)");
  static const std::regex seconds(R"(nvcc wall seconds: ([0-9.]+))");
  UnitReport report;
  std::istringstream lines{std::string(text)};
  std::string line;
  KernelResources* current = nullptr;
  bool in_entry_properties = false;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, entry)) {
      report.kernels.push_back(KernelResources{m[1], m[2]});
      // push_back may move earlier entries, but current is always taken again right after it, so
      // it never points at a moved element.
      current = &report.kernels.back();
      in_entry_properties = false;
    } else if (std::regex_search(line, m, properties)) {
      // Properties of a called (not inlined) function may come in between.
      in_entry_properties = current != nullptr && m[1] == current->name;
    } else if (std::regex_search(line, m, frame)) {
      if (in_entry_properties) {
        current->stack_frame = std::stoi(m[1]);
        current->spill_stores = std::stoi(m[2]);
        current->spill_loads = std::stoi(m[3]);
      }
    } else if (std::regex_search(line, m, used)) {
      // Only the first "Used N registers" line after an entry counts; later ones leave the entry
      // as it is.
      if (current != nullptr && current->registers < 0) {
        current->registers = std::stoi(m[1]);
        // The smem figure sits on the same line; without it static_shared stays 0.
        if (std::regex_search(line, m, smem)) current->static_shared = std::stoi(m[1]);
      }
    } else if (std::regex_search(line, m, seconds)) {
      report.nvcc_seconds = std::stod(m[1]);
    }
  }
  return report;
}

std::string demangle(const std::string& name) {
  int status = 0;
  // The demangler allocates with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

}  // namespace zk_pow::native_test
