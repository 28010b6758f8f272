/*
 * Parses a cuobjdump -sass listing line by line into functions, tagging each with the architecture
 * from the nearest earlier "code for" line and filling it with addressed instructions; a BRA with
 * a constant hex target keeps that target. tensor_core_loop uses those targets: each backward
 * branch marks an address range, and the smallest range that holds an IMMA is kept together with
 * its counts. local_memory_instructions counts LDL and STL by the opcode base.
 */
#include "sass.hpp"

#include <algorithm>
#include <regex>
#include <sstream>

namespace zk_pow::efficiency {

std::string_view Instruction::base() const {
  const std::string_view op(opcode);
  // find returns npos when there is no dot, and substr then keeps the whole opcode, so "EXIT"
  // stays "EXIT".
  return op.substr(0, op.find('.'));
}

std::vector<SassFunction> parse_sass(std::string_view listing) {
  static const std::regex arch_line(R"(^\s*code for (sm_\w+))");
  static const std::regex function_line(R"(^\s*Function : (\S+))");
  // /*01b0*/  @!P2 BRA 0x11b0 ;   (an optional predicate, the opcode, its operands)
  static const std::regex instruction_line(R"(^\s*/\*([0-9a-f]{4,})\*/\s+(@!?U?P[T0-9]+\s+)?([A-Z][A-Z0-9_.]*)([^;]*);)");
  // An optional predicate operand may come before the hex address; for "@P0 BRA 0x10 ;" the
  // instruction regex has already taken the predicate, leaving " 0x10 " here.
  static const std::regex target(R"(^\s*(?:!?U?P[T0-9]+,\s*)?(0x[0-9a-f]+)\s*$)");
  std::vector<SassFunction> out;
  std::string arch;
  std::istringstream in{std::string(listing)};
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, arch_line)) {
      arch = m[1];
    } else if (std::regex_search(line, m, function_line)) {
      out.push_back(SassFunction{arch, m[1], {}});
    } else if (!out.empty() && std::regex_search(line, m, instruction_line)) {
      Instruction i;
      i.address = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
      i.opcode = m[3];
      i.operands = m[4];
      std::smatch t;
      const std::string operands = i.operands;
      if (i.base() == "BRA" && std::regex_search(operands, t, target)) {
        i.branch_target = static_cast<std::uint32_t>(std::stoul(t[1], nullptr, 16));
      }
      out.back().code.push_back(std::move(i));
    }
  }
  return out;
}

std::optional<LoopMix> tensor_core_loop(const SassFunction& f) {
  std::optional<LoopMix> best;
  for (const Instruction& branch : f.code) {
    // Only a branch whose constant target lies below its own address closes a loop; forward
    // branches and branches without a target are skipped.
    if (!branch.branch_target || *branch.branch_target >= branch.address) continue;
    LoopMix mix;
    mix.first = *branch.branch_target;
    mix.last = branch.address;
    for (const Instruction& i : f.code) {
      if (i.address < mix.first || i.address > mix.last) continue;
      ++mix.instructions;
      const std::string_view b = i.base();
      if (b == "IMMA") {
        ++mix.imma;
        if (std::find(mix.imma_forms.begin(), mix.imma_forms.end(), i.opcode) == mix.imma_forms.end()) {
          mix.imma_forms.push_back(i.opcode);
        }
      }
      if (b == "LDSM") ++mix.ldsm;
      if (b == "LDGSTS") ++mix.ldgsts;
      if (b == "BAR") ++mix.barriers;
    }
    if (mix.imma == 0) continue;
    // The loop with the fewest instructions counts as innermost: in the test listing, the range
    // 0x10–0x30 (3 instructions) wins over 0x0–0x50 (6). On a tie the first one found is kept.
    if (!best || mix.instructions < best->instructions) best = mix;
  }
  return best;
}

std::uint32_t local_memory_instructions(const SassFunction& f) {
  return static_cast<std::uint32_t>(std::count_if(f.code.begin(), f.code.end(), [](const Instruction& i) {
    return i.base() == "LDL" || i.base() == "STL";
  }));
}

}  // namespace zk_pow::efficiency
