#pragma once
// cuobjdump -sass listings: kernels, their instructions, and the K loop of a
// warp-MMA kernel with its instruction mix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk_pow::efficiency {

struct Instruction {
  std::uint32_t address = 0;
  std::string opcode;  // with modifiers: IMMA.16832.S8.S8
  std::string operands;
  std::optional<std::uint32_t> branch_target;  // BRA with a constant target

  // The opcode without its modifiers: IMMA.
  std::string_view base() const;
};

struct SassFunction {
  std::string arch;  // sm_86
  std::string name;  // mangled
  std::vector<Instruction> code;
};

std::vector<SassFunction> parse_sass(std::string_view listing);

// The innermost loop (a backward branch and the instructions from its target
// to it) that holds a tensor-core instruction.
struct LoopMix {
  std::uint32_t first = 0;  // address of the loop's first instruction
  std::uint32_t last = 0;   // address of its backward branch
  std::uint32_t instructions = 0;
  std::uint32_t imma = 0;
  std::uint32_t ldsm = 0;
  std::uint32_t ldgsts = 0;
  std::uint32_t barriers = 0;
  std::vector<std::string> imma_forms;  // distinct IMMA opcodes
  double imma_fraction() const { return instructions ? double(imma) / double(instructions) : 0.0; }
};
std::optional<LoopMix> tensor_core_loop(const SassFunction& f);

// Local-memory instructions (LDL, STL) anywhere in the function.
std::uint32_t local_memory_instructions(const SassFunction& f);

}  // namespace zk_pow::efficiency
