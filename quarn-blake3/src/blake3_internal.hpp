#pragma once
// The reference library's internal entry points (batch chunk hashing, single
// compressions, SIMD degree), which its public API does not expose.

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

extern "C" {
#include <blake3_impl.h>
}
