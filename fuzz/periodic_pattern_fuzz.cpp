// PeriodicPattern::from_bytes and from_list, and the 76-byte header form. A
// pattern read from bytes is valid, writes back the same 6 bytes and lists
// its indices in ascending order; from_list of those indices gives it back.

#include "support.hpp"

#include <zk_pow/api/incomplete_block_header.hpp>
#include <zk_pow/api/periodic_pattern.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

using zk_pow::api::PeriodicPattern;

// In each seed the first byte picks the case through data[0] % 3: 0 reads a 6-byte pattern, 1
// reads an index list, 2 reads a header.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (kel_fuzz::writing_seeds()) {
    std::vector<kel_fuzz::Seed> seeds;
    const std::uint8_t patterns[][7] = {
        {0, 0, 0, 0, 0, 0, 0},        // the single index
        {0, 0, 15, 0, 0, 0, 0},       // rows 0..15
        {0, 7, 1, 0, 0, 0, 0},        // rows 0, 8
        {0, 0, 1, 3, 31, 0, 0},       // the 64 fragment columns
        {0, 0, 1, 0, 1, 0, 0},        // "A single stride must not be broken"
        {0, 3, 0, 2, 1, 5, 2},        // three levels
    };
    for (std::size_t i = 0; i < std::size(patterns); ++i) {
      seeds.emplace_back("pattern-" + std::to_string(i), std::vector<std::uint8_t>(patterns[i], patterns[i] + 7));
    }
    // Each index is four bytes, read back by memcpy in host byte order.
    std::vector<std::uint8_t> list{1};  // from_list of 0, 1, 2, 3
    for (std::uint32_t v : {0u, 1u, 2u, 3u}) list.insert(list.end(), {static_cast<std::uint8_t>(v), 0, 0, 0});
    seeds.emplace_back("list-0123", list);
    std::vector<std::uint8_t> header{2};
    // i * 13 is cut to a byte, which gives 76 bytes, the only length case 2 expects to parse.
    for (int i = 0; i < 76; ++i) header.push_back(static_cast<std::uint8_t>(i * 13));
    seeds.emplace_back("header", header);
    kel_fuzz::write_seeds_and_exit(seeds);
  }
  return 0;
}

namespace {

void check_pattern(const PeriodicPattern& p) {
  KEL_FUZZ_CHECK(p.is_valid());
  const std::uint64_t count = p.element_count();
  // The product is taken in 64 bits so three 32-bit counts cannot overflow it.
  KEL_FUZZ_CHECK(count == std::uint64_t{p.count0} * p.count1 * p.count2);
  KEL_FUZZ_CHECK(std::uint64_t{p.stride2} * p.count2 <= (std::uint64_t{1} << 24));
  if (count > 4096) return;  // the listing of a large pattern costs more than it tells
  const auto indices = p.indices();
  KEL_FUZZ_CHECK(indices.size() == count);
  KEL_FUZZ_CHECK(indices.front() == 0);
  // greater_equal finds the first pair where a value is not below the next one. For example, {0,
  // 2, 2} stops at the two 2s, so end() means strictly ascending with no duplicates.
  KEL_FUZZ_CHECK(std::adjacent_find(indices.begin(), indices.end(), std::greater_equal<>()) == indices.end());
  // Listing and then reading back the indices must give an equal pattern.
  auto again = PeriodicPattern::from_list(indices);
  KEL_FUZZ_CHECK(again.ok());
  KEL_FUZZ_CHECK(*again == p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto pattern = PeriodicPattern::from_bytes(rest);
      if (!pattern.ok()) return 0;
      // from_bytes accepts only exactly kWireLen bytes.
      KEL_FUZZ_CHECK(rest.size() == PeriodicPattern::kWireLen);
      const auto written = pattern->to_bytes();
      KEL_FUZZ_CHECK(std::equal(written.begin(), written.end(), rest.begin(), rest.end()));
      check_pattern(*pattern);
      break;
    }
    case 1: {
      // At most 1024 indices are taken, and a tail shorter than 4 bytes is dropped. For example,
      // 10 bytes give 2 indices.
      std::vector<std::uint32_t> list(std::min<std::size_t>(rest.size() / 4, 1024));
      if (!list.empty()) std::memcpy(list.data(), rest.data(), list.size() * 4);
      auto pattern = PeriodicPattern::from_list(list);
      if (!pattern.ok()) return 0;
      check_pattern(*pattern);
      // For a small pattern, the listing must be exactly the list it was read from.
      if (pattern->element_count() <= 4096) KEL_FUZZ_CHECK(pattern->indices() == list);
      break;
    }
    case 2: {
      auto header = zk_pow::api::IncompleteBlockHeader::from_bytes(rest);
      if (!header.ok()) {
        // A failed parse is only allowed when the length is not 76.
        KEL_FUZZ_CHECK(rest.size() != 76);
        return 0;
      }
      const auto written = header->to_bytes();
      KEL_FUZZ_CHECK(std::equal(written.begin(), written.end(), rest.begin(), rest.end()));
      break;
    }
  }
  return 0;
}
