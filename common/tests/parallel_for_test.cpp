/*
 * Tests both paths of the loop wrapper: the serial splitter directly, for chunk order, size and
 * coverage, and the public parallel_for, for each index being visited exactly once in whichever
 * mode the build selects.
 */
#include <quarn/parallel_for.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace {

using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;

// The in-order runner stands in for oneTBB's workers under ThreadSanitizer and
// must hand out each index once, in chunks a partitioner could have made.
TEST(RunChunksInOrder, CoversTheRangeOnceInOrderInChunksNoLargerThanTheGrain) {
  struct Case {
    std::size_t end;
    std::size_t grain;
  };
  // Cases include an empty range, a single element, a grain of 1, ranges the grain does not divide
  // evenly, and a grain larger than the range, which gives one chunk.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{7, 1}, Case{100, 8}, Case{1000, 64}, Case{5, 16}}) {
    Chunks chunks;
    quarn::detail::run_chunks_in_order(tbb::blocked_range<std::size_t>(0, c.end, c.grain),
                                       [&](const tbb::blocked_range<std::size_t>& r) {
                                         chunks.emplace_back(r.begin(), r.end());
                                       });
    std::size_t next = 0;
    for (const auto& [begin, end] : chunks) {
      EXPECT_EQ(begin, next) << "end " << c.end << " grain " << c.grain;
      // A blocked_range is divisible only while its size exceeds the grain, so every chunk
      // reaching the body is at most the grain long.
      EXPECT_LE(end - begin, c.grain) << "end " << c.end << " grain " << c.grain;
      next = end;
    }
    // For end 0 the body is still called once with an empty range, and next stays 0.
    EXPECT_EQ(next, c.end) << "grain " << c.grain;
  }
}

TEST(ParallelFor, VisitsEveryIndexExactlyOnce) {
  std::vector<int> seen(10'000, 0);
  quarn::parallel_for(tbb::blocked_range<std::size_t>(0, seen.size(), 32),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) ++seen[i];
                      });
  // ASSERT stops at the first missed or repeated index instead of reporting thousands.
  for (std::size_t i = 0; i != seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
}

}  // namespace
