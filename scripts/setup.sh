#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent and non-interactive:
# running it twice does no harm, and a machine that already has everything is left alone.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  cmake ninja-build g++ pkg-config
  libcli11-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libzstd-dev zlib1g-dev libssl-dev libtbb-dev
  libboost-dev libboost-context-dev
  libgtest-dev libgmock-dev libbenchmark-dev libdnnl-dev
  librust-blake3-dev b3sum zstd gzip openssl ca-certificates
  python3-pip
  clang libclang-rt-dev llvm  # fuzz preset: clang, libFuzzer and llvm-symbolizer
  curl chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# CUTLASS/CuTe headers from the nvidia-cutlass wheel (headers only; no dependencies pulled).
python=python3
if ! "$python" -c 'import cutlass_library' >/dev/null 2>&1 \
   || [ "$("$python" -c 'import importlib.metadata as m; print(m.version("nvidia-cutlass"))' 2>/dev/null)" != "4.2.0.0" ]; then
  echo "setup: installing nvidia-cutlass 4.2.0.0 headers"
  "$python" -m pip install -q --no-deps nvidia-cutlass==4.2.0.0 \
    || "$python" -m pip install -q --no-deps --break-system-packages nvidia-cutlass==4.2.0.0
fi

# prometheus_client: its exposition-format parser checks the miner's /metrics in the tests.
if ! "$python" -c 'import prometheus_client' >/dev/null 2>&1; then
  echo "setup: installing prometheus_client"
  "$python" -m pip install -q prometheus_client==0.26.0 \
    || "$python" -m pip install -q --break-system-packages prometheus_client==0.26.0
fi

# cuobjdump and nvdisasm (the SASS checks of the native units' warp-MMA K loops and
# wgmma issue read their cubins with them; this toolkit install lacks both): the
# nvidia-cuda-cuobjdump and nvidia-cuda-nvdisasm wheels, 13.2 or later, which put
# them in nvidia/cu13/bin.
for wheel in nvidia-cuda-cuobjdump nvidia-cuda-nvdisasm; do
  if ! "$python" - "$wheel" >/dev/null 2>&1 <<'PY'
import importlib.metadata as m, sys
v = tuple(int(x) for x in m.version(sys.argv[1]).split(".")[:2])
sys.exit(0 if v >= (13, 2) else 1)
PY
  then
    echo "setup: installing $wheel (13.2 or later)"
    "$python" -m pip install -q --no-deps "$wheel>=13.2" \
      || "$python" -m pip install -q --no-deps --break-system-packages "$wheel>=13.2"
  fi
done

# The CUDA toolkit is a prerequisite of the machine, not something this script downloads.
nvcc_path=""
for candidate in "${CUDACXX:-}" "$(command -v nvcc 2>/dev/null || true)" /usr/local/cuda/bin/nvcc /usr/local/cuda-*/bin/nvcc; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then nvcc_path="$candidate"; break; fi
done
if [ -z "$nvcc_path" ]; then
  echo "setup: the CUDA toolkit's nvcc was not found (looked on PATH and in /usr/local/cuda*/bin); install the CUDA toolkit first" >&2
  exit 1
fi

echo "setup: done (nvcc: $nvcc_path)"
