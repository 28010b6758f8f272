#!/usr/bin/env bash
# Builds (test preset) and runs the memory-efficiency report of the kernels on
# the emulated device; arguments go to the report (--detail for histograms).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
if [ ! -f build/test/CMakeCache.txt ]; then
  cmake --preset test -DCUTLASS_INCLUDE_DIR="$(scripts/cutlass-include.sh)"
fi
cmake --build --preset test --target zk_pow_memory_report
exec build/test/zk-pow/tests/efficiency/zk_pow_memory_report "$@"
