#!/usr/bin/env bash
# Sets up the machine, builds the release miner and runs its main job.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
cmake --preset release -DCUTLASS_INCLUDE_DIR="$(scripts/cutlass-include.sh)"
cmake --build --preset release
build/release/miner/kel-quarn-miner/kel-quarn-miner --help
