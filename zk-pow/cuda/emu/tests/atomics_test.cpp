// Atomics under contention from blocks running on several OS threads.

#include "launch.hpp"

#include <cstdint>
#include <set>
#include <vector>

namespace {

using quarn_cuda::emu::testing::launch;
using quarn_cuda::emu::testing::succeeded;

struct Counters {
  int add32;
  unsigned long long add64;
  unsigned xor32;
  unsigned long long xor64;
  unsigned or32;
  unsigned and32;
  int max32;
  unsigned long long max64;
  int min32;
  unsigned cas32;
  unsigned long long cas64;
  unsigned inc32;
  unsigned exch32;
  unsigned exch_seen_previous;
  float addf;
};

__global__ void contended_kernel(Counters* c, unsigned* exch_olds) {
  const unsigned id = blockIdx.x * blockDim.x + threadIdx.x;
  atomicAdd(&c->add32, 1);
  atomicAdd(&c->add64, 1ull << 33);
  atomicXor(&c->xor32, id * 2654435761u);
  atomicXor(&c->xor64, static_cast<unsigned long long>(id) << 40 | id);
  atomicOr(&c->or32, 1u << (id % 32));
  atomicAnd(&c->and32, ~(1u << (id % 31)));
  atomicMax(&c->max32, static_cast<int>(id * 7919 % 100003));
  atomicMax(&c->max64, static_cast<unsigned long long>(id) << 32);
  atomicMin(&c->min32, -static_cast<int>(id % 5000));
  atomicInc(&c->inc32, 999u);
  // The first guess is read atomically too: other blocks run on other host
  // threads, and a plain read racing their atomics is a data race there.
  unsigned old = atomicAdd(&c->cas32, 0u);
  for (;;) {
    const unsigned seen = atomicCAS(&c->cas32, old, old + 3);
    if (seen == old) break;
    old = seen;
  }
  unsigned long long old64 = atomicAdd(&c->cas64, 0ull);
  for (;;) {
    const unsigned long long seen = atomicCAS(&c->cas64, old64, old64 + 5);
    if (seen == old64) break;
    old64 = seen;
  }
  exch_olds[id] = atomicExch(&c->exch32, id + 1);
  atomicAdd(&c->addf, 0.5f);
}

TEST(Atomics, ContendedUpdatesFromManyBlocksAllLand) {
  const unsigned blocks = 96;
  const unsigned threads = 256;
  const unsigned n = blocks * threads;
  Counters c{};
  c.and32 = 0xffffffffu;
  std::vector<unsigned> exch_olds(n);
  ASSERT_TRUE(succeeded(launch("contended_kernel", dim3(blocks), dim3(threads), 0, contended_kernel, &c,
                               exch_olds.data())));

  unsigned xor32 = 0;
  unsigned long long xor64 = 0;
  int max32 = 0;
  for (unsigned id = 0; id < n; ++id) {
    xor32 ^= id * 2654435761u;
    xor64 ^= static_cast<unsigned long long>(id) << 40 | id;
    max32 = std::max(max32, static_cast<int>(id * 7919 % 100003));
  }
  EXPECT_EQ(c.add32, static_cast<int>(n));
  EXPECT_EQ(c.add64, static_cast<unsigned long long>(n) << 33);
  EXPECT_EQ(c.xor32, xor32);
  EXPECT_EQ(c.xor64, xor64);
  EXPECT_EQ(c.or32, 0xffffffffu);
  EXPECT_EQ(c.and32, 0x80000000u);
  EXPECT_EQ(c.max32, max32);
  EXPECT_EQ(c.max64, static_cast<unsigned long long>(n - 1) << 32);
  EXPECT_EQ(c.min32, -4999);
  EXPECT_EQ(c.inc32, n % 1000);
  EXPECT_EQ(c.cas32, 3 * n);
  EXPECT_EQ(c.cas64, 5ull * n);
  EXPECT_EQ(c.addf, 0.5f * static_cast<float>(n));
  // The exchanges form one chain: every old value but one (the initial 0) was
  // written by exactly one thread, and the final value is the chain's end.
  std::set<unsigned> olds(exch_olds.begin(), exch_olds.end());
  EXPECT_EQ(olds.size(), n);
  EXPECT_EQ(olds.count(c.exch32), 0u);
  EXPECT_EQ(olds.count(0u), 1u);
}

}  // namespace
